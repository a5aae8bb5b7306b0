// Field lines of request heads and chunked trailers.
#include "http/field_line.hpp"

#include <array>
#include <cstdint>

#include "http/header.hpp"

namespace kodaru::http {

namespace {

// Per byte: 1 for a name byte (token), 2 for a byte a value may not hold (controls but tab, DEL),
// so each byte of a line costs one table load.
constexpr std::array<uint8_t, 256> makeByteClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (kTokenBytes[c]) t[c] = 1;
    if ((c < 0x20 && c != '\t') || c == 0x7F) t[c] = 2;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kByteClass = makeByteClasses();

}  // namespace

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
    if (kByteClass[static_cast<unsigned char>(c)] == 1) continue;
    if (c == ' ') {
      space = true;
    } else {
      bad = true;
    }
  }
  // A space is reported on its own: it is the one mistake clients commonly make ("Host :").
  if (bad) return FieldLineStatus::kMalformed;
  if (space) return FieldLineStatus::kInvalidName;
  std::string_view value = trimSpaceTab(line.substr(colon + 1));
  for (char c : value) {
    if (kByteClass[static_cast<unsigned char>(c)] == 2) return FieldLineStatus::kMalformed;
  }
  out.name = name;
  out.value = value;
  return FieldLineStatus::kOk;
}

}  // namespace kodaru::http
