// Text formats shared by every layer.
#include "base/format.hpp"

#include <cstdio>
#include <cstring>

#include "base/utf8.hpp"

namespace kodaru {

// Turns an errno into lower-case text that can follow "step: ". glibc returns null for a number it
// doesn't know, and the number itself is then shown, as in "errno 9999".
std::string systemErrorText(int sysErrno) {
  const char* desc = strerrordesc_np(sysErrno);
  if (!desc) return "errno " + std::to_string(sysErrno);
  std::string text(desc);
  // glibc capitalises its messages; ours are lower case ("connection refused").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    // Only a lone leading capital is lowered: "Broken pipe" becomes "broken pipe", while a message
    // that opens with an acronym keeps it.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

namespace {

// Writes v / 10^prec as a decimal with trailing zeros (and a bare point) removed.
std::string fraction(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  // Pads to at least prec + 1 digits so a whole part is left to split off: v = 5 with prec 3
  // becomes "0005", then "0" and "005", giving "0.005".
  if (static_cast<int>(digits.size()) <= prec) {
    digits.insert(0, static_cast<size_t>(prec) + 1 - digits.size(), '0');
  }
  std::string whole = digits.substr(0, digits.size() - static_cast<size_t>(prec));
  std::string frac = digits.substr(digits.size() - static_cast<size_t>(prec));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64_t would overflow, so 1 is added before the negation and again
  // after the cast to unsigned.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 3) + "µs";
  if (u < 1000000000) return sign + fraction(u, 6) + "ms";
  // The remainder keeps its fraction while minutes stay whole: 3661500000000 ns leaves 1500000000
  // here and 61 minutes, giving "1h1m1.5s". Zero seconds are still written, as in "1h30m0s".
  uint64_t secNs = u % 60000000000ULL;  // seconds part, in ns
  uint64_t totalMin = u / 60000000000ULL;
  std::string out = sign;
  if (totalMin >= 60) {
    out += std::to_string(totalMin / 60) + "h" + std::to_string(totalMin % 60) + "m";
  } else if (totalMin > 0) {
    out += std::to_string(totalMin) + "m";
  }
  return out + fraction(secNs, 9) + "s";
}

namespace {

// Go's notion of a printable character, close enough for diagnostics: letters, marks,
// numbers, punctuation, symbols and the ASCII space; not other spaces, controls, format
// characters, surrogates or unassigned planes.
bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c >= 0x80 && c <= 0xA0) return false;
  if (c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
      (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 ||
      c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) {
    return false;
  }
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  // Planes 15 and 16 hold only private use characters and noncharacters.
  if (c >= 0xF0000) return false;
  return true;
}

}  // namespace

// Walks the bytes once, copying printable characters and escaping the rest, so the result stays on
// one line whatever the input holds.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // The longest escape, "\U" with eight digits, takes 11 bytes with its terminator.
  char buf[16];
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", b);
            out += buf;
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    auto [cp, len] = decodeUtf8(s.substr(i));
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is escaped and
    // skipped, so decoding resumes at the very next one and no input is lost.
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
      ++i;
      continue;
    }
    if (isPrintable(cp)) {
      out.append(s.substr(i, len));
    } else if (cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace kodaru
