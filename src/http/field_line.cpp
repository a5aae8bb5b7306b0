// Field lines of request heads and chunked trailers.
#include "http/field_line.hpp"

#include "http/header.hpp"

namespace kodaru::http {

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

FieldLineStatus parseFieldLine(std::string_view line, FieldLine& out) {
  // A leading blank would be an obsolete line folding; it is refused rather than joined.
  if (line.empty() || line.front() == ' ' || line.front() == '\t') {
    return FieldLineStatus::kMalformed;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return FieldLineStatus::kMalformed;
  std::string_view name = line.substr(0, colon);
  bool space = false;
  bool bad = false;
  for (char c : name) {
    if (c == ' ') {
      space = true;
    } else if (!isTokenChar(static_cast<unsigned char>(c))) {
      bad = true;
    }
  }
  // A space is reported on its own: it is the one mistake clients commonly make ("Host :").
  if (bad) return FieldLineStatus::kMalformed;
  if (space) return FieldLineStatus::kInvalidName;
  std::string_view value = trimSpaceTab(line.substr(colon + 1));
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return FieldLineStatus::kMalformed;
  }
  out.name = name;
  out.value = value;
  return FieldLineStatus::kOk;
}

}  // namespace kodaru::http
