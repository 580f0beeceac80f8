#pragma once
// The downward snapshot: one document with everything a room needs from the
// central server (identity, stages, subjects, roster, sections, assignments,
// renames, timetable). A whole document rather than a series of changes, so a
// laptop that was away for a month is corrected by the first one it receives
// and a lost one corrupts nothing. Built on the central server, applied on a
// room; the fingerprint tells both sides whether anything changed.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services {

inline constexpr std::string_view SNAPSHOT_KIND = "kiv-snapshot-v1";

// The document from the central records. Every list is in a fixed order
// (record order, or the order the registry reads use), so the same records
// always give the same document and the same fingerprint.
nlohmann::json build_snapshot(core::UnitOfWork& uow);

// SHA-256 of the canonical JSON of the document, lowercase hex, first 32
// characters: independent of the order in which the keys were written.
std::string snapshot_fingerprint(const nlohmann::json& document);

struct SnapshotCounts {
  int students = 0;     // inserted + updated
  int subjects = 0;     // created
  int stages = 0;       // created
  int assignments = 0;  // inserted
  int timetable = 0;    // inserted
  int sections = 0;     // inserted
};
// Applies a document on a room inside the caller's transaction: adds and
// replaces, never deletes a student, a stage or a subject. A part whose key is
// absent (or not an array) is left as it is; an empty array empties
// assignments, sections or timetable. Neither commits nor remembers the
// fingerprint: the caller does both, and rolls back when this throws part-way
// (a rename onto a name already taken here is skipped alone, with a log line).
SnapshotCounts apply_snapshot(core::UnitOfWork& uow, const nlohmann::json& document);

}  // namespace kiv::services
