// One header (or trailer) field line: "Name: value" without its line terminator.
#pragma once

#include <array>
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

// Spaces and tabs removed from both ends.
std::string_view trimSpaceTab(std::string_view s);

}  // namespace kodaru::http
