// UTF-8 decoding.
#include "base/utf8.hpp"

namespace kodaru {

// The lead byte sets the length, its payload bits and the smallest value that length may carry;
// continuation bytes add six bits each, and a range check settles validity.
std::pair<char32_t, size_t> decodeUtf8(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    // E2 82 AC: 0x2 becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // E0 9F BF yields 0x7FF, below 0x800, so it is overlong; F4 90 80 80 yields 0x110000, too large.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

}  // namespace kodaru
