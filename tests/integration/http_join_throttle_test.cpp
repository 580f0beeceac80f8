// The join-code page against guessing: wrong codes slow their address down,
// right ones never count.
#include <gtest/gtest.h>

#include <string>

#include "support/lecture_server.h"

namespace kiv {
namespace {

constexpr int kFreeWrongCodes = 40;  // the address throttle's free attempts

// A six-digit code that is not `code`.
std::string other_code(const std::string& code) {
  std::string wrong = code;
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  return wrong;
}

TEST(JoinCodeThrottle, WrongCodesSlowTheAddressAndRightOnesNeverCount) {
  test::LectureServer s;
  auto view = s.start();
  const std::string code = view["join_code"];
  const std::string wrong = other_code(code);
  auto join = [&](const std::string& typed) { return test::http_request(s.port(), "GET", "/j?code=" + typed); };

  // However often the right code is typed, it is answered at once and adds
  // nothing to the count.
  for (int i = 0; i < 2 * kFreeWrongCodes; ++i) ASSERT_EQ(join(code).status, 303) << i;
  for (int i = 0; i < kFreeWrongCodes; ++i) ASSERT_EQ(join(wrong).status, 200) << i;

  // Past the free attempts the address waits, whatever it sends.
  for (const std::string& typed : {wrong, code}) {
    SCOPED_TRACE(typed == code ? "right code" : "wrong code");
    auto held = join(typed);
    EXPECT_EQ(held.status, 429);
    EXPECT_EQ(held.header("Retry-After"), "3");
    EXPECT_NE(held.text().find("أعد المحاولة بعد 3 ثانية"), std::string::npos);
    EXPECT_EQ(held.header("Cache-Control"), "no-store, must-revalidate");
  }
  // Once the wait is over the right code goes through, and the wrong ones
  // keep their count: the next one doubles the wait.
  s.advance_throttle_clock(3);
  EXPECT_EQ(join(code).status, 303);
  EXPECT_EQ(join(wrong).status, 200);
  EXPECT_EQ(join(wrong).header("Retry-After"), "5");
}

}  // namespace
}  // namespace kiv
