/*
 * Keeps the whole database layout as one SQL text and turns it into tables. The text is cut once,
 * on first use, into one entry per table with its index statements behind it. Table names, the DDL
 * of a single table and the creation itself are all answered from that one cached list, so they
 * cannot disagree. Creation looks up each name in sqlite_master and makes the absent tables inside
 * one write transaction. The order of the text matters: an index must follow its own table before
 * the next CREATE TABLE, or the cutting throws and nothing is created.
 */
#include "core/schema.h"

#include <map>
#include <regex>

#include "core/db.h"

namespace kiv::core {

// Defaults that are constants are also written into the table, so that a row
// made by plain SQL without the column gets the same value the program would
// have given. Timestamps have no database default: "now" comes from the
// program's clock, in the program's format.
const std::string_view SCHEMA_DDL = R"SQL(
CREATE TABLE institution (
	id INTEGER NOT NULL DEFAULT 1,
	university_name VARCHAR(200) NOT NULL DEFAULT '',
	college_name VARCHAR(200) NOT NULL DEFAULT '',
	university_logo TEXT NOT NULL DEFAULT '',
	college_logo TEXT NOT NULL DEFAULT '',
	vendor_name VARCHAR(200) NOT NULL DEFAULT '',
	synced_at DATETIME,
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT ck_institution_singleton CHECK (id = 1)
);

CREATE TABLE local_state (
	key VARCHAR(40) NOT NULL,
	value VARCHAR(200) NOT NULL DEFAULT '',
	PRIMARY KEY (key)
);

CREATE TABLE name_changes (
	id INTEGER NOT NULL,
	kind VARCHAR(20) NOT NULL,
	old_name VARCHAR(200) NOT NULL,
	new_name VARCHAR(200) NOT NULL,
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL,
	PRIMARY KEY (id)
);
CREATE INDEX ix_name_changes_kind ON name_changes (kind);

CREATE TABLE stages (
	id INTEGER NOT NULL,
	name VARCHAR(120) NOT NULL,
	display_order INTEGER NOT NULL DEFAULT 0,
	is_active BOOLEAN NOT NULL DEFAULT 1,
	PRIMARY KEY (id),
	UNIQUE (name)
);

CREATE TABLE subjects (
	id INTEGER NOT NULL,
	name VARCHAR(200) NOT NULL,
	stage_id INTEGER,
	is_active BOOLEAN NOT NULL DEFAULT 1,
	PRIMARY KEY (id),
	CONSTRAINT uq_subject_per_stage UNIQUE (name, stage_id),
	FOREIGN KEY(stage_id) REFERENCES stages (id) ON DELETE SET NULL
);

CREATE TABLE users (
	id INTEGER NOT NULL,
	username VARCHAR(80) NOT NULL,
	login_name VARCHAR(80) NOT NULL DEFAULT '',
	cred_notice VARCHAR(200) NOT NULL DEFAULT '',
	password_hash VARCHAR(255) NOT NULL,
	display_name VARCHAR(200) NOT NULL DEFAULT '',
	role VARCHAR(30) NOT NULL DEFAULT 'instructor',
	department VARCHAR(200) NOT NULL DEFAULT '',
	is_active BOOLEAN NOT NULL DEFAULT 1,
	must_change_password BOOLEAN NOT NULL DEFAULT 0,
	token_version INTEGER NOT NULL DEFAULT 0,
	origin_central BOOLEAN NOT NULL DEFAULT 0,
	cached_pw_epoch INTEGER NOT NULL DEFAULT 0,
	password_local BOOLEAN NOT NULL DEFAULT 0,
	last_login_at DATETIME,
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT ck_user_role CHECK (role IN ('admin', 'registrar', 'dept_head', 'instructor'))
);
CREATE UNIQUE INDEX ix_users_username ON users (username);
CREATE INDEX ix_users_login_name ON users (login_name);

CREATE TABLE stage_sections (
	id INTEGER NOT NULL,
	stage_id INTEGER,
	stage_name VARCHAR(120) NOT NULL,
	code VARCHAR(24) NOT NULL,
	title VARCHAR(120) NOT NULL DEFAULT '',
	display_order INTEGER NOT NULL DEFAULT 0,
	is_active BOOLEAN NOT NULL DEFAULT 1,
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT uq_stage_section UNIQUE (stage_name, code),
	FOREIGN KEY(stage_id) REFERENCES stages (id) ON DELETE SET NULL
);
CREATE INDEX ix_stage_sections_stage_name ON stage_sections (stage_name);

CREATE TABLE students (
	id INTEGER NOT NULL,
	student_no VARCHAR(60) NOT NULL,
	full_name VARCHAR(250) NOT NULL,
	department VARCHAR(200) NOT NULL DEFAULT '',
	stage_id INTEGER,
	import_order INTEGER NOT NULL DEFAULT 0,
	enrolled_from VARCHAR(10) NOT NULL DEFAULT '',
	is_active BOOLEAN NOT NULL DEFAULT 1,
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	FOREIGN KEY(stage_id) REFERENCES stages (id) ON DELETE SET NULL
);
CREATE UNIQUE INDEX ix_students_student_no ON students (student_no);

CREATE TABLE section_members (
	id INTEGER NOT NULL,
	stage_name VARCHAR(120) NOT NULL,
	code VARCHAR(24) NOT NULL,
	student_id INTEGER NOT NULL,
	student_no VARCHAR(60) NOT NULL,
	from_date VARCHAR(10) NOT NULL DEFAULT '',
	to_date VARCHAR(10) NOT NULL DEFAULT '',
	is_active BOOLEAN NOT NULL DEFAULT 1,
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT uq_section_member_slice UNIQUE (stage_name, code, student_id, from_date),
	FOREIGN KEY(student_id) REFERENCES students (id) ON DELETE CASCADE
);
CREATE INDEX ix_section_members_stage_name ON section_members (stage_name);
CREATE INDEX ix_section_members_code ON section_members (code);
CREATE INDEX ix_section_members_student_id ON section_members (student_id);
CREATE INDEX ix_section_members_student_no ON section_members (student_no);

CREATE TABLE alert_policy (
	id INTEGER NOT NULL DEFAULT 1,
	warning1_pct FLOAT NOT NULL DEFAULT 15.0,
	warning2_pct FLOAT NOT NULL DEFAULT 25.0,
	final_pct FLOAT NOT NULL DEFAULT 35.0,
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT ck_policy_singleton CHECK (id = 1),
	CONSTRAINT ck_policy_order CHECK (warning1_pct < warning2_pct AND warning2_pct < final_pct)
);

CREATE TABLE timetable (
	id INTEGER NOT NULL,
	weekday INTEGER NOT NULL,
	start_time VARCHAR(5) NOT NULL,
	end_time VARCHAR(5) NOT NULL,
	subject_id INTEGER,
	subject_name VARCHAR(200) NOT NULL,
	stage_id INTEGER,
	stage_name VARCHAR(120) NOT NULL,
	instructor_id INTEGER,
	instructor_name VARCHAR(200) NOT NULL DEFAULT '',
	instructor_username VARCHAR(64) NOT NULL DEFAULT '',
	study_group VARCHAR(24) NOT NULL DEFAULT '',
	room VARCHAR(120) NOT NULL DEFAULT '',
	is_active BOOLEAN NOT NULL DEFAULT 1,
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT ck_timetable_weekday CHECK (weekday BETWEEN 0 AND 6),
	CONSTRAINT ck_timetable_times CHECK (start_time < end_time),
	CONSTRAINT uq_timetable_stage_slot UNIQUE (weekday, start_time, stage_id, study_group),
	FOREIGN KEY(subject_id) REFERENCES subjects (id) ON DELETE SET NULL,
	FOREIGN KEY(stage_id) REFERENCES stages (id) ON DELETE SET NULL,
	FOREIGN KEY(instructor_id) REFERENCES users (id) ON DELETE SET NULL
);
CREATE INDEX ix_timetable_weekday ON timetable (weekday);
CREATE INDEX ix_timetable_instructor_username ON timetable (instructor_username);
CREATE INDEX ix_timetable_study_group ON timetable (study_group);
CREATE INDEX ix_timetable_is_active ON timetable (is_active);

CREATE TABLE teaching_assignments (
	id INTEGER NOT NULL,
	instructor_id INTEGER,
	instructor_name VARCHAR(200) NOT NULL,
	instructor_username VARCHAR(64) NOT NULL DEFAULT '',
	subject_id INTEGER,
	subject_name VARCHAR(200) NOT NULL,
	stage_id INTEGER,
	stage_name VARCHAR(120) NOT NULL,
	is_active BOOLEAN NOT NULL DEFAULT 1,
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT uq_assignment UNIQUE (stage_name, subject_name, instructor_name),
	FOREIGN KEY(instructor_id) REFERENCES users (id) ON DELETE SET NULL,
	FOREIGN KEY(subject_id) REFERENCES subjects (id) ON DELETE SET NULL,
	FOREIGN KEY(stage_id) REFERENCES stages (id) ON DELETE SET NULL
);
CREATE INDEX ix_teaching_assignments_instructor_id ON teaching_assignments (instructor_id);
CREATE INDEX ix_teaching_assignments_instructor_name ON teaching_assignments (instructor_name);
CREATE INDEX ix_teaching_assignments_instructor_username ON teaching_assignments (instructor_username);
CREATE INDEX ix_teaching_assignments_stage_name ON teaching_assignments (stage_name);
CREATE INDEX ix_teaching_assignments_is_active ON teaching_assignments (is_active);

CREATE TABLE class_sessions (
	id INTEGER NOT NULL,
	uid VARCHAR(80) NOT NULL,
	origin_instance VARCHAR(40) NOT NULL DEFAULT '',
	subject_id INTEGER,
	subject_name VARCHAR(200) NOT NULL DEFAULT '',
	stage_id INTEGER,
	stage_name VARCHAR(120) NOT NULL DEFAULT '',
	instructor_id INTEGER,
	instructor_name VARCHAR(200) NOT NULL DEFAULT '',
	instructor_username VARCHAR(64) NOT NULL DEFAULT '',
	study_group VARCHAR(24) NOT NULL DEFAULT '',
	group_declared BOOLEAN NOT NULL DEFAULT 0,
	merged_groups TEXT NOT NULL DEFAULT '',
	session_date VARCHAR(10) NOT NULL,
	started_at DATETIME NOT NULL,
	ended_at DATETIME,
	is_active BOOLEAN NOT NULL DEFAULT 1,
	join_token VARCHAR(40) NOT NULL,
	qr_nonce VARCHAR(40) NOT NULL DEFAULT '',
	qr_prev_nonce VARCHAR(400) NOT NULL DEFAULT '',
	checkin_closes_at DATETIME,
	qr_rotated_at DATETIME,
	rv_devices_minted INTEGER,
	rv_devices_expected INTEGER,
	rv_burst INTEGER,
	rv_distinct_ips INTEGER,
	rv_top_count INTEGER,
	rv_concentration VARCHAR(16) NOT NULL DEFAULT '',
	rv_unusual INTEGER,
	rv_outside INTEGER,
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	FOREIGN KEY(subject_id) REFERENCES subjects (id) ON DELETE SET NULL,
	FOREIGN KEY(stage_id) REFERENCES stages (id) ON DELETE SET NULL,
	FOREIGN KEY(instructor_id) REFERENCES users (id) ON DELETE SET NULL
);
CREATE UNIQUE INDEX ix_class_sessions_uid ON class_sessions (uid);
CREATE INDEX ix_class_sessions_origin_instance ON class_sessions (origin_instance);
CREATE INDEX ix_class_sessions_instructor_username ON class_sessions (instructor_username);
CREATE INDEX ix_class_sessions_study_group ON class_sessions (study_group);
CREATE INDEX ix_class_sessions_session_date ON class_sessions (session_date);
CREATE INDEX ix_class_sessions_is_active ON class_sessions (is_active);
CREATE INDEX ix_class_sessions_join_token ON class_sessions (join_token);

CREATE TABLE attendance (
	id INTEGER NOT NULL,
	event_uid VARCHAR(80) NOT NULL,
	session_id INTEGER NOT NULL,
	student_id INTEGER NOT NULL,
	checked_in_at DATETIME NOT NULL,
	device_fingerprint VARCHAR(128) NOT NULL DEFAULT '',
	source_ip VARCHAR(64) NOT NULL DEFAULT '',
	PRIMARY KEY (id),
	CONSTRAINT uq_attendance_once UNIQUE (session_id, student_id),
	FOREIGN KEY(session_id) REFERENCES class_sessions (id) ON DELETE CASCADE,
	FOREIGN KEY(student_id) REFERENCES students (id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX ix_attendance_event_uid ON attendance (event_uid);
CREATE INDEX ix_attendance_session_id ON attendance (session_id);
CREATE INDEX ix_attendance_student_id ON attendance (student_id);

CREATE TABLE attendance_overrides (
	id INTEGER NOT NULL,
	session_id INTEGER NOT NULL,
	student_id INTEGER NOT NULL,
	status VARCHAR(20) NOT NULL,
	note TEXT NOT NULL DEFAULT '',
	set_by_id INTEGER,
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT uq_override_once UNIQUE (session_id, student_id),
	CONSTRAINT ck_override_status CHECK (status IN ('excused', 'left_early', 'manual')),
	FOREIGN KEY(session_id) REFERENCES class_sessions (id) ON DELETE CASCADE,
	FOREIGN KEY(student_id) REFERENCES students (id) ON DELETE CASCADE,
	FOREIGN KEY(set_by_id) REFERENCES users (id) ON DELETE SET NULL
);
CREATE INDEX ix_attendance_overrides_session_id ON attendance_overrides (session_id);
CREATE INDEX ix_attendance_overrides_student_id ON attendance_overrides (student_id);

CREATE TABLE device_bindings (
	id INTEGER NOT NULL,
	student_id INTEGER NOT NULL,
	fingerprint VARCHAR(128) NOT NULL,
	first_seen_at DATETIME NOT NULL,
	expires_at DATETIME,
	revoked_at DATETIME,
	PRIMARY KEY (id),
	CONSTRAINT uq_binding_pair UNIQUE (student_id, fingerprint),
	FOREIGN KEY(student_id) REFERENCES students (id) ON DELETE CASCADE
);
CREATE INDEX ix_device_bindings_student_id ON device_bindings (student_id);
CREATE INDEX ix_device_bindings_fingerprint ON device_bindings (fingerprint);

CREATE TABLE student_presence (
	id INTEGER NOT NULL,
	session_id INTEGER NOT NULL,
	student_id INTEGER,
	fingerprint VARCHAR(128) NOT NULL,
	last_seen DATETIME NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT uq_presence_device UNIQUE (session_id, fingerprint),
	FOREIGN KEY(session_id) REFERENCES class_sessions (id) ON DELETE CASCADE,
	FOREIGN KEY(student_id) REFERENCES students (id) ON DELETE SET NULL
);
CREATE INDEX ix_student_presence_session_id ON student_presence (session_id);
CREATE INDEX ix_student_presence_fingerprint ON student_presence (fingerprint);
CREATE INDEX ix_student_presence_last_seen ON student_presence (last_seen);

CREATE TABLE session_devices (
	id INTEGER NOT NULL,
	session_id INTEGER NOT NULL,
	device_id VARCHAR(64) NOT NULL,
	student_id INTEGER,
	minted_at DATETIME NOT NULL,
	mint_ip VARCHAR(64) NOT NULL DEFAULT '',
	over_budget BOOLEAN NOT NULL DEFAULT 0,
	PRIMARY KEY (id),
	CONSTRAINT uq_session_device UNIQUE (session_id, device_id),
	FOREIGN KEY(session_id) REFERENCES class_sessions (id) ON DELETE CASCADE,
	FOREIGN KEY(student_id) REFERENCES students (id) ON DELETE SET NULL
);
CREATE INDEX ix_session_devices_session_id ON session_devices (session_id);
CREATE INDEX ix_session_devices_device_id ON session_devices (device_id);

CREATE TABLE outbox (
	id INTEGER NOT NULL,
	event_uid VARCHAR(80) NOT NULL,
	event_type VARCHAR(50) NOT NULL,
	payload_json TEXT NOT NULL,
	created_at DATETIME NOT NULL,
	synced_at DATETIME,
	college_fp VARCHAR(32) NOT NULL DEFAULT '',
	attempts INTEGER NOT NULL DEFAULT 0,
	last_error TEXT NOT NULL DEFAULT '',
	PRIMARY KEY (id)
);
CREATE UNIQUE INDEX ix_outbox_event_uid ON outbox (event_uid);
CREATE INDEX ix_outbox_event_type ON outbox (event_type);
CREATE INDEX ix_outbox_synced_at ON outbox (synced_at);
CREATE INDEX ix_outbox_college_fp ON outbox (college_fp);

CREATE TABLE synced_events (
	id INTEGER NOT NULL,
	event_uid VARCHAR(80) NOT NULL,
	event_type VARCHAR(50) NOT NULL,
	origin_instance VARCHAR(40) NOT NULL DEFAULT '',
	applied_at DATETIME NOT NULL,
	PRIMARY KEY (id)
);
CREATE UNIQUE INDEX ix_synced_events_event_uid ON synced_events (event_uid);
CREATE INDEX ix_synced_events_origin_instance ON synced_events (origin_instance);

CREATE TABLE room_devices (
	id INTEGER NOT NULL,
	instance_id VARCHAR(40) NOT NULL,
	clock_skew_seconds INTEGER NOT NULL DEFAULT 0,
	known_accounts TEXT NOT NULL DEFAULT '',
	relay_token VARCHAR(64) NOT NULL DEFAULT '',
	label VARCHAR(120) NOT NULL DEFAULT '',
	status VARCHAR(20) NOT NULL DEFAULT 'pending',
	first_seen_at DATETIME NOT NULL,
	last_seen_at DATETIME NOT NULL,
	last_seen_ip VARCHAR(45) NOT NULL DEFAULT '',
	events_accepted INTEGER NOT NULL DEFAULT 0,
	decided_at DATETIME,
	decided_by VARCHAR(60) NOT NULL DEFAULT '',
	note TEXT NOT NULL DEFAULT '',
	secret VARCHAR(80) NOT NULL DEFAULT '',
	enrolled_at DATETIME,
	PRIMARY KEY (id),
	CONSTRAINT ck_room_device_status CHECK (status IN ('pending', 'approved', 'blocked'))
);
CREATE UNIQUE INDEX ix_room_devices_instance_id ON room_devices (instance_id);
CREATE INDEX ix_room_devices_status ON room_devices (status);

CREATE TABLE sync_tombstones (
	id INTEGER NOT NULL,
	kind VARCHAR(20) NOT NULL,
	uid VARCHAR(80) NOT NULL,
	origin_instance VARCHAR(40) NOT NULL DEFAULT '',
	event_uid VARCHAR(80) NOT NULL,
	applied_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT ck_sync_tombstone_kind CHECK (kind IN ('session', 'attendance'))
);
CREATE UNIQUE INDEX ix_sync_tombstones_kind_uid ON sync_tombstones (kind, uid, origin_instance);

CREATE TABLE audit_log (
	id INTEGER NOT NULL,
	at DATETIME NOT NULL,
	actor VARCHAR(120) NOT NULL DEFAULT '',
	actor_role VARCHAR(30) NOT NULL DEFAULT '',
	action VARCHAR(80) NOT NULL,
	detail TEXT NOT NULL DEFAULT '',
	PRIMARY KEY (id)
);
CREATE INDEX ix_audit_log_at ON audit_log (at);
CREATE INDEX ix_audit_log_action ON audit_log (action);
)SQL";

namespace {

// One table's share of the DDL text. Keeping the indexes beside their table is what lets init_db
// skip or run both together. The statements are stored without the closing semicolon, because the
// split consumes it.
struct TableDdl {
  // Spelled exactly as in the text; it is compared as is with the table named in an index
  // statement and with the name in sqlite_master.
  std::string name;
  // Begins at the word CREATE, with the line break left by the previous statement cut off. The
  // rebuild in the upgrades relies on this when it replaces the head of the statement at position
  // 0.
  std::string create;                // CREATE TABLE …
  // Kept in text order, and empty for a table such as stages: its UNIQUE (name) is part of the
  // CREATE TABLE, and SQLite builds the index for that constraint by itself.
  std::vector<std::string> indexes;  // its CREATE INDEX statements
};

// The DDL text holds no semicolon inside a statement, so splitting on ';' is exact.
const std::vector<TableDdl>& parsed() {
  // A local static is built by the first caller while other threads wait, and later calls just
  // return the reference, which stays valid for the life of the program. If the lambda throws, the
  // static remains unbuilt, so the next call parses again and throws the same error.
  static const std::vector<TableDdl> tables = [] {
    // The leading \s* takes the line breaks that remain after the previous semicolon. The rest is
    // literal, with single spaces: "CREATE TABLE stages (" gives group 1 = "stages", while "CREATE
    // TABLE IF NOT EXISTS stages (" does not match and ends in the unexpected statement error.
    static const std::regex create_table(R"(^\s*CREATE TABLE (\w+) \()");
    // UNIQUE is an optional group of its own, so the table name is group 2 in both forms. "CREATE
    // UNIQUE INDEX ix_users_username ON users (username)" gives group 2 = "users", and so does the
    // plain index on login_name. A space is required between the table name and the bracket.
    static const std::regex create_index(R"(^\s*CREATE (UNIQUE )?INDEX \w+ ON (\w+) )");
    std::vector<TableDdl> out;
    std::string text(SCHEMA_DDL);
    std::size_t start = 0;
    // Each pass takes one statement. The last semicolon is followed by a line break, so the final
    // pass sees a piece of white space only; it matches neither pattern and is passed over by the
    // last test without an error.
    while (start < text.size()) {
      std::size_t end = text.find(';', start);
      // Text after the last semicolon still counts as a piece and runs to the end, so a last
      // statement written without its semicolon would not be lost.
      if (end == std::string::npos) end = text.size();
      // The piece needs a named string: the match results hold iterators into it, and they are
      // read below after the search has returned.
      std::string stmt = text.substr(start, end - start);
      // Steps over the semicolon. After a final piece without one, start becomes size + 1, which
      // is why the loop tests with < and not with !=. For "A;\n", of size 3, start goes 0, 2, 4
      // and the loop ends.
      start = end + 1;
      std::smatch m;
      if (std::regex_search(stmt, m, create_table)) {
        // Cannot be npos here, since the pattern has just found CREATE in the piece.
        auto first = stmt.find_first_not_of(" \t\r\n");
        // Appending keeps the order of the text, which is also the order of creation. In the text
        // a referenced table stands before the tables that point at it, for example stages before
        // subjects, and class_sessions before attendance; a new table should keep to that.
        out.push_back({m[1].str(), stmt.substr(first), {}});
      } else if (std::regex_search(stmt, m, create_index)) {
        auto first = stmt.find_first_not_of(" \t\r\n");
        // An index may only belong to the table opened last. An index on users placed after CREATE
        // TABLE stage_sections finds "stage_sections" at the back and throws; accepted there, it
        // would be created or skipped according to whether stage_sections exists, not users. The
        // empty test comes first because back() on an empty vector is undefined.
        if (out.empty() || out.back().name != m[2].str())
          throw std::logic_error("schema: index listed away from its table: " + stmt);
        // Added to the table at the back, which the test above has just proved to be the one named
        // after ON.
        out.back().indexes.push_back(stmt.substr(first));
      } else if (stmt.find_first_not_of(" \t\r\n") != std::string::npos) {
        // Anything that is neither a table nor an index, such as an INSERT or a CREATE TRIGGER,
        // stops here instead of being dropped silently. This is a mistake in the text, not in the
        // database, so it shows at the first call of any function that reads the list, whatever
        // the database holds.
        throw std::logic_error("schema: unexpected statement: " + stmt);
      }
    }
    return out;
  }();
  return tables;
}

}  // namespace

// Answers from the DDL text alone, without opening a database: a name in the result says that the
// program declares the table, not that a given file has it. The caller gets its own copy and may
// sort or change it.
std::vector<std::string> schema_tables() {
  std::vector<std::string> out;
  for (auto& t : parsed()) out.push_back(t.name);
  return out;
}

// A plain scan with an exact comparison. SQLite itself ignores case in table names, but this does
// not: "users" finds its statement and "Users" gives an empty string. The returned text is a copy,
// so a caller can edit it, as the rebuild of attendance_overrides does to create the same table
// under another name.
std::string table_ddl(std::string_view table) {
  for (auto& t : parsed())
    if (t.name == table) return t.create;
  // An unknown name is not an error here, so a caller that goes on to edit or run the text must
  // pass a name that the DDL declares.
  return {};
}

// Can be run at every start: on a complete database each table is found and skipped, and the
// transaction commits with nothing in it. On a database that lacks a few tables only those are
// added, in the order of the text. A table made here already has the newest columns, so the column
// upgrades find nothing to add to it.
void init_db(Database& db) {
  auto uow = db.unit();
  // Opened before the first look at sqlite_master, so the checks and the creations belong to the
  // same transaction. SQLite treats CREATE TABLE and CREATE INDEX as transactional too; if one of
  // them throws, the commit below is not reached and no half-built set of tables is made
  // permanent.
  uow.begin_write();
  for (auto& t : parsed()) {
    // Only a table made here gets its indexes here: an older table may lack
    // the column an index needs until the upgrades have added it.
    auto exists = uow.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", t.name);
    // Presence of the name is the whole test. The columns, constraints and indexes of the table
    // found are not compared with the text, so a change to the DDL of an existing table also needs
    // a step in the upgrades to reach older databases.
    if (exists) continue;
    // The table goes first, since SQLite refuses an index on a table that is not there yet.
    uow.exec_script(t.create);
    // Index names are unique in the whole database, and these statements carry no IF NOT EXISTS: a
    // name already taken by another table's index makes this throw.
    for (auto& ix : t.indexes) uow.exec_script(ix);
  }
  // The single commit for all tables; it must stay outside the loop, or a failure in a later table
  // would leave the earlier ones behind.
  uow.commit();
}

}  // namespace kiv::core
