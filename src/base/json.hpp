// A minimal JSON writer for the host channel's records: compact output (no white space) and a
// fixed string escaping that keeps the text valid UTF-8 and safe to embed in HTML.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kodaru {

// Appends s as a JSON string in double quotes. Control bytes, '"', '\\', '<', '>', '&', U+2028
// and U+2029 are escaped; every byte at which no valid UTF-8 sequence starts becomes \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// Appends an integer in plain decimal digits.
void appendJsonInt(std::string& out, int64_t v);
void appendJsonUint(std::string& out, uint64_t v);

}  // namespace kodaru
