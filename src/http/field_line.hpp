// One header (or trailer) field line: "Name: value" without its line terminator.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kodaru::http {

// The token bytes of field names and methods (isTokenChar's set), as a table that the parsers
// read inline instead of calling out once per byte.
constexpr std::array<bool, 256> makeTokenBytes() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
inline constexpr std::array<bool, 256> kTokenBytes = makeTokenBytes();

enum class FieldLineStatus {
  kOk,
  kMalformed,    // no colon, empty name, folded line, forbidden byte in name or value
  kInvalidName,  // the name holds a space
};

struct FieldLine {
  std::string_view name;   // as sent; the caller canonicalises it
  std::string_view value;  // without leading and trailing spaces and tabs
};

FieldLineStatus parseFieldLine(std::string_view line, FieldLine& out);

// Spaces and tabs removed from both ends. Inline: writers call it once per field value.
inline std::string_view trimSpaceTab(std::string_view s) {
  // On two pointers, a byte tested as a bit of one mask: values are trimmed on every line of
  // every head, most with one blank before them and none after.
  constexpr uint64_t kBlanks = (uint64_t{1} << ' ') | (uint64_t{1} << '\t');
  auto blank = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 64 && ((kBlanks >> u) & 1);
  };
  const char* b = s.data();
  const char* e = b + s.size();
  while (b != e && blank(*b)) ++b;
  while (e != b && blank(e[-1])) --e;
  return std::string_view(b, static_cast<size_t>(e - b));
}

// The first and the last word of a run of n bytes, sizeof(Word) <= n <= 2 * sizeof(Word).
template <typename Word>
struct RunEnds {
  RunEnds(const char* p, size_t n) {
    std::memcpy(&first, p, sizeof(Word));
    std::memcpy(&last, p + n - sizeof(Word), sizeof(Word));
  }
  void store(char* p, size_t n) const {
    std::memcpy(p, &first, sizeof(Word));
    std::memcpy(p + n - sizeof(Word), &last, sizeof(Word));
  }
  bool operator==(const RunEnds& o) const { return ((first ^ o.first) | (last ^ o.last)) == 0; }
  Word first;
  Word last;
};

// Copies n bytes from src to dst (no overlap). A name or value is mostly under 16 bytes: such
// a run is copied as two words, or two halves of one, overlapping in the middle, without the
// call into memcpy and its dispatch on the length.
inline void copyShort(char* dst, const char* src, size_t n) {
  if (n > 16) {
    std::memcpy(dst, src, n);
  } else if (n >= 8) {
    RunEnds<uint64_t>(src, n).store(dst, n);
  } else if (n >= 4) {
    RunEnds<uint32_t>(src, n).store(dst, n);
  } else if (n > 0) {
    // One, two or three bytes: the first, the middle and the last (some of them the same).
    char first = src[0];
    char middle = src[n / 2];
    char last = src[n - 1];
    dst[0] = first;
    dst[n / 2] = middle;
    dst[n - 1] = last;
  }
}

// Whether the n bytes at a and at b are the same, in the way copyShort reads them.
inline bool sameShort(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return RunEnds<uint64_t>(a, n) == RunEnds<uint64_t>(b, n);
  if (n >= 4) return RunEnds<uint32_t>(a, n) == RunEnds<uint32_t>(b, n);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// True when all eight bytes are letters, digits or hyphens, the bytes of nearly every field
// name. No byte carries into the next in the sums, as every byte is below 0x80 by then.
inline bool lettersDigitsHyphens(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  if (x & kHigh) return false;
  uint64_t y = x | (0x20 * kOnes);
  uint64_t letter = (y + (0x80 - 'a') * kOnes) & ~(y + (0x80 - 'z' - 1) * kOnes);
  uint64_t digit = (x + (0x80 - '0') * kOnes) & ~(x + (0x80 - '9' - 1) * kOnes);
  uint64_t hyphen = ~((x ^ ('-' * kOnes)) + 0x7f * kOnes);
  return ((letter | digit | hyphen) & kHigh) == kHigh;
}

// A non-empty name of token bytes only: eight bytes at a time while they are letters, digits
// and hyphens, then byte by byte.
inline bool isTokenName(std::string_view name) {
  if (name.empty()) return false;
  const char* p = name.data();
  size_t n = name.size();
  while (n >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if (!lettersDigitsHyphens(x)) break;
    p += 8;
    n -= 8;
  }
  if (n > 0 && n < 8 && name.size() >= 8) {
    // Every word passed: the last word, overlapping bytes already looked at.
    uint64_t x;
    std::memcpy(&x, name.data() + name.size() - 8, 8);
    if (lettersDigitsHyphens(x)) return true;
  }
  for (; n > 0; ++p, --n) {
    if (!kTokenBytes[static_cast<unsigned char>(*p)]) return false;
  }
  return true;
}

}  // namespace kodaru::http
