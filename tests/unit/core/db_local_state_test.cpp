/*
 * Runs a table of cases through stored_instance_id, each on a TestDb of its own, with or without
 * tables and with at most one inserted row. A missing table, a missing row and an empty value must
 * give nullopt; they may neither throw nor come back as an empty string.
 */
#include "services/local_state.h"

#include <gtest/gtest.h>

#include "core/db.h"
#include "support/test_db.h"

using kiv::test::TestDb;

namespace {

TEST(DbLocalState, TheStoredIdentityIsReadAndAnyFailureCountsAsNone) {
  struct Case {
    const char* name;
    bool tables;
    const char* sql;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"no table yet", false, "", std::nullopt},
      {"no row", true, "", std::nullopt},
      {"another key only", true, "INSERT INTO local_state VALUES ('other', 'x')", std::nullopt},
      {"an empty value", true, "INSERT INTO local_state VALUES ('instance_id', '')", std::nullopt},
      {"a stored identity", true,
       "INSERT INTO local_state VALUES ('instance_id', '0123456789abcdef0123456789abcdef')",
       "0123456789abcdef0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t(c.tables);
    // A case with an empty statement leaves the database just as TestDb built it.
    if (*c.sql) kiv::test::raw_sql(t.file(), c.sql);
    EXPECT_EQ(kiv::services::stored_instance_id(t.db()), c.expected);
  }
}

}  // namespace
