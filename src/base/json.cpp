// The JSON writer.
#include "base/json.hpp"

#include <charconv>
#include <initializer_list>

#include "base/utf8.hpp"

namespace kodaru {

namespace {

// How each ASCII byte is written; an empty entry means unchanged. '<', '>' and '&' are escaped
// so that a frame can be pasted into an HTML page without harm.
struct AsciiEscapes {
  char text[128][7] = {};
  constexpr AsciiEscapes() {
    constexpr char kHex[] = "0123456789abcdef";
    for (int b = 0; b < 0x20; ++b) set(b, {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]});
    for (int b : {'<', '>', '&'}) set(b, {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]});
    set('"', {'\\', '"'});
    set('\\', {'\\', '\\'});
    set('\b', {'\\', 'b'});
    set('\t', {'\\', 't'});
    set('\n', {'\\', 'n'});
    set('\f', {'\\', 'f'});
    set('\r', {'\\', 'r'});
  }
  constexpr void set(int b, std::initializer_list<char> chars) {
    int i = 0;
    for (char c : chars) text[b][i++] = c;
    text[b][i] = '\0';
  }
};
constexpr AsciiEscapes kEscapes;

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const char* escape = kEscapes.text[b];
      if (escape[0]) {
        out += escape;
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    auto [cp, len] = decodeUtf8(s.substr(i));
    if (len == 0) {
      // One replacement per bad byte; decoding resumes at the next byte.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // JavaScript treats these two as line ends inside string literals.
    if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void appendJsonInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendJsonUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace kodaru
