#pragma once
// The college's identity printed on every official sheet, and the two master
// lists every other screen picks from (stages in display order, subjects).
// A changed name in a list may be a corrected spelling: the names are copied
// into sessions, assignments and the timetable, so a correction renames in
// place instead of orphaning the old name's history.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/institution.h"
#include "services/names.h"

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services {

// Who made a change, for the audit row written with it.
struct Actor {
  std::string username;
  std::string role;
};

// A refusal with the status the endpoint answers and its Arabic message.
class InstitutionError : public std::runtime_error {
 public:
  InstitutionError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

inline constexpr std::string_view MSG_LOGO_FORMAT = "صيغة الشعار غير مدعومة — ارفع صورة PNG أو JPG";
inline constexpr std::string_view MSG_LOGO_SIZE = "حجم الشعار كبير — استعمل صورة أصغر من 300 كيلوبايت";
inline constexpr std::string_view MSG_DUPLICATES = "توجد قيم مكرّرة";
inline constexpr std::size_t MAX_LOGO_CHARS = 400000;

// A logo is "data:image/" + png|jpeg|jpg|gif|webp + ";base64," + one or more
// base64 characters, at most MAX_LOGO_CHARS long. The format is judged first.
// The refusal's message, or nullopt for an acceptable logo (the empty text,
// which removes a logo, is not judged here).
std::optional<std::string_view> logo_problem(std::string_view value);

// A submitted list of names: entries trimmed, empty ones dropped, order kept.
// nullopt when two entries are then equal.
std::optional<std::vector<std::string>> clean_name_list(const std::vector<std::string>& entries);

// The institution row; a missing row reads as every field empty.
models::Institution load_institution(core::UnitOfWork& uow);

struct InstitutionView {
  models::Institution identity;
  std::vector<std::string> stages;    // active, by display_order then id
  std::vector<std::string> subjects;  // active, by name
  bool configured = false;            // both names are set
};
InstitutionView institution_view(core::UnitOfWork& uow);

// The update body after validation (lists already cleaned, logos checked).
struct InstitutionUpdate {
  std::string university_name;
  std::string college_name;
  std::string vendor_name;
  std::optional<std::string> university_logo;  // nullopt keeps, "" removes
  std::optional<std::string> college_logo;
  std::optional<std::vector<std::string>> stages;    // nullopt leaves the stages alone
  std::optional<std::vector<std::string>> subjects;  // order not kept
  bool confirm_rename = false;
};

// Stores names and logos, applies the lists, writes the update_institution
// audit row. A refused rename throws InstitutionError 409, and the caller's
// rollback leaves everything as it was.
void update_institution(core::UnitOfWork& uow, const InstitutionUpdate& in, const Actor& actor);

// Makes the rows of the kind match the list: rows are kept (keys never
// break), rows missing from the list deactivated, a name that returns is its
// old row reactivated; stages take their position as display_order. Exactly one
// name gone and one new is a possible rename: refused (409) without
// confirm_rename when the old name has history, else renamed in place.
void apply_name_list(core::UnitOfWork& uow, NameKind kind, const std::vector<std::string>& names,
                     bool confirm_rename);

// One read of the central server's institution registry, as the sync client
// reports it: status 200 with its body, another status with the server's own
// text (may be empty), or status 0 when the server could not be reached or the
// room is not set up to ask (error says why).
struct RegistryAnswer {
  int status = 0;
  nlohmann::json body;
  std::string server_text;
  std::string error;
};
using InstitutionFetch = std::function<RegistryAnswer()>;

struct PullResult {
  bool ok = false;
  std::string detail;
};

// Copies the central identity onto this room: each of the five fields that
// arrives as non-empty text replaces the local one, and synced_at is set. The
// fetch runs before anything is written (no lock is held while the central
// server is asked). Neither commits nor audits.
PullResult pull_institution(core::UnitOfWork& uow, const InstitutionFetch& fetch);

}  // namespace kiv::services
