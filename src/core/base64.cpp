#include "core/base64.h"

#include <immintrin.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace kiv::core::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each character, kBad for those outside the alphabet.
constexpr unsigned char kBad = 0x80;
using Values = std::array<unsigned char, 256>;
constexpr Values values_of(const char* letters) {
  Values v{};
  for (auto& x : v) x = kBad;
  for (int k = 0; k < 64; ++k) v[static_cast<unsigned char>(letters[k])] = static_cast<unsigned char>(k);
  return v;
}
constexpr Values kStandardValues = values_of(kStandard);
constexpr Values kUrlValues = values_of(kUrl);

const char* letters(Alphabet a) { return a == Alphabet::standard ? kStandard : kUrl; }
const Values& values(Alphabet a) { return a == Alphabet::standard ? kStandardValues : kUrlValues; }

// ---------------------------------------------------------------- scalar

void encode_scalar(const unsigned char* src, std::size_t n, char* dst, const char* abc, bool pad) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, dst += 4) {
    const unsigned v = (unsigned(src[i]) << 16) | (unsigned(src[i + 1]) << 8) | src[i + 2];
    dst[0] = abc[v >> 18];
    dst[1] = abc[(v >> 12) & 63];
    dst[2] = abc[(v >> 6) & 63];
    dst[3] = abc[v & 63];
  }
  const std::size_t rest = n - i;
  if (rest == 0) return;
  const unsigned v = (unsigned(src[i]) << 16) | (rest == 2 ? unsigned(src[i + 1]) << 8 : 0u);
  dst[0] = abc[v >> 18];
  dst[1] = abc[(v >> 12) & 63];
  if (rest == 2) dst[2] = abc[(v >> 6) & 63];
  if (pad) {
    if (rest == 1) dst[2] = '=';
    dst[3] = '=';
  }
}

// Groups of four characters into three bytes each; false on a character
// outside the alphabet.
bool decode_groups_scalar(const unsigned char* src, std::size_t groups, unsigned char* dst, const Values& val) {
  unsigned bad = 0;
  for (std::size_t g = 0; g < groups; ++g, src += 4, dst += 3) {
    const unsigned a = val[src[0]], b = val[src[1]], c = val[src[2]], d = val[src[3]];
    bad |= a | b | c | d;
    const unsigned v = (a << 18) | (b << 12) | (c << 6) | d;
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
    dst[2] = static_cast<unsigned char>(v);
  }
  return (bad & kBad) == 0;
}

// ---------------------------------------------------------------- AVX2
//
// Encoding: each 128-bit lane takes 12 bytes; a shuffle puts bytes
// (1, 0, 2, 1) of every three into a 32-bit word, two multiplies move the four
// 6-bit fields into bytes of their own, and a 16-entry table adds the offset
// from a field's value to its letter (one offset per range of the alphabet).
//
// Decoding: the high and the low nibble of each character index two tables
// whose AND is zero only for letters of the alphabet; the high nibble (and
// the one letter that shares its nibble with another range) picks the offset
// back to the 6-bit value; two multiply-adds pack four values into three bytes.

struct Avx2Tables {
  std::int8_t encode_offsets[16];
  std::int8_t lo_classes[16], hi_classes[16], decode_offsets[16];
  char special;  // the letter whose offset sits at (high nibble | 8)
};

constexpr Avx2Tables kAvx2Standard = {
    {65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0},
    {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A},
    {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10},
    {0, 0, 19, 4, -65, -65, -71, -71, 0, 0, 16, 0, 0, 0, 0, 0},
    '/',
};
// '-' is the only letter with high nibble 2, and '_' ends the 'P'..'Z' row,
// so rows 5 and 7 get classes of their own.
constexpr Avx2Tables kAvx2Url = {
    {65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 0, 0},
    {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x3B, 0x3B, 0x3A, 0x3B, 0x33},
    {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x20, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10},
    {0, 0, 17, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, -32, 0, 0},
    '_',
};

__attribute__((target("avx2"))) inline __m256i both_lanes(const std::int8_t (&t)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

// Whole blocks of 24 bytes while 28 can be read; returns the bytes consumed.
__attribute__((target("avx2"))) std::size_t encode_avx2(const unsigned char* src, std::size_t n, char* dst,
                                                         const Avx2Tables& t) {
  const __m256i shuffle = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                           1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = both_lanes(t.encode_offsets);
  std::size_t done = 0;
  for (; n - done >= 28; done += 24, dst += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done + 12));
    const __m256i in = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), shuffle);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i fields = _mm256_or_si256(ac, bd);
    // 0..25 -> 0, 26..51 -> 1, 52..63 -> 2..13: the row of the offset table.
    __m256i row = _mm256_subs_epu8(fields, _mm256_set1_epi8(51));
    row = _mm256_sub_epi8(row, _mm256_cmpgt_epi8(fields, _mm256_set1_epi8(25)));
    const __m256i text = _mm256_add_epi8(fields, _mm256_shuffle_epi8(offsets, row));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), text);
  }
  return done;
}

// Whole blocks of 32 characters; returns the characters consumed and raises
// bad when one of them is outside the alphabet.
__attribute__((target("avx2"))) std::size_t decode_avx2(const unsigned char* src, std::size_t chars,
                                                         unsigned char* dst, const Avx2Tables& t, bool& bad) {
  const __m256i lo_classes = both_lanes(t.lo_classes);
  const __m256i hi_classes = both_lanes(t.hi_classes);
  const __m256i offsets = both_lanes(t.decode_offsets);
  const __m256i special = _mm256_set1_epi8(t.special);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  __m256i wrong = _mm256_setzero_si256();
  std::size_t done = 0;
  for (; chars - done >= 32; done += 32, dst += 24) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + done));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i lo = _mm256_and_si256(in, nibble);
    wrong = _mm256_or_si256(
        wrong, _mm256_and_si256(_mm256_shuffle_epi8(lo_classes, lo), _mm256_shuffle_epi8(hi_classes, hi)));
    const __m256i row = _mm256_or_si256(hi, _mm256_and_si256(_mm256_cmpeq_epi8(in, special), _mm256_set1_epi8(8)));
    const __m256i fields = _mm256_add_epi8(in, _mm256_shuffle_epi8(offsets, row));
    const __m256i pairs = _mm256_maddubs_epi16(fields, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), join);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_extracti128_si256(bytes, 1));
  }
  if (!_mm256_testz_si256(wrong, wrong)) bad = true;
  return done;
}

// Whole blocks of 32 characters; false when one of them is neither a letter
// nor '='. Returns the characters looked at.
__attribute__((target("avx2"))) std::size_t letters_avx2(const unsigned char* src, std::size_t chars,
                                                          const Avx2Tables& t, bool& bad) {
  const __m256i lo_classes = both_lanes(t.lo_classes);
  const __m256i hi_classes = both_lanes(t.hi_classes);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i pad = _mm256_set1_epi8('=');
  __m256i wrong = _mm256_setzero_si256();
  std::size_t done = 0;
  for (; chars - done >= 32; done += 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + done));
    const __m256i classes = _mm256_and_si256(_mm256_shuffle_epi8(lo_classes, _mm256_and_si256(in, nibble)),
                                             _mm256_shuffle_epi8(hi_classes, _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble)));
    wrong = _mm256_or_si256(wrong, _mm256_andnot_si256(_mm256_cmpeq_epi8(in, pad), classes));
  }
  if (!_mm256_testz_si256(wrong, wrong)) bad = true;
  return done;
}

// ---------------------------------------------------------------- AVX-512 VBMI
//
// One byte permutation spreads 48 bytes into the (1, 0, 2, 1) words, one
// multishift cuts out the 6-bit fields and one more permutation looks their
// letters up in the 64-letter alphabet. Decoding looks each character up in a
// 128-entry table (kBad outside the alphabet, and every byte above 0x7f is
// refused by its own high bit), then packs as the AVX2 path does.

constexpr std::array<std::uint32_t, 16> kSpread = [] {
  std::array<std::uint32_t, 16> s{};
  for (std::uint32_t k = 0; k < 16; ++k) s[k] = (3 * k + 1) | (3 * k) << 8 | (3 * k + 2) << 16 | (3 * k + 1) << 24;
  return s;
}();

struct Avx512Tables {
  std::uint8_t pack[64];
  std::uint8_t values[128];
};

constexpr Avx512Tables avx512_tables(const Values& v) {
  Avx512Tables t{};
  for (int k = 0; k < 16; ++k)
    for (int j = 0; j < 3; ++j) t.pack[3 * k + j] = static_cast<std::uint8_t>(4 * k + 2 - j);
  for (int c = 0; c < 128; ++c) t.values[c] = v[static_cast<std::size_t>(c)];
  return t;
}
constexpr Avx512Tables kAvx512Standard = avx512_tables(kStandardValues);
constexpr Avx512Tables kAvx512Url = avx512_tables(kUrlValues);

constexpr __mmask64 k48 = (std::uint64_t{1} << 48) - 1;
constexpr __mmask64 kAll = ~__mmask64{0};

// The zero-masking forms with every lane kept: the plain ones start from an
// "undefined" register that GCC 12 warns about.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline __m512i permute(__m512i index, __m512i table) {
  return _mm512_maskz_permutexvar_epi8(kAll, index, table);
}
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline __m512i multishift(__m512i shifts, __m512i data) {
  return _mm512_maskz_multishift_epi64_epi8(kAll, shifts, data);
}

// Whole blocks of 48 bytes (read exactly); returns the bytes consumed.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t encode_avx512(const unsigned char* src,
                                                                                   std::size_t n, char* dst,
                                                                                   const char* abc) {
  const __m512i spread = _mm512_loadu_si512(kSpread.data());
  const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040a);
  const __m512i alphabet = _mm512_loadu_si512(abc);
  std::size_t done = 0;
  for (; n - done >= 48; done += 48, dst += 64) {
    const __m512i in = permute(spread, _mm512_maskz_loadu_epi8(k48, src + done));
    const __m512i fields = multishift(shifts, in);
    _mm512_storeu_si512(dst, permute(fields, alphabet));
  }
  return done;
}

// Whole blocks of 64 characters; as decode_avx2.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t decode_avx512(const unsigned char* src,
                                                                                   std::size_t chars,
                                                                                   unsigned char* dst,
                                                                                   const Avx512Tables& t,
                                                                                   bool& bad) {
  const __m512i values_lo = _mm512_loadu_si512(t.values);
  const __m512i values_hi = _mm512_loadu_si512(t.values + 64);
  const __m512i pack = _mm512_loadu_si512(t.pack);
  __m512i wrong = _mm512_setzero_si512();
  std::size_t done = 0;
  for (; chars - done >= 64; done += 64, dst += 48) {
    const __m512i in = _mm512_loadu_si512(src + done);
    const __m512i fields = _mm512_permutex2var_epi8(values_lo, in, values_hi);
    wrong = _mm512_ternarylogic_epi32(wrong, in, fields, 0xfe);  // wrong | in | fields
    const __m512i pairs = _mm512_maddubs_epi16(fields, _mm512_set1_epi32(0x01400140));
    const __m512i words = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
    _mm512_mask_storeu_epi8(dst, k48, permute(pack, words));
  }
  if (_mm512_movepi8_mask(wrong) != 0) bad = true;
  return done;
}

// Whole blocks of 64 characters; as letters_avx2.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t letters_avx512(const unsigned char* src,
                                                                                    std::size_t chars,
                                                                                    const Avx512Tables& t,
                                                                                    bool& bad) {
  const __m512i values_lo = _mm512_loadu_si512(t.values);
  const __m512i values_hi = _mm512_loadu_si512(t.values + 64);
  const __m512i pad = _mm512_set1_epi8('=');
  __mmask64 wrong = 0;
  std::size_t done = 0;
  for (; chars - done >= 64; done += 64) {
    const __m512i in = _mm512_loadu_si512(src + done);
    const __m512i fields = _mm512_permutex2var_epi8(values_lo, in, values_hi);
    wrong |= _mm512_movepi8_mask(_mm512_or_si512(in, fields)) & ~_mm512_cmpeq_epi8_mask(in, pad);
  }
  if (wrong != 0) bad = true;
  return done;
}

// ---------------------------------------------------------------- dispatch

Level best_level() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi"))
    return Level::avx512vbmi;
  if (__builtin_cpu_supports("avx2")) return Level::avx2;
  return Level::scalar;
}

std::atomic<Level>& current() {
  static std::atomic<Level> level{best_level()};
  return level;
}

}  // namespace

Level level() { return current().load(std::memory_order_relaxed); }

Level use_level(Level wanted) {
  static const Level best = best_level();
  const Level chosen = wanted < best ? wanted : best;
  current().store(chosen, std::memory_order_relaxed);
  return chosen;
}

void encode(const void* bytes, std::size_t n, char* out, Alphabet alphabet, bool pad) {
  const auto* src = static_cast<const unsigned char*>(bytes);
  std::size_t done = 0;
  const Level lv = level();
  if (lv >= Level::avx512vbmi) done += encode_avx512(src, n, out, letters(alphabet));
  if (lv >= Level::avx2)
    done += encode_avx2(src + done, n - done, out + done / 3 * 4,
                        alphabet == Alphabet::standard ? kAvx2Standard : kAvx2Url);
  encode_scalar(src + done, n - done, out + done / 3 * 4, letters(alphabet), pad);
}

bool decode_groups(std::string_view text, void* out, Alphabet alphabet) {
  if (text.size() % 4 != 0) return false;
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  auto* dst = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  bool bad = false;
  const Level lv = level();
  const bool standard = alphabet == Alphabet::standard;
  if (lv >= Level::avx512vbmi)
    done += decode_avx512(src, text.size(), dst, standard ? kAvx512Standard : kAvx512Url, bad);
  if (lv >= Level::avx2)
    done += decode_avx2(src + done, text.size() - done, dst + done / 4 * 3, standard ? kAvx2Standard : kAvx2Url,
                        bad);
  return !bad && decode_groups_scalar(src + done, (text.size() - done) / 4, dst + done / 4 * 3, values(alphabet));
}

bool letters_or_padding(std::string_view text, Alphabet alphabet) {
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t done = 0;
  bool bad = false;
  const Level lv = level();
  const bool standard = alphabet == Alphabet::standard;
  if (lv >= Level::avx512vbmi) done += letters_avx512(src, text.size(), standard ? kAvx512Standard : kAvx512Url, bad);
  if (lv >= Level::avx2) done += letters_avx2(src + done, text.size() - done, standard ? kAvx2Standard : kAvx2Url, bad);
  const Values& val = values(alphabet);
  for (; done < text.size(); ++done) bad |= (val[src[done]] & kBad) != 0 && src[done] != '=';
  return !bad;
}

std::size_t decoded_size(std::string_view text) {
  // Padding, when present, must complete the last group of four exactly.
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  const std::size_t padding = text.size() - end;
  if (padding > 0 && (padding > 2 || text.size() % 4 != 0)) return npos;
  const std::size_t tail = end % 4;  // 0, 2 or 3 characters: 0, 1 or 2 bytes
  if (tail == 1) return npos;
  return end / 4 * 3 + (tail == 0 ? 0 : tail - 1);
}

bool decode(std::string_view text, void* out, Alphabet alphabet) {
  const std::size_t size = decoded_size(text);
  if (size == npos) return false;
  const std::size_t whole = size / 3;
  const std::size_t tail = size % 3;  // bytes of a last group of 2 or 3 characters
  auto* dst = static_cast<unsigned char*>(out);
  if (!decode_groups(text.substr(0, whole * 4), dst, alphabet)) return false;
  if (tail == 0) return true;
  const Values& val = values(alphabet);
  const auto* src = reinterpret_cast<const unsigned char*>(text.data()) + whole * 4;
  const unsigned a = val[src[0]], b = val[src[1]], c = tail == 2 ? val[src[2]] : 0;
  if (((a | b | c) & kBad) != 0) return false;
  const unsigned v = (a << 18) | (b << 12) | (c << 6);
  dst[whole * 3] = static_cast<unsigned char>(v >> 16);
  if (tail == 2) dst[whole * 3 + 1] = static_cast<unsigned char>(v >> 8);
  return true;
}

}  // namespace kiv::core::base64
