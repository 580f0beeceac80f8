/*
 * Keeps the weekly lecture table and answers questions from it: which entries clash, which lecture
 * an instructor is in now, and which lectures of a date were held. Single edits and the file
 * import share one overlap test and one linking step, which turns stage, subject and instructor
 * names into ids before a row is written. The overlap test only reads, so writers take the write
 * lock first and keep it through the insert or update. Starts the table itself refuses as
 * duplicates come back as database errors and are turned into readable messages. Nothing here
 * calls a commit.
 */
#include "services/timetable.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/csv.h"
#include "core/db.h"
#include "services/audit.h"
#include "services/names_normalize.h"
#include "services/timetable_import.h"

namespace kiv::services {

using models::TimetableEntry;

namespace {

const std::string kSelectEntries = models::select_from<TimetableEntry>();

constexpr const char* kInsertEntry =
    "INSERT INTO timetable (weekday, start_time, end_time, subject_id, subject_name, stage_id, stage_name, "
    "instructor_id, instructor_name, instructor_username, study_group, room, is_active, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Leaves is_active and created_at out, so an edit neither revives an inactive entry nor changes
// when it was created.
constexpr const char* kUpdateEntry =
    "UPDATE timetable SET weekday = ?, start_time = ?, end_time = ?, subject_id = ?, subject_name = ?, "
    "stage_id = ?, stage_name = ?, instructor_id = ?, instructor_name = ?, instructor_username = ?, "
    "study_group = ?, room = ?, updated_at = ? WHERE id = ?";

constexpr const char* kDeleteEntry = "DELETE FROM timetable WHERE id = ?";

constexpr const char* kStageByName = "SELECT id FROM stages WHERE name = ?";
// Subject names may repeat, and the lowest id wins so that the same name links to the same subject
// each time.
constexpr const char* kSubjectByName = "SELECT id FROM subjects WHERE name = ? ORDER BY id LIMIT 1";
// Not limited to a role, unlike the account list below: an explicitly given username links to
// whichever account holds it.
constexpr const char* kUserByUsername = "SELECT id, username, display_name FROM users WHERE username = ?";
constexpr const char* kInstructorAccounts =
    "SELECT id, username, display_name FROM users WHERE role = 'instructor' ORDER BY id";

// The answer to an import carries at most this many messages. The refusal of a file without one
// usable row joins at most the smaller number below into a single sentence.
constexpr std::size_t kImportErrorsAnswered = 20;
constexpr std::size_t kImportErrorsInRefusal = 3;

constexpr const char* kSessionsOfDate =
    "SELECT uid, subject_name, stage_name, instructor_name FROM class_sessions WHERE session_date = ? "
    "ORDER BY started_at, id";

std::string trimmed(std::string_view s) { return std::string(core::trim_space(s)); }

std::string name_or_username(const std::string& display_name, const std::string& username) {
  return display_name.empty() ? username : display_name;
}

// The order by start time, then id, is relied on by callers: conflicts are reported earliest
// first, and a tie in current_for_instructor goes to the entry listed first.
std::vector<TimetableEntry> active_of_weekday(core::UnitOfWork& uow, int weekday) {
  std::vector<TimetableEntry> out;
  for (const auto& r : uow.query(kSelectEntries + " WHERE weekday = ? AND is_active = 1 ORDER BY start_time, id",
                                 weekday))
    out.push_back(TimetableEntry::from_row(r));
  return out;
}

// A weekday that DISPLAY_ORDER does not contain gets the position after the last one, so its
// entries sort to the end of a listing instead of being lost.
int display_position(int64_t weekday) {
  for (std::size_t i = 0; i < DISPLAY_ORDER.size(); ++i)
    if (DISPLAY_ORDER[i] == weekday) return static_cast<int>(i);
  return static_cast<int>(DISPLAY_ORDER.size());
}

// A stored weekday outside 0 to 6 gives an empty name rather than an index past the array.
std::string_view weekday_name(int64_t weekday) {
  return weekday >= 0 && weekday < 7 ? WEEKDAY_NAMES[static_cast<std::size_t>(weekday)] : std::string_view();
}

// "{weekday name} {start} · {subject} · {stage}"
std::string when_what(const TimetableEntry& e) {
  return std::string(weekday_name(e.weekday)) + " " + e.start_time + " · " + e.subject_name + " · " + e.stage_name;
}

// Runs a write and turns a broken unique constraint into a 409 naming the slot. Other database
// errors pass through unchanged, so a real failure is not reported as a taken slot. The message is
// built from the entry as it stands when the write fails.
template <class F>
void refusing_taken_slot(const TimetableEntry& e, F&& write) {
  try {
    write();
  } catch (const core::DbError& err) {
    if (err.is_unique()) throw TimetableError(409, slot_taken_message(e));
    throw;
  }
}

// Copies only what the user typed. The id, the active flag, the creation time and the linked ids
// stay as they were, so link_names has to run afterwards or the ids would still belong to the old
// names.
void fill_from(TimetableEntry& e, const EntryFields& in) {
  e.weekday = in.weekday;
  e.start_time = in.start_time;
  e.end_time = in.end_time;
  e.subject_name = in.subject_name;
  e.stage_name = in.stage_name;
  e.instructor_username = in.instructor_username;
  e.study_group = in.study_group;
  e.instructor_name = in.instructor_name;
  e.room = in.room;
}

// Throws one 409 with the messages of all conflicts joined, so the user sees everything to be
// resolved at once. An edit passes its own id as leave_out; otherwise the stored version of the
// entry would conflict with the new one.
void refuse_conflicts(core::UnitOfWork& uow, const EntryFields& in, std::optional<int64_t> leave_out) {
  const auto conflicts = find_conflicts(uow, in.weekday, in.start_time, in.end_time, in.stage_name,
                                        in.instructor_name, in.room, leave_out, in.study_group);
  if (conflicts.empty()) return;
  std::string joined;
  for (const auto& c : conflicts) {
    if (!joined.empty()) joined += " · ";
    joined += c.message;
  }
  throw TimetableError(409, joined);
}

// The conflicts of a slot among entries given as the active entries of its
// weekday (or those of them that share its stage, instructor or room), ordered
// by start time then id; `at` turns an element into its entry.
template <class Entries, class At>
std::vector<Conflict> conflicts_among(const Entries& same_day, At at, std::string_view start, std::string_view end,
                                      std::string_view stage_name, std::string_view instructor_name,
                                      std::string_view room, std::optional<int64_t> leave_out,
                                      std::string_view study_group) {
  const int new_start = minutes_of(start), new_end = minutes_of(end);
  std::vector<Conflict> out;
  for (const auto& item : same_day) {
    const TimetableEntry& e = at(item);
    if (leave_out && e.id == *leave_out) continue;
    const int s = minutes_of(e.start_time), t = minutes_of(e.end_time);
    // Slots are half-open, so lectures back to back do not clash. Against a stored 08:00–10:00
    // (480 to 600), a new 10:00–12:00 fails 600 < 600 and is skipped, while 09:00–11:00 passes
    // both 540 < 600 and 480 < 660 and counts as an overlap.
    if (!(new_start < t && s < new_end)) continue;
    const std::string slot = slot_text(e.start_time, e.end_time);
    // Two sections of one stage may meet at once; the whole stage meets every section.
    const bool shared_audience = study_group.empty() || e.study_group.empty() || study_group == e.study_group;
    // The three tests are independent, so one stored entry can give up to three conflicts. Names
    // are compared exactly, and an empty one matches nothing: two lectures without a room do not
    // share a room.
    if (!stage_name.empty() && stage_name == e.stage_name && shared_audience) {
      std::string where = "«" + std::string(stage_name) + "»";
      if (!study_group.empty()) where += " شعبة «" + std::string(study_group) + "»";
      out.push_back({"stage", where + " لها محاضرة " + e.subject_name + " في " + slot});
    }
    if (!instructor_name.empty() && instructor_name == e.instructor_name)
      out.push_back({"instructor", std::string(instructor_name) + " لديه " + e.subject_name + " في " + slot});
    if (!room.empty() && room == e.room)
      out.push_back({"room", "القاعة «" + std::string(room) + "» محجوزة لـ" + e.subject_name + " في " + slot});
  }
  return out;
}

// One weekday's active entries during an import, found by stage name,
// instructor name and room; each list stays in start time then id order.
class ImportDay {
 public:
  // The entry is moved into the store first, because the indexes hold pointers to its final place
  // there. Empty names are not indexed, in line with conflicts_among, which ignores them.
  void add(TimetableEntry e) {
    store_.push_back(std::move(e));
    const TimetableEntry* p = &store_.back();
    if (!p->stage_name.empty()) place(by_stage_[p->stage_name], p);
    if (!p->instructor_name.empty()) place(by_instructor_[p->instructor_name], p);
    if (!p->room.empty()) place(by_room_[p->room], p);
  }

  std::vector<const TimetableEntry*> sharing(const std::string& stage, const std::string& instructor,
                                             const std::string& room) const {
    std::vector<const TimetableEntry*> out;
    append(out, by_stage_, stage);
    append(out, by_instructor_, instructor);
    append(out, by_room_, room);
    // An entry sharing both stage and room with the row arrives from two lists. Sorting by start
    // time and id puts its equal pointers side by side, so unique can drop the repeat and the
    // clash is reported once. The sort also restores the order over the merged lists that
    // conflicts_among expects.
    std::sort(out.begin(), out.end(), before);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  using Index = std::unordered_map<std::string, std::vector<const TimetableEntry*>>;

  static bool before(const TimetableEntry* a, const TimetableEntry* b) {
    return std::tie(a->start_time, a->id) < std::tie(b->start_time, b->id);
  }
  // Inserts at the sorted position instead of appending, since a row from the file may start
  // earlier than entries already held.
  static void place(std::vector<const TimetableEntry*>& list, const TimetableEntry* p) {
    list.insert(std::upper_bound(list.begin(), list.end(), p, before), p);
  }
  static void append(std::vector<const TimetableEntry*>& out, const Index& index, const std::string& key) {
    if (key.empty()) return;
    if (auto it = index.find(key); it != index.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }

  std::deque<TimetableEntry> store_;  // stable addresses for the indexes
  // The pointers refer to elements of this object's own store. A copied ImportDay would still
  // point into the original, so instances have to stay where they were built.
  Index by_stage_, by_instructor_, by_room_;
};

// The instructor accounts with their name keys, computed once for all the
// rows of an import rather than once per row.
struct InstructorKeys {
  struct Account {
    int64_t id;
    std::string username, name, key, lower_username;
  };
  std::vector<Account> accounts;  // in id order

  // Both comparison forms are prepared here: the normalized display name, or the username where
  // that name is empty, and the lower-case username. Keeping the id order of the query matters,
  // because link_with takes the first match.
  explicit InstructorKeys(core::UnitOfWork& uow) {
    for (const auto& r : uow.query(kInstructorAccounts)) {
      Account a;
      a.id = r.get<int64_t>("id");
      a.username = r.get<std::string>("username");
      a.name = name_or_username(r.get<std::string>("display_name"), a.username);
      a.key = normalize_name(a.name);
      a.lower_username = timetable_import::lower_text(a.username);
      accounts.push_back(std::move(a));
    }
  }
};

// link_names, with the instructor keys loaded on first need and kept.
void link_with(core::UnitOfWork& uow, TimetableEntry& entry, std::optional<InstructorKeys>& keys) {
  // Each id is cleared before its lookup, so an entry whose name was changed to an unknown one
  // ends up unlinked instead of keeping the id of the former name.
  entry.stage_id = std::nullopt;
  if (!entry.stage_name.empty())
    if (auto r = uow.query_one(kStageByName, entry.stage_name)) entry.stage_id = r->get<int64_t>(0);
  entry.subject_id = std::nullopt;
  if (!entry.subject_name.empty())
    if (auto r = uow.query_one(kSubjectByName, entry.subject_name)) entry.subject_id = r->get<int64_t>(0);

  entry.instructor_id = std::nullopt;
  // A given username decides alone. If the account exists, its name replaces the typed one. If
  // not, the entry keeps its text without an instructor id, and no match by name is tried.
  if (!entry.instructor_username.empty()) {
    if (auto r = uow.query_one(kUserByUsername, entry.instructor_username)) {
      entry.instructor_id = r->get<int64_t>("id");
      entry.instructor_name = name_or_username(r->get<std::string>("display_name"), r->get<std::string>("username"));
    }
    return;
  }
  if (entry.instructor_name.empty()) return;
  // Loaded only when a row has a name but no username. An import passes the same optional for all
  // its rows, so the accounts are read at most once.
  if (!keys) keys.emplace(uow);
  const std::string key = normalize_name(entry.instructor_name);
  const std::string as_username = timetable_import::lower_text(trimmed(entry.instructor_name));
  // A typed name may be a display name or a username in any letter case. The first account in id
  // order that fits either way wins: if account 3 matches by name and account 5 by username, the
  // entry is linked to 3.
  for (const auto& a : keys->accounts) {
    const bool by_key = !key.empty() && key == a.key;
    const bool by_username = !as_username.empty() && as_username == a.lower_username;
    if (by_key || by_username) {
      // The account's own spelling replaces the typed one, and the username is filled in, so
      // current_for_instructor can later match the entry by username.
      entry.instructor_id = a.id;
      entry.instructor_username = a.username;
      entry.instructor_name = a.name;
      return;
    }
  }
}

// Expects an entry that has been through linking, and writes its ids as they are. The new id is
// read right after the insert, since another insert in between would change it. The id and both
// times are set only once the insert has succeeded.
void store_linked(core::UnitOfWork& uow, TimetableEntry& e) {
  const auto now = core::utcnow();
  uow.exec(kInsertEntry, e.weekday, e.start_time, e.end_time, e.subject_id, e.subject_name, e.stage_id, e.stage_name,
           e.instructor_id, e.instructor_name, e.instructor_username, e.study_group, e.room, e.is_active, now, now);
  e.id = uow.last_insert_id();
  e.created_at = now;
  e.updated_at = now;
}

}  // namespace

// Minutes since midnight: "08:30" gives 8 * 60 + 30 = 510. Without a colon the number is taken as
// hours, so "9" gives 540. Characters other than digits are skipped, empty text gives 0, and
// ranges are not checked, so validation belongs to the callers.
int minutes_of(std::string_view hhmm) {
  const auto colon = hhmm.find(':');
  const auto number = [](std::string_view s) {
    int v = 0;
    for (char c : s)
      if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
    return v;
  };
  if (colon == std::string_view::npos) return number(hhmm) * 60;
  return number(hhmm.substr(0, colon)) * 60 + number(hhmm.substr(colon + 1));
}

std::string slot_text(std::string_view start, std::string_view end) {
  return std::string(start) + "–" + std::string(end);
}

std::vector<Conflict> find_conflicts(core::UnitOfWork& uow, int weekday, std::string_view start,
                                     std::string_view end, std::string_view stage_name,
                                     std::string_view instructor_name, std::string_view room,
                                     std::optional<int64_t> leave_out, std::string_view study_group) {
  return conflicts_among(
      active_of_weekday(uow, weekday), [](const TimetableEntry& e) -> const TimetableEntry& { return e; }, start, end,
      stage_name, instructor_name, room, leave_out, study_group);
}

// A forced entry can still land on a start the table keeps for one entry,
// and deserves a sentence rather than a 500.
std::string slot_taken_message(const TimetableEntry& e) {
  std::string where = "«" + e.stage_name + "»";
  if (!e.study_group.empty()) where += " شعبة «" + e.study_group + "»";
  return where + " لها محاضرة تبدأ " + std::string(weekday_name(e.weekday)) + " " + e.start_time +
         " سلفاً — لا تُسجَّل محاضرتان تبدآن في الوقت نفسه للمرحلة نفسها حتى مع التجاوز";
}

// For a single entry; the accounts loaded here are dropped on return. The import calls link_with
// directly to keep them between rows.
void link_names(core::UnitOfWork& uow, TimetableEntry& entry) {
  std::optional<InstructorKeys> keys;
  link_with(uow, entry, keys);
}

std::vector<TimetableEntry> list_entries(core::UnitOfWork& uow, std::string_view stage_name,
                                         std::string_view instructor_name, std::optional<int> weekday) {
  std::string sql = kSelectEntries + " WHERE is_active = 1";
  if (!stage_name.empty()) sql += " AND stage_name = ?";
  if (!instructor_name.empty()) sql += " AND instructor_name = ?";
  if (weekday) sql += " AND weekday = ?";
  sql += " ORDER BY start_time, id";
  auto stmt = uow.prepare(sql);
  // The values must be bound in the same order in which the conditions were appended above,
  // because the placeholders are matched by position only.
  int i = 0;
  if (!stage_name.empty()) stmt.bind(++i, stage_name);
  if (!instructor_name.empty()) stmt.bind(++i, instructor_name);
  if (weekday) stmt.bind(++i, *weekday);
  std::vector<TimetableEntry> out;
  for (const auto& r : stmt.all()) out.push_back(TimetableEntry::from_row(r));
  // The query has already ordered by start time. A stable sort keeps that order within each day
  // while the days move into display order.
  std::stable_sort(out.begin(), out.end(), [](const TimetableEntry& a, const TimetableEntry& b) {
    return display_position(a.weekday) < display_position(b.weekday);
  });
  return out;
}

// Accepts exactly the form YYYY-MM-DD and only days that exist, so 30 February gives nullopt. The
// result counts from Monday: ISO numbers Monday 1 and Sunday 7, which become 0 and 6.
std::optional<int> weekday_of(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (date[i] < '0' || date[i] > '9') return std::nullopt;
  const int y = std::atoi(std::string(date.substr(0, 4)).c_str());
  const unsigned m = static_cast<unsigned>(std::atoi(std::string(date.substr(5, 2)).c_str()));
  const unsigned d = static_cast<unsigned>(std::atoi(std::string(date.substr(8, 2)).c_str()));
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return static_cast<int>(std::chrono::weekday{std::chrono::sys_days{ymd}}.iso_encoding()) - 1;
}

// A bad date throws invalid_argument, not a TimetableError with a status, so callers with
// unchecked input should test it with weekday_of first.
std::vector<TimetableEntry> entries_for(core::UnitOfWork& uow, std::string_view date) {
  const auto weekday = weekday_of(date);
  if (!weekday) throw std::invalid_argument("not a calendar date: " + std::string(date));
  return active_of_weekday(uow, *weekday);
}

std::optional<TimetableEntry> current_for_instructor(core::UnitOfWork& uow, const models::User& user,
                                                     const std::tm& local) {
  const std::string key = trimmed(user.username);
  const std::string name = trimmed(name_or_username(user.display_name, user.username));
  // tm_wday counts from Sunday as 0, the table from Monday as 0: Sunday becomes (0 + 6) % 7 = 6
  // and Monday (1 + 6) % 7 = 0.
  const int weekday = (local.tm_wday + 6) % 7;
  const int now = local.tm_hour * 60 + local.tm_min;
  std::optional<TimetableEntry> best;
  int best_distance = 0;
  for (auto& e : active_of_weekday(uow, weekday)) {
    const std::string entry_username = trimmed(e.instructor_username);
    // An entry with a username belongs to that account alone, even if the display name also fits.
    // The name is compared only when the entry has no username.
    const bool theirs = entry_username.empty() ? trimmed(e.instructor_name) == name : entry_username == key;
    if (!theirs) continue;
    const int start = minutes_of(e.start_time), end = minutes_of(e.end_time);
    if (now < start - MATCH_BEFORE_MIN || now > end + MATCH_AFTER_MIN) continue;
    // Where the windows of two lectures overlap, the nearer start wins. At 09:55 (595), a lecture
    // begun at 08:00 is 115 minutes away and one starting at 10:00 only 5, so the coming one is
    // chosen if its window is already open. On equal distance the earlier entry stays.
    const int distance = std::abs(start - now);
    if (!best || distance < best_distance) {
      best_distance = distance;
      best = std::move(e);
    }
  }
  return best;
}

Coverage coverage(core::UnitOfWork& uow, std::string_view date) {
  Coverage out;
  const auto expected = entries_for(uow, date);
  out.date = std::string(date);
  // The dereference relies on entries_for above, which has already thrown if the date has no
  // weekday.
  out.weekday = std::string(weekday_name(*weekday_of(date)));
  out.expected = static_cast<int>(expected.size());

  const auto held = uow.query(kSessionsOfDate, date);
  out.held = static_cast<int>(held.size());
  // Sessions and entries are matched by subject and stage alone, not by time, instructor or
  // section. One held session therefore covers every entry of its pair: two sections expected and
  // one session held give expected 2, held 1 and nothing missing.
  std::set<std::pair<std::string, std::string>> held_pairs, expected_pairs;
  for (const auto& r : held)
    held_pairs.emplace(r.get<std::string>("subject_name"), r.get<std::string>("stage_name"));
  for (const auto& e : expected) {
    expected_pairs.emplace(e.subject_name, e.stage_name);
    if (!held_pairs.contains({e.subject_name, e.stage_name}))
      out.missing.push_back(
          {e.subject_name, e.stage_name, e.instructor_name, e.room, e.study_group, slot_text(e.start_time, e.end_time)});
  }
  for (const auto& r : held) {
    auto subject = r.get<std::string>("subject_name");
    auto stage = r.get<std::string>("stage_name");
    if (expected_pairs.contains({subject, stage})) continue;
    out.unscheduled.push_back(
        {std::move(subject), std::move(stage), r.get<std::string>("instructor_name"), r.get<std::string>("uid")});
  }
  return out;
}

// Does not filter on is_active, so inactive entries can be found, edited and deleted by id.
std::optional<TimetableEntry> find_entry(core::UnitOfWork& uow, int64_t id) {
  auto r = uow.query_one(kSelectEntries + " WHERE id = ?", id);
  if (!r) return std::nullopt;
  return TimetableEntry::from_row(*r);
}

// Links and stores without a conflict check, a lock or an audit record; add_entry supplies those.
// The returned copy carries the new id and the linked names.
TimetableEntry insert_entry(core::UnitOfWork& uow, TimetableEntry e) {
  link_names(uow, e);
  store_linked(uow, e);
  return e;
}

TimetableEntry add_entry(core::UnitOfWork& uow, const EntryFields& in, bool force, const Actor& actor) {
  // The check and the write under one lock: two registrars adding the same
  // slot at once get one entry and one refusal.
  uow.begin_write();
  if (!force) refuse_conflicts(uow, in, std::nullopt);
  TimetableEntry e;
  fill_from(e, in);
  // The assignment happens only if the insert succeeds, so on a refusal the message still
  // describes the entry as it was entered. Forcing skips the overlap check, not the table's own
  // constraint.
  refusing_taken_slot(e, [&] { e = insert_entry(uow, e); });
  audit(uow, actor.username, actor.role, "timetable_add", when_what(e));
  return e;
}

// The conflict check comes before the lookup, so an unknown id whose slot also clashes is answered
// with 409, not 404. The stored entry is the base for the new fields, which keeps its id, active
// flag and creation time.
TimetableEntry update_entry(core::UnitOfWork& uow, int64_t id, const EntryFields& in, bool force,
                            const Actor& actor) {
  uow.begin_write();
  if (!force) refuse_conflicts(uow, in, id);
  auto found = find_entry(uow, id);
  if (!found) throw TimetableError(404, std::string(MSG_UNKNOWN_ENTRY));
  TimetableEntry e = std::move(*found);
  fill_from(e, in);
  link_names(uow, e);
  const auto now = core::utcnow();
  refusing_taken_slot(e, [&] {
    uow.exec(kUpdateEntry, e.weekday, e.start_time, e.end_time, e.subject_id, e.subject_name, e.stage_id,
             e.stage_name, e.instructor_id, e.instructor_name, e.instructor_username, e.study_group, e.room, now,
             e.id);
  });
  e.updated_at = now;
  audit(uow, actor.username, actor.role, "timetable_update",
        std::to_string(e.id) + ": " + e.subject_name + " · " + e.stage_name);
  return e;
}

void delete_entry(core::UnitOfWork& uow, int64_t id, const Actor& actor) {
  // Read before the delete, both to answer 404 for an unknown id and because the audit line
  // describes a row that no longer exists by then.
  auto found = find_entry(uow, id);
  if (!found) throw TimetableError(404, std::string(MSG_UNKNOWN_ENTRY));
  uow.exec(kDeleteEntry, id);
  audit(uow, actor.username, actor.role, "timetable_delete", when_what(*found));
}

ImportResult import_timetable(core::UnitOfWork& uow, std::string_view file_name, std::string_view bytes,
                              bool replace, const Actor& actor) {
  uow.write_alone();  // a long write: units done before it must not wait for its COMMIT
  auto parsed = timetable_import::parse(file_name, bytes);
  // The file is refused as a whole only if it gave errors and no rows. With at least one readable
  // row the import goes on, and the parser's errors are returned beside the result.
  if (parsed.rows.empty() && !parsed.errors.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < parsed.errors.size() && i < kImportErrorsInRefusal; ++i) {
      if (i) joined += " · ";
      joined += parsed.errors[i];
    }
    throw TimetableError(400, joined);
  }
  // Reading the file is done before the write lock is taken; the checks
  // against the stored entries run under it.
  uow.begin_write();
  // A whole table is emptied with a WHERE clause so the change hooks see it.
  if (replace) uow.exec("DELETE FROM timetable WHERE 1");

  // The active entries of each weekday, held in memory and grown as rows are
  // stored, so that each row is checked against the table and the rows before
  // it without reading the table again; only entries sharing the row's stage,
  // instructor or room can conflict with it, so each row looks at those alone.
  std::array<ImportDay, 7> days;
  // Filled after the optional emptying, so when replacing, rows are checked only against earlier
  // rows of the same file.
  for (int d = 0; d < 7; ++d)
    for (auto& e : active_of_weekday(uow, d)) days[static_cast<std::size_t>(d)].add(std::move(e));

  ImportResult result;
  std::optional<InstructorKeys> keys;
  std::vector<std::string> errors = std::move(parsed.errors);
  for (const auto& row : parsed.rows) {
    // The weekday indexes the array without a check, so this depends on parsed rows carrying 0 to
    // 6.
    auto& day = days[static_cast<std::size_t>(row.weekday)];
    // Rows are checked with an empty study group, which stands for the whole stage, so a row
    // clashes with any section of its stage that meets at that time.
    const auto conflicts =
        conflicts_among(day.sharing(row.stage_name, row.instructor_name, row.room),
                        [](const TimetableEntry* e) -> const TimetableEntry& { return *e; }, row.start_time,
                        row.end_time, row.stage_name, row.instructor_name, row.room, std::nullopt, {});
    // Only the first conflict is reported, the one with the earliest start, though the row may
    // have several. The row is skipped and the import continues.
    if (!conflicts.empty()) {
      errors.push_back(row.subject_name + " (" + row.stage_name + "): " + conflicts.front().message);
      ++result.skipped;
      continue;
    }
    TimetableEntry e;
    e.weekday = row.weekday;
    e.start_time = row.start_time;
    e.end_time = row.end_time;
    e.subject_name = row.subject_name;
    e.stage_name = row.stage_name;
    e.instructor_name = row.instructor_name;
    e.room = row.room;
    // An inactive entry still holds its start in the table; such a row is
    // skipped like a conflict instead of failing the whole import.
    link_with(uow, e, keys);
    // Each insert has its own savepoint, so a taken start undoes that row alone and the rows
    // stored before it remain. Another database error leaves the function and ends the import.
    auto sp = uow.savepoint("timetable_import_row");
    try {
      store_linked(uow, e);
      sp.release();
    } catch (const core::DbError& err) {
      if (!err.is_unique()) throw;
      sp.rollback();
      errors.push_back(row.subject_name + " (" + row.stage_name + "): " + slot_taken_message(e));
      ++result.skipped;
      continue;
    }
    // Added only after storing, because the id set there is part of the sort order. From here on
    // the row counts for later ones: if the file has one stage at 08:00–10:00 and then at
    // 09:00–11:00, the first is inserted and the second skipped.
    day.add(std::move(e));
    ++result.inserted;
  }
  audit(uow, actor.username, actor.role, "timetable_import",
        std::string(file_name) + " | أُضيف " + std::to_string(result.inserted) + " | تُخطّي " +
            std::to_string(result.skipped));
  // Only the messages are cut, not the count: 35 skipped rows still report 35 with 20 messages.
  // The parser's errors come first in the list and are not counted as skipped.
  if (errors.size() > kImportErrorsAnswered) errors.resize(kImportErrorsAnswered);
  result.errors = std::move(errors);
  return result;
}

}  // namespace kiv::services
