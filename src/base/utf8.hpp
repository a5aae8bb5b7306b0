// UTF-8 decoding by RFC 3629: overlong forms, surrogates and values above U+10FFFF are invalid.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace kodaru {

// Decodes the sequence at the start of s. Returns the code point and its length in bytes,
// or length 0 when no valid sequence starts there (s empty included).
std::pair<char32_t, size_t> decodeUtf8(std::string_view s);

}  // namespace kodaru
