#pragma once
// The box's reading of request bodies. Requests come from rooms and a central
// server on the internet: the JSON is parsed with a bounded depth, every field
// is checked for its type and form, and anything else is a 400 (http::ApiError).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "relaybox/parcel_store.h"

namespace kiv::relaybox {

inline constexpr int MAX_REQUEST_DEPTH = 8;

// A JSON object nested at most MAX_REQUEST_DEPTH deep.
nlohmann::json read_object(std::string_view body);
// Letters, digits and - _ . : only, 1 to max characters.
bool id_chars(const std::string& s, std::size_t max);

// POST /relay/parcels.
Parcel read_deposit(std::string_view body);
// POST /relay/parcels/ack: the ids and the recipient ("" for none).
std::pair<std::vector<std::string>, std::string> read_ack(std::string_view body);
// POST /relay/devices: the instance id and the token.
std::pair<std::string, std::string> read_device(std::string_view body);

}  // namespace kiv::relaybox
