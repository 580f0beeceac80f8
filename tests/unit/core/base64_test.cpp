// The base64 codec's vector paths against its scalar path: every length up to
// a few blocks of each path, large random inputs, every byte value at places
// that each path reads, a bad character at every position, and the padding
// rules, at each level this CPU runs.
#include "core/base64.h"
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kiv::core::base64 {
namespace {

constexpr Level kVectorLevels[] = {Level::avx2, Level::avx512vbmi};
constexpr Alphabet kAlphabets[] = {Alphabet::standard, Alphabet::url};

const char* name(Level l) { return l == Level::avx2 ? "avx2" : l == Level::avx512vbmi ? "avx512vbmi" : "scalar"; }

// Runs fn at the given level and puts the widest level back afterwards.
template <class F>
bool at_level(Level l, F&& fn) {
  const bool reachable = use_level(l) == l;
  if (reachable) fn();
  use_level(Level::avx512vbmi);
  return reachable;
}

std::string encoded(const std::string& bytes, Alphabet a, bool pad) {
  std::string out(encoded_size(bytes.size(), pad), '\0');
  encode(bytes.data(), bytes.size(), out.data(), a, pad);
  return out;
}

// Through the string functions that delegate to the codec.
std::optional<std::string> decoded(std::string_view text, Alphabet a) {
  return a == Alphabet::standard ? base64_decode(text) : base64url_decode(text);
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

bool in_alphabet(unsigned char c, Alphabet a) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return a == Alphabet::standard ? (c == '+' || c == '/') : (c == '-' || c == '_');
}

TEST(Base64Codec, VectorPathsMatchTheScalarOne) {
  std::mt19937 rng(16);
  std::vector<std::string> inputs;
  for (std::size_t n = 0; n <= 200; ++n) inputs.push_back(random_bytes(rng, n));
  for (std::size_t n : {4096u, 65537u, 100000u, 1u << 20}) inputs.push_back(random_bytes(rng, n));

  struct Expected {
    std::string padded, bare;
  };
  std::vector<Expected> expected[2];
  ASSERT_TRUE(at_level(Level::scalar, [&] {
    for (int a = 0; a < 2; ++a)
      for (const auto& in : inputs) expected[a].push_back({encoded(in, kAlphabets[a], true), encoded(in, kAlphabets[a], false)});
  }));

  for (Level l : kVectorLevels) {
    SCOPED_TRACE(name(l));
    const bool ran = at_level(l, [&] {
      for (int a = 0; a < 2; ++a)
        for (std::size_t k = 0; k < inputs.size(); ++k) {
          SCOPED_TRACE(inputs[k].size());
          EXPECT_EQ(encoded(inputs[k], kAlphabets[a], true), expected[a][k].padded);
          EXPECT_EQ(encoded(inputs[k], kAlphabets[a], false), expected[a][k].bare);
          EXPECT_EQ(decoded(expected[a][k].padded, kAlphabets[a]), inputs[k]);
          EXPECT_EQ(decoded(expected[a][k].bare, kAlphabets[a]), inputs[k]);
        }
    });
    if (!ran) std::printf("level %s is not run by this CPU\n", name(l));
  }
}

TEST(Base64Codec, EveryByteValueIsJudgedAlikeByEveryPath) {
  // A text of 200 letters read by a 64-character block, a 32-character block
  // and the scalar groups; each byte value in turn at places in each of them.
  const std::size_t places[] = {0, 13, 31, 63, 64, 95, 96, 127, 128, 159, 160, 191, 192, 199};
  std::mt19937 rng(4);
  for (Alphabet a : kAlphabets) {
    const std::string base = encoded(random_bytes(rng, 150), a, false);
    ASSERT_EQ(base.size(), 200u);
    auto texts = [&](auto&& fn) {
      for (std::size_t pos : places)
        for (int c = 0; c < 256; ++c) {
          std::string text = base;
          text[pos] = static_cast<char>(c);
          // '=' in the last place is padding.
          fn(text, in_alphabet(static_cast<unsigned char>(c), a) || (c == '=' && pos == base.size() - 1));
        }
    };
    std::vector<std::optional<std::string>> scalar;
    at_level(Level::scalar, [&] {
      texts([&](const std::string& text, bool letter) {
        scalar.push_back(decoded(text, a));
        ASSERT_EQ(scalar.back().has_value(), letter);
        ASSERT_EQ(letters_or_padding(text, a), letter || text.find('=') != std::string::npos);
      });
    });
    for (Level l : kVectorLevels) {
      SCOPED_TRACE(name(l));
      at_level(l, [&] {
        std::size_t k = 0;
        texts([&](const std::string& text, bool letter) {
          ASSERT_EQ(decoded(text, a), scalar[k++]) << text;
          ASSERT_EQ(letters_or_padding(text, a), letter || text.find('=') != std::string::npos) << text;
        });
      });
    }
  }
}

TEST(Base64Codec, BadCharacterAnywhereIsRefusedByEveryPath) {
  std::mt19937 rng(9);
  for (Alphabet a : kAlphabets) {
    const std::string base = encoded(random_bytes(rng, 600), a, true);  // 800 characters
    const std::string bad = a == Alphabet::standard ? std::string(" \n=\0\x80\xff-_@[`{:.", 14)
                                                    : std::string(" \n=\0\x80\xff+/@[`{:.", 14);
    for (Level l : {Level::scalar, Level::avx2, Level::avx512vbmi}) {
      SCOPED_TRACE(name(l));
      at_level(l, [&] {
        for (std::size_t pos = 0; pos < base.size(); ++pos)
          for (char c : bad) {
            std::string text = base;
            text[pos] = c;
            if (c != '=' || pos != text.size() - 1) {  // there it is padding
              ASSERT_FALSE(decoded(text, a).has_value()) << int(c) << " at " << pos;
            }
            // A piece of whole groups refuses it too.
            std::string out(text.size() / 4 * 3, '\0');
            ASSERT_FALSE(decode_groups(text, out.data(), a)) << int(c) << " at " << pos;
          }
      });
    }
  }
}

TEST(Base64Codec, PaddingAndLengthRules) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // A block of 64 letters in front puts each case behind a vector block too.
  const std::string block(64, 'A');
  const std::string zeros(48, '\0');
  const Case cases[] = {
      {"", ""},         {"Zg==", "f"},     {"Zg", "f"},          {"Zm8=", "fo"},       {"Zm8", "fo"},
      {"Zm9v", "foo"},  {"Z", std::nullopt}, {"Zg=", std::nullopt}, {"Zg===", std::nullopt}, {"Zm9vY", std::nullopt},
      {"=Zg=", std::nullopt}, {"Zg==Zg==", std::nullopt}, {"Zm=v", std::nullopt}, {"====", std::nullopt},
      {"Zm9v=", std::nullopt}, {"Zm8==", std::nullopt},
  };
  for (Level l : {Level::scalar, Level::avx2, Level::avx512vbmi}) {
    SCOPED_TRACE(name(l));
    at_level(l, [&] {
      for (const auto& c : cases)
        for (Alphabet a : kAlphabets) {
          SCOPED_TRACE(c.text);
          EXPECT_EQ(decoded(c.text, a), c.bytes);
          EXPECT_EQ(decoded(block + c.text, a), c.bytes ? std::optional(zeros + *c.bytes) : std::nullopt);
        }
      std::string out(48, '\0');
      EXPECT_FALSE(decode_groups(block.substr(0, 62) + "==", out.data(), Alphabet::standard));
      EXPECT_FALSE(decode_groups(block.substr(0, 63), out.data(), Alphabet::standard));
    });
  }
}

}  // namespace
}  // namespace kiv::core::base64
