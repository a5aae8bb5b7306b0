// The JSON writer of the host channel: whatever the bytes, the output is one valid JSON
// string in valid UTF-8 with nothing that HTML or JavaScript would read as markup or a line
// end, and valid UTF-8 input comes back unchanged when the string is decoded.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/json.hpp"
#include "fuzz_check.hpp"

namespace {

// RFC 3629, written independently of the writer's decoder: the length of the valid sequence
// at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  size_t n;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one JSON string token (RFC 8259) that must span all of s; false when it does not.
bool decodeJsonString(std::string_view s, std::string& out) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (++i + 1 >= s.size()) return false;
    switch (s[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (i + 4 >= s.size() - 1) return false;
        unsigned cp = 0;
        for (int k = 1; k <= 4; ++k) {
          char h = s[i + k];
          cp <<= 4;
          if (h >= '0' && h <= '9')
            cp |= h - '0';
          else if (h >= 'a' && h <= 'f')
            cp |= h - 'a' + 10;
          else if (h >= 'A' && h <= 'F')
            cp |= h - 'A' + 10;
          else
            return false;
        }
        // The writer never needs surrogate pairs: it escapes only BMP characters.
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        appendUtf8(out, cp);
        i += 4;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = "prefix:";
  kodaru::appendJsonString(out, in);
  FUZZ_CHECK(out.starts_with("prefix:"));  // appends, never replaces
  std::string_view json = std::string_view(out).substr(7);

  FUZZ_CHECK(validUtf8(json));
  FUZZ_CHECK(json.find_first_of("<>&") == std::string_view::npos);
  FUZZ_CHECK(json.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(json.find("\xE2\x80\xA9") == std::string_view::npos);
  std::string decoded;
  FUZZ_CHECK(decodeJsonString(json, decoded));
  FUZZ_CHECK(validUtf8(decoded));
  if (validUtf8(in)) FUZZ_CHECK(decoded == in);

  if (size >= 8) {
    int64_t v;
    std::memcpy(&v, data, sizeof v);
    std::string n;
    kodaru::appendJsonInt(n, v);
    FUZZ_CHECK(std::strtoll(n.c_str(), nullptr, 10) == v);
    std::string u;
    kodaru::appendJsonUint(u, static_cast<uint64_t>(v));
    FUZZ_CHECK(std::strtoull(u.c_str(), nullptr, 10) == static_cast<uint64_t>(v));
  }
  return 0;
}
