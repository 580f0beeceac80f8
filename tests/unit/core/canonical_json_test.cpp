/*
 * Pins the exact text of canonical JSON and of the two number formatters. canonical sorts keys at
 * every level, puts a blank after each comma and colon, and writes non-ASCII characters raw, in
 * the form of Python's json.dumps. The comparisons are byte for byte, so a change in spacing, key
 * order, escapes or digits fails here.
 */
#include "core/canonical_json.h"

#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kiv::core {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(CanonicalJsonTest, Table) {
  struct Case {
    const char* name;
    json value;
    std::string expected;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so integers must be written without
  // passing through one. The largest uint64 likewise needs an unsigned path. For the keys, é is
  // U+00E9 and ب is U+0628, hence their order after the ASCII letters.
  const Case cases[] = {
      {"null", nullptr, "null"},
      {"booleans", json::array({true, false}), "[true, false]"},
      {"integers", json::array({0, -42, 9007199254740993LL}), "[0, -42, 9007199254740993]"},
      {"unsigned beyond int64", json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"reals keep a decimal", json::array({12.5, 100.0, 0.0, -2.5}), "[12.5, 100.0, 0.0, -2.5]"},
      {"empty containers", json::array({json::object(), json::array()}), "[{}, []]"},
      {"separators and nesting", json::parse(R"({"b":{"y":[1,{"q":null}],"x":true},"a":"v"})"),
       R"({"a": "v", "b": {"x": true, "y": [1, {"q": null}]}})"},
      {"keys by code point: upper before lower, ASCII before Arabic",
       json::parse(R"({"ب":1,"b":2,"B":3,"é":4,"a":5,"aa":6})"),
       "{\"B\": 3, \"a\": 5, \"aa\": 6, \"b\": 2, \"é\": 4, \"ب\": 1}"},
      {"non-ASCII written raw", json("حضور ✓ 😀"), "\"حضور ✓ 😀\""},
      {"short escapes", json("\"\\\b\f\n\r\t"), R"("\"\\\b\f\n\r\t")"},
      {"other control characters lowercase \\u00xx", json(std::string("\x01\x1f\x0b", 3)), R"("\u0001\u001f\u000b")"},
      {"DEL and slash are not escaped", json("\x7f/"), "\"\x7f/\""},
      {"escaped keys", json::object({{"a\nb", 1}}), R"({"a\nb": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical(c.value), c.expected);
  }
}

TEST(CanonicalJsonTest, MatchesPythonSortedDump) {
  // json.dumps(v, sort_keys=True, ensure_ascii=False) of the same value.
  json v = json::parse(R"({"b":1,"a":[1,2.5,null,true,false],"é":"x\u001f\"\\\b\f\n\r\t","ب":{"z":1,"B":2}})");
  EXPECT_EQ(canonical(v),
            "{\"a\": [1, 2.5, null, true, false], \"b\": 1, \"é\": \"x\\u001f\\\"\\\\\\b\\f\\n\\r\\t\", "
            "\"ب\": {\"B\": 2, \"z\": 1}}");
}

// A plain json object already keeps its keys sorted, so only ordered_json can show that canonical
// sorts by itself. The nested "m" object has its keys swapped too, which catches sorting at the
// top level only.
TEST(CanonicalJsonTest, InsertionOrderDoesNotMatter) {
  ordered_json forward, backward;
  forward["a"] = 1;
  forward["m"] = ordered_json::object({{"y", 2}, {"x", 1}});
  forward["z"] = 3;
  backward["z"] = 3;
  backward["m"] = ordered_json::object({{"x", 1}, {"y", 2}});
  backward["a"] = 1;
  EXPECT_EQ(canonical(forward), canonical(backward));
  EXPECT_EQ(canonical(forward), R"({"a": 1, "m": {"x": 1, "y": 2}, "z": 3})");
  // Compares across the two JSON types: the same value held in a plain json must give the same
  // text.
  EXPECT_EQ(canonical(forward), canonical(json::parse(forward.dump())));
}

TEST(CanonicalJsonTest, FormatRealIsShortestRoundTripWithADecimal) {
  struct Case {
    double value;
    const char* expected;  // Python's repr of the same double
  };
  // The form changes with the size of the number: 1e15 is written out in full with ".0", while
  // 1e16 takes an exponent. At the small end 0.0001 stays plain and 0.00001 becomes 1e-05, with at
  // least two exponent digits. Negative zero keeps its sign.
  const Case cases[] = {
      {12.5, "12.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1.0 / 3, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5, "-2.5"},
      {12345.678, "12345.678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string text = format_real(c.value);
    EXPECT_EQ(text, c.expected);
    // The text must parse back to the very same double. This cannot catch a lost sign on -0.0,
    // which compares equal to 0.0; the text comparison above does.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value);  // stod refuses subnormals
  }
}

// Only a true tie goes to the even digit: 12.25 gives 12.2 and 26.75 gives 26.8. 0.15 is stored
// just below the half, so it gives 0.1. Multiplying by ten first would round it to exactly 1.5 and
// yield 0.2. The input is already a percentage, and no sign is appended.
TEST(CanonicalJsonTest, FormatPercentRoundsHalfToEvenOnTheBinaryValue) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {12.25, "12.2"},  // exactly representable: half to even
      {0.25, "0.2"},   {0.15, "0.1"},  // 0.1499999…
      {12.35, "12.3"},  // 12.3499999…
      {0.05, "0.1"},    // 0.0500000…03
      {26.75, "26.8"}, {99.95, "100.0"}, {100.0, "100.0"}, {0.0, "0.0"}, {66.666666, "66.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(format_percent(c.value), c.expected);
  }
}

}  // namespace
}  // namespace kiv::core
