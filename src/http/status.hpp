// Standard reason phrases for HTTP status codes.
#pragma once

#include <string_view>

namespace kodaru::http {

// The registered reason phrase for a status code, or "" for a code without one.
std::string_view statusText(int code);

// Whether a response with this status may carry a body (not 1xx, 204 or 304).
inline bool statusAllowsBody(int code) {
  return !(code >= 100 && code <= 199) && code != 204 && code != 304;
}

}  // namespace kodaru::http
