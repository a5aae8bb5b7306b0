// One header (or trailer) field line: "Name: value" without its line terminator.
#pragma once

#include <string_view>

namespace kodaru::http {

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
