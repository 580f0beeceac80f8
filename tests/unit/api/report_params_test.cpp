/*
 * Checks how report requests turn query text into dates and limits, and the day arithmetic on ISO
 * dates. with_query builds the request that the parameter readers take together with a parameter
 * name. An absent parameter gives a fallback, while a present but bad one throws: ApiError for a
 * date, ValidationError for a limit.
 */
#include "api/schemas/reports.h"

#include <gtest/gtest.h>

#include <string>

#include "http/errors.h"

namespace kiv::api {
namespace {

// Goes through the real query parser, so "limit=" and a missing limit reach the readers as they
// would from a URL.
http::Request with_query(const std::string& raw) {
  http::Request r;
  r.query = http::parse_query(raw);
  return r;
}

TEST(ReportParams, OnlyRealCalendarDates) {
  struct Case {
    const char* text;
    bool ok;
  };
  // 2000 is a leap year and 1900 is not, as a century must divide by 400. The form is strict too:
  // ten characters, ASCII digits, no sign, no trailing blank.
  const Case cases[] = {{"2026-03-08", true},  {"2024-02-29", true},  {"2000-02-29", true},  {"2026-12-31", true},
                        {"2026-02-29", false}, {"1900-02-29", false}, {"2026-02-30", false}, {"2026-04-31", false},
                        {"2026-13-01", false}, {"2026-00-10", false}, {"2026-01-00", false}, {"0000-01-01", false},
                        {"2026-3-08", false},  {"2026/03/08", false}, {"2026-03-08 ", false}, {"٢٠٢٦-٠٣-٠٨", false},
                        {"+026-03-08", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_iso_date(c.text), c.ok);
  }
  EXPECT_EQ(date_param(with_query("day=2026-03-08"), "day"), "2026-03-08");
  EXPECT_EQ(date_param(with_query("other=1"), "day"), "");
  try {
    date_param(with_query("day=2026-02-30"), "day");
    FAIL() << "accepted a day that does not exist";
  } catch (const http::ApiError& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.detail, "تاريخ غير صالح");
  }
}

TEST(ReportParams, DaysAcrossMonthsAndYears) {
  struct Case {
    const char* from;
    int days;
    const char* want;
  };
  // Worked case: 29 days back from 8 March 2026 takes 8 days to reach 28 February, then 21 more to
  // 7 February.
  const Case cases[] = {{"2026-03-08", -6, "2026-03-02"}, {"2026-03-08", -29, "2026-02-07"},
                        {"2024-03-01", -1, "2024-02-29"}, {"2026-01-01", -1, "2025-12-31"},
                        {"2026-12-31", 1, "2027-01-01"},  {"2026-03-08", 0, "2026-03-08"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(add_days(c.from, c.days), c.want);
  }
}

// 200 is the default and 1000 the maximum; both ends, 1 and 1000, are accepted. An empty value is
// an error rather than the default, and "5x" is not read as 5.
TEST(ReportParams, LimitIsAtLeastOne) {
  EXPECT_EQ(limit_param(with_query(""), "limit", 200, 1000), 200);
  EXPECT_EQ(limit_param(with_query("limit=1"), "limit", 200, 1000), 1);
  EXPECT_EQ(limit_param(with_query("limit=1000"), "limit", 200, 1000), 1000);
  for (const char* bad : {"limit=0", "limit=-5", "limit=1001", "limit=", "limit=ten", "limit=5x"}) {
    SCOPED_TRACE(bad);
    try {
      limit_param(with_query(bad), "limit", 200, 1000);
      FAIL() << "accepted";
    } catch (const http::ValidationError& e) {
      // Stops the test on a wrong count, because errors[0] is read next.
      ASSERT_EQ(e.errors.size(), 1u);
      EXPECT_EQ(e.errors[0].loc, (std::vector<http::LocPart>{std::string("query"), std::string("limit")}));
    }
  }
}

}  // namespace
}  // namespace kiv::api
