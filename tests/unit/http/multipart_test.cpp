/*
 * Feeds hand-built form bodies to parse_multipart and checks the parts it returns or the ApiError
 * it throws. The helper part writes one section framed by the boundary in kType, and a test joins
 * sections and adds the closing "--XyZ--" itself, which lets it leave that out or damage it.
 * Failures carry status 400 with one of three details: the content type is unusable, the body is
 * malformed, or there are too many parts.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include "http/errors.h"

namespace kiv::http {
namespace {

// The boundary must stay the same as the "XyZ" written out in part and in the bodies below.
const std::string kType = "multipart/form-data; boundary=XyZ";

// The CRLF after the data belongs to the delimiter that follows, so it must not show up in the
// parsed value. Nothing closes the body here; the caller appends either another part or the
// closing delimiter.
std::string part(const std::string& disposition, const std::string& data, const std::string& type = {}) {
  std::string s = "--XyZ\r\nContent-Disposition: " + disposition + "\r\n";
  if (!type.empty()) s += "Content-Type: " + type + "\r\n";
  s += "\r\n" + data + "\r\n";
  return s;
}

TEST(HttpMultipart, ReadsFieldsAndFiles) {
  // Two near misses for a delimiter: "--XyZ" in the middle of a line, and "--XyZZ" at the start of
  // a line but with one letter too many. Both have to come back as data.
  const char raw[] = "\x00\x01\r\n\xff--XyZ-not-a-delimiter\r\n--XyZZ";
  // The explicit length keeps the leading zero byte, at which a plain C string would end; the -1
  // drops the literal's own terminator.
  const std::string binary(raw, sizeof raw - 1);
  std::string body = part("form-data; name=\"replace\"", "true") +
                     part("form-data; name=\"file\"; filename=\"roster.xlsx\"", binary,
                          "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet") +
                     "--XyZ--\r\n";
  auto parts = parse_multipart(kType, body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "replace");
  EXPECT_FALSE(parts[0].filename.has_value());
  EXPECT_EQ(parts[0].data, "true");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "roster.xlsx");
  EXPECT_EQ(parts[1].content_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(parts[1].data, binary);
  // The result points into parts, so it is valid only as long as that vector is left unchanged.
  EXPECT_EQ(find_part(parts, "file"), &parts[1]);
  EXPECT_EQ(find_part(parts, "none"), nullptr);
}

TEST(HttpMultipart, BoundaryAndFramingEdgeCases) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;  // name, data
  };
  // Accepted bodies. A lone closing delimiter is a valid form with no parts, unlike an empty body,
  // which is refused further down. Data may hold CRLF, dashes and even "--Xy", since nothing short
  // of the full delimiter ends a part.
  const std::vector<Case> cases = {
      {"quoted boundary", "multipart/form-data; boundary=\"a b:c\"",
       "--a b:c\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--a b:c--", {{"x", "1"}}},
      {"type and parameter names in any case", "Multipart/Form-Data; BOUNDARY=XyZ",
       part("form-data; name=\"x\"", "1") + "--XyZ--", {{"x", "1"}}},
      {"preamble and epilogue ignored", kType,
       "preamble text\r\n" + part("form-data; name=\"x\"", "1") + "--XyZ--\r\nepilogue", {{"x", "1"}}},
      {"padding after a delimiter", kType,
       "--XyZ  \r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--XyZ--", {{"x", "1"}}},
      {"empty value", kType, part("form-data; name=\"x\"", "") + "--XyZ--", {{"x", ""}}},
      {"data holding CRLF and dashes", kType, part("form-data; name=\"x\"", "a\r\n--\r\n--Xy") + "--XyZ--",
       {{"x", "a\r\n--\r\n--Xy"}}},
      {"no parts at all", kType, "--XyZ--", {}},
      {"semicolon inside a quoted name", kType, part("form-data; name=\"a;b\"", "1") + "--XyZ--", {{"a;b", "1"}}},
      {"escaped quote in a name", kType, part(R"(form-data; name="a\"b")", "1") + "--XyZ--", {{"a\"b", "1"}}},
      {"unquoted name", kType, part("form-data; name=x", "1") + "--XyZ--", {{"x", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = parse_multipart(c.content_type, c.body);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : parts) got.emplace_back(p.name, p.data);
    // Comparing whole lists also catches extra, lost or reordered parts.
    EXPECT_EQ(got, c.fields);
  }
}

TEST(HttpMultipart, FileNames) {
  struct Case {
    const char* name;
    std::string disposition;
    std::optional<std::string> filename;
  };
  // An empty file name and a missing one must stay distinct: the first is a file input left blank,
  // the second an ordinary field. In the filename* case %D9%83 is the UTF-8 form of one Arabic
  // letter. The path case sends doubled backslashes, which unescape to single ones; the folder
  // part is not stripped.
  const std::vector<Case> cases = {
      {"plain", "form-data; name=\"f\"; filename=\"a.csv\"", "a.csv"},
      {"empty file name (no file chosen)", "form-data; name=\"f\"; filename=\"\"", ""},
      {"arabic as raw UTF-8", "form-data; name=\"f\"; filename=\"كشف.xlsx\"", "كشف.xlsx"},
      {"RFC 5987 form wins", "form-data; name=\"f\"; filename=\"x.csv\"; filename*=UTF-8''%D9%83.csv", "ك.csv"},
      {"path kept as sent", "form-data; name=\"f\"; filename=\"C:\\\\dir\\\\a.csv\"", "C:\\dir\\a.csv"},
      {"no file name", "form-data; name=\"f\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = parse_multipart(kType, part(c.disposition, "data") + "--XyZ--");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].filename, c.filename);
  }
}

TEST(HttpMultipart, MalformedBodiesAre400WithADetail) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string_view detail;
  };
  // The content type is judged first: with "multipart/mixed" even a well-formed "--XyZ--" gets
  // kNotMultipartDetail. Once the type and boundary are good, any fault in the framing or part
  // headers gives kBadMultipartDetail.
  const std::vector<Case> cases = {
      {"not multipart", "application/json", "{}", kNotMultipartDetail},
      {"no content type", "", "", kNotMultipartDetail},
      {"no boundary", "multipart/form-data", "--x--", kNotMultipartDetail},
      {"empty boundary", "multipart/form-data; boundary=", "----", kNotMultipartDetail},
      {"other multipart", "multipart/mixed; boundary=XyZ", "--XyZ--", kNotMultipartDetail},
      {"no delimiter", kType, "just text", kBadMultipartDetail},
      {"empty body", kType, "", kBadMultipartDetail},
      {"truncated inside a part", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nhalf a fi",
       kBadMultipartDetail},
      {"truncated inside headers", kType, "--XyZ\r\nContent-Disposition: form-da", kBadMultipartDetail},
      {"missing closing delimiter", kType, part("form-data; name=\"x\"", "1"), kBadMultipartDetail},
      {"no name", kType, part("form-data; filename=\"a\"", "1") + "--XyZ--", kBadMultipartDetail},
      {"not form-data", kType, part("attachment; name=\"x\"", "1") + "--XyZ--", kBadMultipartDetail},
      {"no disposition", kType, "--XyZ\r\nContent-Type: text/plain\r\n\r\n1\r\n--XyZ--", kBadMultipartDetail},
      {"header line without colon", kType, "--XyZ\r\ngarbage\r\n\r\n1\r\n--XyZ--", kBadMultipartDetail},
      {"junk after the delimiter", kType, "--XyZjunk\r\n", kBadMultipartDetail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_multipart(c.content_type, c.body);
      // Reached when nothing was thrown; it records the failure and lets the remaining cases run.
      ADD_FAILURE() << "accepted";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.detail, c.detail);
    }
  }
}

TEST(HttpMultipart, TooManyPartsAreRefused) {
  std::string body;
  // The <= makes kMaxFormParts + 1 parts, one over the limit. They share one name, so it is parts
  // that are counted, not distinct names, and the body is otherwise well formed.
  for (std::size_t i = 0; i <= kMaxFormParts; ++i) body += part("form-data; name=\"x\"", "1");
  body += "--XyZ--";
  try {
    parse_multipart(kType, body);
    ADD_FAILURE() << "accepted";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.detail, kTooManyPartsDetail);
  }
}

TEST(HttpMultipart, ReadsTheRequestsOwnContentType) {
  Request req;
  // Added in lower case, so the overload taking a Request has to find it whatever its case.
  req.headers.add("content-type", kType);
  req.body = part("form-data; name=\"x\"", "v") + "--XyZ--";
  auto parts = parse_multipart(req);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data, "v");
}

}  // namespace
}  // namespace kiv::http
