/*
 * Brings an older database up to the present layout in one transaction: missing columns, then the
 * login name index that needs one of them, then the steps for a room, and last the rebuild of the
 * exceptions table. Each step looks at what is already there, so repeating the run does no harm.
 * The tables must have been created before, because the index needs users and the room identity
 * needs local_state. Foreign keys are off meanwhile, and a failure rolls everything back and is
 * passed on.
 */
#include "core/schema_upgrades.h"

#include <fmt/format.h>

#include "core/db.h"
#include "core/logging.h"
#include "core/schema.h"

namespace kiv::core {

namespace {

struct AddedColumn {
  const char* table;
  const char* column;
  // SQLite adds a NOT NULL column only when it has a default that is not null, so an entry here is
  // either nullable or carries one.
  const char* declaration;
};

// In the order they are added; each with the declaration a fresh table has.
constexpr AddedColumn kAddedColumns[] = {
    {"users", "token_version", "INTEGER NOT NULL DEFAULT 0"},
    {"users", "origin_central", "BOOLEAN NOT NULL DEFAULT 0"},
    {"users", "cached_pw_epoch", "INTEGER NOT NULL DEFAULT 0"},
    {"users", "login_name", "VARCHAR(80) NOT NULL DEFAULT ''"},
    {"users", "cred_notice", "VARCHAR(200) NOT NULL DEFAULT ''"},
    {"users", "password_local", "BOOLEAN NOT NULL DEFAULT 0"},
    {"outbox", "college_fp", "VARCHAR(32) NOT NULL DEFAULT ''"},
    {"room_devices", "known_accounts", "TEXT NOT NULL DEFAULT ''"},
    {"room_devices", "clock_skew_seconds", "INTEGER NOT NULL DEFAULT 0"},
    {"room_devices", "relay_token", "VARCHAR(64) NOT NULL DEFAULT ''"},
    {"students", "enrolled_from", "VARCHAR(10) NOT NULL DEFAULT ''"},
    {"timetable", "instructor_username", "VARCHAR(64) NOT NULL DEFAULT ''"},
    {"timetable", "study_group", "VARCHAR(24) NOT NULL DEFAULT ''"},
    {"teaching_assignments", "instructor_username", "VARCHAR(64) NOT NULL DEFAULT ''"},
    {"class_sessions", "checkin_closes_at", "DATETIME"},
    {"class_sessions", "instructor_username", "VARCHAR(64) NOT NULL DEFAULT ''"},
    {"class_sessions", "study_group", "VARCHAR(24) NOT NULL DEFAULT ''"},
    {"class_sessions", "group_declared", "BOOLEAN NOT NULL DEFAULT 0"},
    {"class_sessions", "merged_groups", "TEXT NOT NULL DEFAULT ''"},
    {"class_sessions", "rv_devices_minted", "INTEGER"},
    {"class_sessions", "rv_devices_expected", "INTEGER"},
    {"class_sessions", "rv_burst", "INTEGER"},
    {"class_sessions", "rv_distinct_ips", "INTEGER"},
    {"class_sessions", "rv_top_count", "INTEGER"},
    {"class_sessions", "rv_concentration", "VARCHAR(16) NOT NULL DEFAULT ''"},
    {"class_sessions", "rv_unusual", "INTEGER"},
    {"class_sessions", "rv_outside", "INTEGER"},
};

// Partial on purpose: many accounts may have an empty login name, but two cannot share a filled
// one. The schema text has only a plain index on this column, so a fresh database gets its
// uniqueness here as well.
constexpr const char* kLoginNameIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_users_login_name ON users (login_name) WHERE login_name != ''";

// Used for both the target and the source of the copy, so values are matched by name and the
// column order of the old table does not matter.
constexpr const char* kOverrideColumns =
    "id, session_id, student_id, status, note, set_by_id, created_at, updated_at";

// The columns of a table are read once and reused while consecutive entries name the same table;
// keep entries of one table together to avoid reading them again.
void add_missing_columns(UnitOfWork& uow) {
  std::string table;
  std::set<std::string> have;
  for (const auto& c : kAddedColumns) {
    if (table != c.table) {
      table = c.table;
      have.clear();
      for (auto& r : uow.query("SELECT name FROM pragma_table_info(?)", table))
        have.insert(r.get<std::string>(0));
    }
    if (have.empty() || have.count(c.column)) continue;  // no such table, or nothing missing
    // Identifiers cannot be bound as parameters, so they are formatted in; they come only from the
    // constant list above.
    uow.exec_script(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.column, c.declaration));
    have.insert(c.column);
    log("kiv.schema")->warn("أُضيف عمود {}.{}", c.table, c.column);
  }
}

// On a room the only account made locally is the administrator "admin"; every
// other one came from the central server and must follow its suspensions.
void mark_cached_accounts(UnitOfWork& uow) {
  // One marked account means the marking was done before. With "admin" and four others unmarked,
  // four are marked; the next run counts 4 and leaves.
  if (uow.scalar<int64_t>("SELECT COUNT(*) FROM users WHERE origin_central != 0") > 0) return;
  int marked = uow.exec("UPDATE users SET origin_central = 1 WHERE username != 'admin'");
  if (marked > 0) log("kiv.schema")->warn("عُلّم {} حساباً مخزَّناً من المركز", marked);
}

void store_identity(UnitOfWork& uow, const std::string& instance_id) {
  // The first identity stored wins: a different instance_id on a later start does not replace it.
  uow.exec("INSERT INTO local_state (key, value) VALUES ('instance_id', ?) ON CONFLICT (key) DO NOTHING",
           instance_id);
}

// SQLite cannot alter a CHECK constraint, so the stored CREATE text is searched for the quoted
// value to decide on a rebuild.
bool overrides_allow_manual(UnitOfWork& uow) {
  auto row = uow.query_one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'attendance_overrides'");
  if (!row) return true;  // no table, nothing to rebuild
  auto sql = row->get<std::optional<std::string>>(0).value_or("");
  return sql.find("'manual'") != std::string::npos;
}

// Shows at most three rows, each as table, rowid, referenced table and key number, such as
// ('attendance_overrides', 7, 'students', 1).
std::string describe_fk_reports(const Rows& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size() && i < 3; ++i) {
    const auto& r = rows[i];
    if (i) out += ", ";
    auto rowid = r.get<std::optional<int64_t>>(1);
    out += fmt::format("('{}', {}, '{}', {})", r.get<std::string>(0), rowid ? std::to_string(*rowid) : "None",
                       r.get<std::string>(2), r.get<int64_t>(3));
  }
  return out + "]";
}

// Copies the rows into a new table under a temporary name, drops the old one and takes over its
// name. Row ids are copied too, so each exception keeps its id.
void rebuild_overrides(UnitOfWork& uow) {
  const auto before = uow.scalar<int64_t>("SELECT COUNT(*) FROM attendance_overrides");
  uow.exec_script("DROP TABLE IF EXISTS attendance_overrides__new");
  std::string ddl = table_ddl("attendance_overrides");
  const std::string head = "CREATE TABLE attendance_overrides (";
  // The lengths must agree: the head is cut by its size, not searched for.
  ddl.replace(0, head.size(), "CREATE TABLE attendance_overrides__new (");
  uow.exec_script(ddl);
  uow.exec_script(fmt::format("INSERT INTO attendance_overrides__new ({0}) SELECT {0} FROM attendance_overrides",
                              kOverrideColumns));
  uow.exec_script("DROP TABLE attendance_overrides");
  uow.exec_script("ALTER TABLE attendance_overrides__new RENAME TO attendance_overrides");
  // The old indexes went with the dropped table, and only then were their names free again.
  uow.exec_script(
      "CREATE INDEX IF NOT EXISTS ix_attendance_overrides_session_id ON attendance_overrides (session_id);"
      "CREATE INDEX IF NOT EXISTS ix_attendance_overrides_student_id ON attendance_overrides (student_id)");
  const auto after = uow.scalar<int64_t>("SELECT COUNT(*) FROM attendance_overrides");
  // Throwing here makes apply_upgrades roll back, which brings the old table and its rows back.
  if (after != before)
    throw SchemaUpgradeError(fmt::format("ترقية الاستثناءات فقدت صفوفاً: {} → {}", before, after));
  // Only this table was rebuilt, so only its references can have been broken
  // here; an old orphan elsewhere must not be blamed on this step.
  auto broken = uow.query("SELECT * FROM pragma_foreign_key_check('attendance_overrides')");
  if (!broken.empty())
    throw SchemaUpgradeError(fmt::format("ترقية الاستثناءات كسرت مفاتيح أجنبية: {}", describe_fk_reports(broken)));
  log("kiv.schema")->warn("رُقّي مخطَّط الاستثناءات ليقبل «حاضر يدوياً» ({} صفّاً)", after);
}

}  // namespace

void apply_upgrades(Database& db, bool is_room, const std::string& instance_id) {
  auto uow = db.unit();
  // The table rebuild drops and renames a table that others point at; with
  // foreign keys on, the drop would cascade into the check-ins' exceptions.
  // SQLite ignores this switch inside a transaction, so it comes first.
  uow.set_foreign_keys(false);
  try {
    uow.begin_write();
    add_missing_columns(uow);
    uow.exec_script(kLoginNameIndex);
    if (is_room) {
      mark_cached_accounts(uow);
      store_identity(uow, instance_id);
    }
    if (!overrides_allow_manual(uow)) rebuild_overrides(uow);
    uow.commit();
  } catch (...) {
    // Comes before the switch below, which SQLite would ignore while the transaction is open.
    uow.rollback();
    try {
      uow.set_foreign_keys(true);
    } catch (...) {
      // the pool switches it on again when the connection goes back
    }
    // Passes on the original error, even when switching the keys on again has failed.
    throw;
  }
  uow.set_foreign_keys(true);
}

}  // namespace kiv::core
