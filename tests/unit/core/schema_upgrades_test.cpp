/*
 * Runs the schema upgrades on databases laid out as an earlier release left them and on current
 * ones, and checks what they add, rebuild, mark and leave alone. A start means init_db, which
 * creates missing tables, followed by apply_upgrades, which changes the existing ones. Old
 * databases are written straight to the file from the SQL below, and results are largely read back
 * from the file too. Where nothing may change, a text snapshot from before is compared with one
 * from after. The log is captured as well, since each kind of change is expected to leave a
 * message.
 */
#include "core/schema_upgrades.h"

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/schema.h"
#include "support/log_capture.h"
#include "support/test_db.h"

using kiv::core::Access;
using kiv::core::DbError;
using kiv::core::DbOptions;
using kiv::core::SchemaUpgradeError;
using kiv::test::TestDb;

namespace {

// Handed to apply_upgrades as the identity of the room. It differs from the identity stored
// beforehand in AStoredIdentityIsKept, so a test can tell which of the two won.
const std::string kRoomId = "0123456789abcdef0123456789abcdef";

// The tables as an earlier release left them: none of the columns added since,
// the exceptions check allowing two statuses only, and no local_state table.
constexpr const char* kOldSchema = R"(
CREATE TABLE institution (id INTEGER NOT NULL, university_name VARCHAR(200) NOT NULL, college_name VARCHAR(200) NOT NULL,
  university_logo TEXT NOT NULL, college_logo TEXT NOT NULL, vendor_name VARCHAR(200) NOT NULL, synced_at DATETIME,
  created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id),
  CONSTRAINT ck_institution_singleton CHECK (id = 1));
CREATE TABLE stages (id INTEGER NOT NULL, name VARCHAR(120) NOT NULL, display_order INTEGER NOT NULL,
  is_active BOOLEAN NOT NULL, PRIMARY KEY (id), UNIQUE (name));
CREATE TABLE subjects (id INTEGER NOT NULL, name VARCHAR(200) NOT NULL, stage_id INTEGER, is_active BOOLEAN NOT NULL,
  PRIMARY KEY (id), CONSTRAINT uq_subject_per_stage UNIQUE (name, stage_id),
  FOREIGN KEY(stage_id) REFERENCES stages (id) ON DELETE SET NULL);
CREATE TABLE users (id INTEGER NOT NULL, username VARCHAR(80) NOT NULL, password_hash VARCHAR(255) NOT NULL,
  display_name VARCHAR(200) NOT NULL, role VARCHAR(30) NOT NULL, department VARCHAR(200) NOT NULL,
  is_active BOOLEAN NOT NULL, must_change_password BOOLEAN NOT NULL, last_login_at DATETIME,
  created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id),
  CONSTRAINT ck_user_role CHECK (role IN ('admin', 'registrar', 'dept_head', 'instructor')));
CREATE UNIQUE INDEX ix_users_username ON users (username);
CREATE TABLE students (id INTEGER NOT NULL, student_no VARCHAR(60) NOT NULL, full_name VARCHAR(250) NOT NULL,
  department VARCHAR(200) NOT NULL, stage_id INTEGER, import_order INTEGER NOT NULL, is_active BOOLEAN NOT NULL,
  created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id),
  FOREIGN KEY(stage_id) REFERENCES stages (id) ON DELETE SET NULL);
CREATE UNIQUE INDEX ix_students_student_no ON students (student_no);
CREATE TABLE timetable (id INTEGER NOT NULL, weekday INTEGER NOT NULL, start_time VARCHAR(5) NOT NULL,
  end_time VARCHAR(5) NOT NULL, subject_id INTEGER, subject_name VARCHAR(200) NOT NULL, stage_id INTEGER,
  stage_name VARCHAR(120) NOT NULL, instructor_id INTEGER, instructor_name VARCHAR(200) NOT NULL,
  room VARCHAR(120) NOT NULL, is_active BOOLEAN NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL,
  PRIMARY KEY (id), CONSTRAINT ck_timetable_weekday CHECK (weekday BETWEEN 0 AND 6),
  CONSTRAINT ck_timetable_times CHECK (start_time < end_time),
  FOREIGN KEY(subject_id) REFERENCES subjects (id) ON DELETE SET NULL,
  FOREIGN KEY(stage_id) REFERENCES stages (id) ON DELETE SET NULL,
  FOREIGN KEY(instructor_id) REFERENCES users (id) ON DELETE SET NULL);
CREATE TABLE teaching_assignments (id INTEGER NOT NULL, instructor_id INTEGER, instructor_name VARCHAR(200) NOT NULL,
  subject_id INTEGER, subject_name VARCHAR(200) NOT NULL, stage_id INTEGER, stage_name VARCHAR(120) NOT NULL,
  is_active BOOLEAN NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id),
  CONSTRAINT uq_assignment UNIQUE (stage_name, subject_name, instructor_name),
  FOREIGN KEY(instructor_id) REFERENCES users (id) ON DELETE SET NULL,
  FOREIGN KEY(subject_id) REFERENCES subjects (id) ON DELETE SET NULL,
  FOREIGN KEY(stage_id) REFERENCES stages (id) ON DELETE SET NULL);
CREATE TABLE class_sessions (id INTEGER NOT NULL, uid VARCHAR(80) NOT NULL, origin_instance VARCHAR(40) NOT NULL,
  subject_id INTEGER, subject_name VARCHAR(200) NOT NULL, stage_id INTEGER, stage_name VARCHAR(120) NOT NULL,
  instructor_id INTEGER, instructor_name VARCHAR(200) NOT NULL, session_date VARCHAR(10) NOT NULL,
  started_at DATETIME NOT NULL, ended_at DATETIME, is_active BOOLEAN NOT NULL, join_token VARCHAR(40) NOT NULL,
  qr_nonce VARCHAR(40) NOT NULL, qr_prev_nonce VARCHAR(400) NOT NULL, qr_rotated_at DATETIME,
  created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id),
  FOREIGN KEY(subject_id) REFERENCES subjects (id) ON DELETE SET NULL,
  FOREIGN KEY(stage_id) REFERENCES stages (id) ON DELETE SET NULL,
  FOREIGN KEY(instructor_id) REFERENCES users (id) ON DELETE SET NULL);
CREATE UNIQUE INDEX ix_class_sessions_uid ON class_sessions (uid);
CREATE TABLE attendance (id INTEGER NOT NULL, event_uid VARCHAR(80) NOT NULL, session_id INTEGER NOT NULL,
  student_id INTEGER NOT NULL, checked_in_at DATETIME NOT NULL, device_fingerprint VARCHAR(128) NOT NULL,
  source_ip VARCHAR(64) NOT NULL, PRIMARY KEY (id), CONSTRAINT uq_attendance_once UNIQUE (session_id, student_id),
  FOREIGN KEY(session_id) REFERENCES class_sessions (id) ON DELETE CASCADE,
  FOREIGN KEY(student_id) REFERENCES students (id) ON DELETE CASCADE);
CREATE TABLE attendance_overrides (id INTEGER NOT NULL, session_id INTEGER NOT NULL, student_id INTEGER NOT NULL,
  status VARCHAR(20) NOT NULL, note TEXT, set_by_id INTEGER, created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL, PRIMARY KEY (id), CONSTRAINT uq_override_once UNIQUE (session_id, student_id),
  CONSTRAINT ck_override_status CHECK (status IN ('excused', 'left_early')),
  FOREIGN KEY(session_id) REFERENCES class_sessions (id) ON DELETE CASCADE,
  FOREIGN KEY(student_id) REFERENCES students (id) ON DELETE CASCADE,
  FOREIGN KEY(set_by_id) REFERENCES users (id) ON DELETE SET NULL);
CREATE INDEX ix_attendance_overrides_session_id ON attendance_overrides (session_id);
CREATE TABLE outbox (id INTEGER NOT NULL, event_uid VARCHAR(80) NOT NULL, event_type VARCHAR(50) NOT NULL,
  payload_json TEXT NOT NULL, created_at DATETIME NOT NULL, synced_at DATETIME, attempts INTEGER NOT NULL,
  last_error TEXT NOT NULL, PRIMARY KEY (id));
CREATE TABLE room_devices (id INTEGER NOT NULL, instance_id VARCHAR(40) NOT NULL, label VARCHAR(120) NOT NULL,
  status VARCHAR(20) NOT NULL, first_seen_at DATETIME NOT NULL, last_seen_at DATETIME NOT NULL,
  last_seen_ip VARCHAR(45) NOT NULL, events_accepted INTEGER NOT NULL, decided_at DATETIME,
  decided_by VARCHAR(60) NOT NULL, note TEXT NOT NULL, secret VARCHAR(80) NOT NULL, enrolled_at DATETIME,
  PRIMARY KEY (id), CONSTRAINT ck_room_device_status CHECK (status IN ('pending', 'approved', 'blocked')));
)";

// The inserts name no columns, so the values have to follow the column order of kOldSchema
// exactly. The two exceptions differ on purpose: one has a note and an account, the other an empty
// note, no account and distinct 'c' and 'u' times, so that a rebuild that mixed up or dropped
// columns would show.
constexpr const char* kOldRows = R"(
INSERT INTO institution VALUES (1, 'جامعة', 'كلية', '', '', '', NULL, 'n', 'n');
INSERT INTO stages VALUES (1, 'الأولى', 0, 1);
INSERT INTO subjects VALUES (1, 'رياضيات', 1, 1);
INSERT INTO users VALUES (1, 'admin', 'h1', 'المدير', 'admin', '', 1, 0, NULL, 'n', 'n'),
                         (2, 'inst7', 'h2', 'أستاذ', 'instructor', '', 1, 0, NULL, 'n', 'n');
INSERT INTO students VALUES (1, '1001', 'طالب أول', '', 1, 0, 1, 'n', 'n'), (2, '1002', 'طالب ثان', '', 1, 1, 1, 'n', 'n');
INSERT INTO timetable VALUES (1, 0, '08:00', '09:30', 1, 'رياضيات', 1, 'الأولى', 2, 'أستاذ', 'ق1', 1, 'n', 'n');
INSERT INTO teaching_assignments VALUES (1, 2, 'أستاذ', 1, 'رياضيات', 1, 'الأولى', 1, 'n', 'n');
INSERT INTO class_sessions VALUES (1, 'old:1', 'old', 1, 'رياضيات', 1, 'الأولى', 2, 'أستاذ', '2026-03-01', 'n', NULL, 0,
                                   'tok', '', '', NULL, 'n', 'n');
INSERT INTO attendance VALUES (1, 'ev1', 1, 1, 'n', 'fp1', '10.0.0.2');
INSERT INTO attendance_overrides VALUES (1, 1, 2, 'excused', 'مريض', 2, '2026-03-01 08:00:00.000000', 'n'),
                                        (2, 1, 1, 'left_early', '', NULL, 'c', 'u');
INSERT INTO outbox VALUES (1, 'ev1', 'attendance.recorded', '{}', 'n', NULL, 0, '');
INSERT INTO room_devices VALUES (1, 'room1', 'قاعة', 'approved', 'n', 'n', '', 3, NULL, '', '', 's', NULL);
)";

// Every table's definition and every row, to tell "nothing changed" apart.
std::string snapshot(const std::filesystem::path& file) {
  // Sorted by name, so the order in which objects were created does not matter. An added column
  // also shows up here, since it changes the stored SQL of its table.
  std::string out = kiv::test::raw_dump(file, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  // Rows are dumped for the tables in this list only; of the others just the definition is
  // compared. A table whose rows an upgrade starts to change has to be added here.
  for (const char* t : {"users", "attendance_overrides", "local_state", "class_sessions", "students", "outbox",
                        "room_devices", "timetable", "teaching_assignments"}) {
    // Selecting from a missing table would be an error, so it is skipped. Its absence still
    // counts, because the definitions above then lack it as well.
    if (kiv::test::raw_scalar(file, std::string("SELECT 1 FROM sqlite_master WHERE name = '") + t + "'").empty())
      continue;
    out += std::string("-- ") + t + "\n" + kiv::test::raw_dump(file, std::string("SELECT * FROM ") + t);
  }
  return out;
}

// Opens its own unit and gives it back on return. With a pool of one connection it must not be
// called while another unit is open.
std::vector<std::string> columns(kiv::core::Database& db, const std::string& table) {
  auto u = db.unit(Access::read_only);
  std::vector<std::string> out;
  for (auto& r : u.query("SELECT name FROM pragma_table_info(?)", table)) out.push_back(r.get<std::string>(0));
  return out;
}

// Fixture with an old database already filled but not yet upgraded; a test decides when to call
// start(), and so can read or damage the old state first.
class SchemaUpgrade : public ::testing::Test {
 protected:
  // The foreign_keys setting belongs to a connection, not to the file. With a single connection in
  // the pool, a unit opened after the upgrade reads the setting of the very connection the upgrade
  // used.
  SchemaUpgrade() : t_(false, DbOptions{.pool_size = 1}) {
    kiv::test::raw_sql(t_.file(), std::string(kOldSchema) + kOldRows);
  }
  // The order matters: init_db first creates local_state, which the old schema lacks and which the
  // upgrade needs for storing the identity. The old tables pass through init_db unchanged and get
  // their new columns from apply_upgrades.
  void start(bool room = true) {
    kiv::core::init_db(t_.db());
    kiv::core::apply_upgrades(t_.db(), room, kRoomId);
  }
  // Reads by file path and not through the pool, so it works while a unit holds the only
  // connection. It sees only what that unit has committed.
  std::string scalar(const std::string& sql) { return kiv::test::raw_scalar(t_.file(), sql); }
  TestDb t_;
};

// Covers a full first start of an old room database: new columns and their defaults, the rebuilt
// exceptions table, the marked accounts, the stored identity, and then whether the constraints
// really work on the upgraded tables.
TEST_F(SchemaUpgrade, AnOldRoomDatabaseGainsEveryColumnAndKeepsEveryRow) {
  kiv::test::LogCapture log;
  // Taken before the upgrade and compared with the same query afterwards. NULLs are written as '~'
  // because joining text with NULL gives NULL, and group_concat would then drop the whole row
  // without notice. The second exception reads "2,1,1,left_early,,~,c,u".
  const std::string overrides_before =
      scalar("SELECT group_concat(id || ',' || session_id || ',' || student_id || ',' || status || ',' || "
             "coalesce(note, '~') || ',' || coalesce(set_by_id, '~') || ',' || created_at || ',' || updated_at, ';') "
             "FROM attendance_overrides");
  start();

  struct Added {
    const char* table;
    std::vector<std::string> tail;  // the last columns, in the order they were added
  };
  // ADD COLUMN appends at the end of a table, so the added columns must be its last ones, in just
  // this order. A column added by a later upgrade goes at the end of its list.
  const Added added[] = {
      {"users", {"token_version", "origin_central", "cached_pw_epoch", "login_name", "cred_notice", "password_local"}},
      {"outbox", {"college_fp"}},
      {"room_devices", {"known_accounts", "clock_skew_seconds", "relay_token"}},
      {"students", {"enrolled_from"}},
      {"timetable", {"instructor_username", "study_group"}},
      {"teaching_assignments", {"instructor_username"}},
      {"class_sessions",
       {"checkin_closes_at", "instructor_username", "study_group", "group_declared", "merged_groups",
        "rv_devices_minted", "rv_devices_expected", "rv_burst", "rv_distinct_ips", "rv_top_count", "rv_concentration",
        "rv_unusual", "rv_outside"}},
  };
  for (const auto& a : added) {
    SCOPED_TRACE(a.table);
    auto cols = columns(t_.db(), a.table);
    // Without this the iterator arithmetic on the next line would start before the beginning of a
    // vector that is too short.
    ASSERT_GE(cols.size(), a.tail.size());
    EXPECT_EQ(std::vector<std::string>(cols.end() - static_cast<long>(a.tail.size()), cols.end()), a.tail);
    for (const auto& c : a.tail) EXPECT_TRUE(log.contains(std::string("أُضيف عمود ") + a.table + "." + c)) << c;
  }
  // Old rows read the defaults of the new columns.
  EXPECT_EQ(scalar("SELECT token_version || '|' || login_name || '|' || cred_notice || '|' || password_local "
                   "FROM users WHERE id = 2"),
            "0|||0");
  // quote() turns NULL into the word NULL; joined directly, one NULL would make the whole result
  // NULL. Expected are no closing time, an empty study group, 0 for group_declared, no burst value
  // and an empty concentration.
  EXPECT_EQ(scalar("SELECT quote(checkin_closes_at) || '|' || study_group || '|' || group_declared || '|' || "
                   "quote(rv_burst) || '|' || rv_concentration FROM class_sessions"),
            "NULL||0|NULL|");
  // typeof tells an empty text from NULL: a NULL here would make the whole expression NULL instead
  // of "text:".
  EXPECT_EQ(scalar("SELECT typeof(enrolled_from) || ':' || enrolled_from FROM students WHERE id = 1"), "text:");
  EXPECT_EQ(scalar("SELECT clock_skew_seconds || '|' || known_accounts FROM room_devices"), "0|");

  // The exceptions table was rebuilt with every row, and now takes "manual".
  EXPECT_NE(scalar("SELECT sql FROM sqlite_master WHERE name = 'attendance_overrides'").find("'manual'"),
            std::string::npos);
  EXPECT_EQ(scalar("SELECT group_concat(id || ',' || session_id || ',' || student_id || ',' || status || ',' || "
                   "coalesce(note, '~') || ',' || coalesce(set_by_id, '~') || ',' || created_at || ',' || updated_at, "
                   "';') FROM attendance_overrides"),
            overrides_before);
  // Dropping a table drops its indexes, so the rebuild has to create them again. The old database
  // had only the one on session_id; now both exist, and the intermediate table is gone, which
  // leaves two of the three names.
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('ix_attendance_overrides_session_id', "
                   "'ix_attendance_overrides_student_id', 'attendance_overrides__new')"),
            "2");
  EXPECT_TRUE(log.contains("رُقّي مخطَّط الاستثناءات ليقبل «حاضر يدوياً» (2 صفّاً)"));

  // Cached accounts are marked, the local administrator is not; the identity is stored.
  EXPECT_EQ(scalar("SELECT group_concat(username || '=' || origin_central) FROM users ORDER BY id"), "admin=0,inst7=1");
  EXPECT_TRUE(log.contains("عُلّم 1 حساباً مخزَّناً من المركز"));
  EXPECT_EQ(scalar("SELECT value FROM local_state WHERE key = 'instance_id'"), kRoomId);
  // Lets SQLite check the whole file after the rebuild, its indexes included.
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");

  auto u = t_->unit();
  // Read on the pool's only connection, the one the upgrade ran on, so it shows that enforcement
  // was switched back on there.
  EXPECT_EQ(u.scalar<int64_t>("PRAGMA foreign_keys"), 1);
  // Two old accounts with empty login names live with the partial index; a real duplicate does not.
  u.exec("UPDATE users SET login_name = 'ali' WHERE id = 1");
  // Account 1 already has this name, so the unique index must refuse it. The failure undoes just
  // this one statement; the unit stays usable and the first update is still part of it.
  try {
    u.exec("UPDATE users SET login_name = 'ali' WHERE id = 2");
    ADD_FAILURE() << "duplicate login name accepted";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.is_unique());
  }
  // Student 1 already has the exception 'left_early' in this session, so the insert runs into the
  // conflict and updates that row. This proves two things about the rebuilt table: the unique
  // constraint on session and student is there, as ON CONFLICT would be an error without it, and
  // the check accepts 'manual'.
  u.exec("INSERT INTO attendance_overrides (session_id, student_id, status, created_at, updated_at) "
         "VALUES (1, 1, 'manual', 'n', 'n') ON CONFLICT (session_id, student_id) DO UPDATE SET status = 'manual'");
  // scalar() reads the file on its own, so the change has to be committed before the next line can
  // find it.
  u.commit();
  EXPECT_EQ(scalar("SELECT status FROM attendance_overrides WHERE student_id = 1"), "manual");
  // Foreign keys are on again: deleting the session takes its check-ins and exceptions along.
  u.exec("DELETE FROM class_sessions WHERE id = 1");
  u.commit();
  // There were one check-in and two exceptions, all in session 1. The exceptions are the
  // interesting part, since the rebuild had to carry over their reference to class_sessions.
  EXPECT_EQ(scalar("SELECT (SELECT count(*) FROM attendance) + (SELECT count(*) FROM attendance_overrides)"), "0");
}

// A second start has to find everything done: no column added again, no second rebuild and no
// further accounts marked.
TEST_F(SchemaUpgrade, TheNextStartChangesNothing) {
  start();
  const std::string after_first = snapshot(t_.file());
  // Created after the first start, so that the messages of that start are not captured and the
  // checks below see the second one alone.
  kiv::test::LogCapture log;
  start();
  EXPECT_EQ(snapshot(t_.file()), after_first);
  EXPECT_FALSE(log.contains("أُضيف عمود"));
  EXPECT_FALSE(log.contains("رُقّي مخطَّط"));
  EXPECT_FALSE(log.contains("عُلّم"));
}

// Starts from the current schema, where there is nothing to upgrade, so both calls must stay
// silent and the definitions must not move.
TEST(SchemaUpgradeCurrent, ACurrentDatabasePassesWithoutChangeOrRebuild) {
  TestDb t;
  const std::string overrides_sql = kiv::test::raw_scalar(t.file(), "SELECT sql FROM sqlite_master WHERE name = 'attendance_overrides'");
  // Compares with the text table_ddl returns, so the stored definition is known to be the current
  // one before the upgrade sees it.
  EXPECT_EQ(overrides_sql, kiv::core::table_ddl("attendance_overrides"));
  kiv::test::LogCapture log;
  kiv::core::apply_upgrades(t.db(), false, "");
  const std::string once = snapshot(t.file());
  kiv::core::apply_upgrades(t.db(), false, "");
  EXPECT_EQ(snapshot(t.file()), once);
  // A rebuild that ends in a rename would leave the table name in quotes in the stored SQL.
  // Identical text therefore shows that the table was not rebuilt, which comparing rows alone
  // could not.
  EXPECT_EQ(kiv::test::raw_scalar(t.file(), "SELECT sql FROM sqlite_master WHERE name = 'attendance_overrides'"),
            overrides_sql);
  // Covers both calls, as the capture began before the first. The log text is printed if a message
  // does turn up.
  EXPECT_EQ(log.text().find("kiv.schema"), std::string::npos) << log.text();
}

// In a room database, accounts other than admin are marked as coming from the centre, but only as
// long as no account carries the mark. One marked account is enough to turn the step off for good.
TEST(SchemaUpgradeRoom, AccountsAreMarkedOnlyWhileNoneIs) {
  struct Case {
    const char* name;
    const char* users;     // "username:origin_central" …
    const char* expected;  // after the start
    bool logged;
  };
  // The name decides, not the role: "dean" is marked although it is the only account. In the last
  // case inst8 stays at 0 because inst7 already has the mark, so accounts added after the first
  // marking are left as they are.
  const Case cases[] = {
      {"admin and one cached account", "admin:0 inst7:0", "admin=0,inst7=1", true},
      {"first administrator created under another name", "dean:0", "dean=1", true},
      {"only admin", "admin:0", "admin=0", false},
      {"already marked once: nothing changes", "admin:0 inst7:1 inst8:0", "admin=0,inst7=1,inst8=0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t;
    std::string inserts;
    // Items are separated by blanks and split at the colon: "inst7:0" becomes the username inst7
    // with origin_central 0. The value goes into the SQL as a number without quotes.
    std::istringstream in(c.users);
    for (std::string item; in >> item;) {
      auto colon = item.find(':');
      inserts += "INSERT INTO users (username, password_hash, origin_central, created_at, updated_at) VALUES ('" +
                 item.substr(0, colon) + "', 'h', " + item.substr(colon + 1) + ", 'n', 'n');";
    }
    kiv::test::raw_sql(t.file(), inserts);
    // Set up after the inserts and before both starts, so the message counts no matter which of
    // the two wrote it.
    kiv::test::LogCapture log;
    kiv::core::apply_upgrades(t.db(), true, kRoomId);
    kiv::core::apply_upgrades(t.db(), true, kRoomId);  // the next start
    // group_concat joins the rows in the order it receives them, so the sorting is done in the
    // subquery.
    EXPECT_EQ(kiv::test::raw_scalar(t.file(), "SELECT group_concat(username || '=' || origin_central) FROM "
                                              "(SELECT * FROM users ORDER BY id)"),
              c.expected);
    EXPECT_EQ(log.contains("حساباً مخزَّناً من المركز"), c.logged);
  }
}

// The identity is written only when none is stored. Replacing it would give an existing room a new
// identity at its next start.
TEST(SchemaUpgradeRoom, AStoredIdentityIsKept) {
  TestDb t;
  kiv::test::raw_sql(t.file(), "INSERT INTO local_state (key, value) VALUES ('instance_id', 'ffffffffffffffffffffffffffffffff')");
  kiv::core::apply_upgrades(t.db(), true, kRoomId);
  EXPECT_EQ(kiv::test::raw_scalar(t.file(), "SELECT value FROM local_state WHERE key = 'instance_id'"),
            "ffffffffffffffffffffffffffffffff");
}

// The identity is passed here as well, which shows that the flag alone decides. The same two
// accounts under the room flag would end with inst7 marked, as the case table above shows.
TEST(SchemaUpgradeCentral, NeverMarksAccountsNorStoresAnIdentity) {
  TestDb t;
  kiv::test::raw_sql(t.file(), "INSERT INTO users (username, password_hash, created_at, updated_at) VALUES "
                               "('admin', 'h', 'n', 'n'), ('inst7', 'h', 'n', 'n')");
  kiv::core::apply_upgrades(t.db(), false, kRoomId);
  // A sum over no rows would be NULL and not 0, so this also confirms that the accounts are still
  // there.
  EXPECT_EQ(kiv::test::raw_scalar(t.file(), "SELECT sum(origin_central) FROM users"), "0");
  EXPECT_EQ(kiv::test::raw_scalar(t.file(), "SELECT count(*) FROM local_state"), "0");
}

// An upgrade step whose table is missing has to be passed over without failing and without
// creating the table. The local_state table is missing here too, which is no obstacle because no
// identity is stored with the flag off.
TEST_F(SchemaUpgrade, TablesThatDoNotExistAreSkipped) {
  kiv::test::raw_sql(t_.file(), "DROP TABLE room_devices; DROP TABLE outbox;");
  kiv::core::apply_upgrades(t_.db(), false, "");  // without init_db: the tables stay absent
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('room_devices', 'outbox')"), "0");
  // The last column that users gains, so the remaining tables were still upgraded after the
  // missing ones had been passed over.
  EXPECT_EQ(columns(t_.db(), "users").back(), "password_local");
}

// The upgrade works as a whole or not at all. The rebuild fails here after other changes may
// already have been made, and these must disappear along with it.
TEST_F(SchemaUpgrade, AFailedRebuildRollsEverythingBackAndLeavesForeignKeysOn) {
  struct Case {
    const char* name;
    const char* damage;  // made with foreign keys off, as an old release might have left it
    // A pattern because the last number in the foreign key report is SQLite's own index of the key
    // within the table, which the test does not fix.
    std::string message_pattern;
  };
  // The two cases fail at different points. The exception for session 99 satisfies the CHECK and
  // UNIQUE rules and can be copied, so only the foreign key check afterwards finds it, reporting
  // row 3 and its parent table. The NULL note was allowed by the old table but not by the new one,
  // so there the copying itself fails.
  const Case cases[] = {
      {"an exception pointing at a session that is gone",
       "INSERT INTO attendance_overrides VALUES (3, 99, 1, 'excused', '', NULL, 'n', 'n')",
       R"(ترقية الاستثناءات كسرت مفاتيح أجنبية: \[\('attendance_overrides', 3, 'class_sessions', \d\)\])"},
      {"a row the new table cannot hold", "UPDATE attendance_overrides SET note = NULL WHERE id = 1",
       "NOT NULL constraint failed: attendance_overrides__new.note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a database of its own, since the damage stays in the file. Again one
    // connection, so that the setting read at the end comes from the one that failed.
    TestDb t(false, DbOptions{.pool_size = 1});
    kiv::test::raw_sql(t.file(), std::string(kOldSchema) + kOldRows + c.damage);
    // Runs before the snapshot because the tables it creates are not part of the upgrade and are
    // not rolled back with it. Taken earlier, the snapshot would differ even after a complete
    // rollback.
    kiv::core::init_db(t.db());
    const std::string before = snapshot(t.file());
    try {
      kiv::core::apply_upgrades(t.db(), true, kRoomId);
      ADD_FAILURE() << "the upgrade went through";
    } catch (const std::exception& e) {
      // Searches within the message, so text around the expected part does not matter. The catch
      // takes std::exception, so the two failures may arrive as different types.
      EXPECT_TRUE(std::regex_search(e.what(), std::regex(c.message_pattern))) << e.what();
    }
    // No column, index, mark, identity or rebuilt table remains.
    EXPECT_EQ(snapshot(t.file()), before);
    auto u = t->unit();
    // SQLite ignores a change of this setting inside a transaction, so after a failure it can only
    // be turned back on once the rollback is done. If it stayed off, later units on this
    // connection would no longer enforce references.
    EXPECT_EQ(u.scalar<int64_t>("PRAGMA foreign_keys"), 1);
  }
}

}  // namespace
