#pragma once
// An address of this machine that is not loopback: a request sent to it
// arrives from a peer that is not "the machine itself".
#include <optional>
#include <string>

namespace kiv::test {

std::optional<std::string> outside_address();

}  // namespace kiv::test
