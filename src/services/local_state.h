#pragma once
// Facts about this installation kept inside the database, so that they travel
// inside its backups.
#include <optional>
#include <string>

namespace kiv::core {
class Database;
}

namespace kiv::services {

// The installation identity stored in local_state ("instance_id"), for when the
// identity file is gone (a replaced disk, a restored backup). Any failure — no
// table, no row, an unreadable file — and an empty value count as none.
std::optional<std::string> stored_instance_id(core::Database& db) noexcept;

}  // namespace kiv::services
