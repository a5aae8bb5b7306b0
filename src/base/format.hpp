// Text formats shared by every layer: system error texts, durations, quoted strings.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kodaru {

// The lower-case standard message for an error number, e.g. "connection refused".
std::string systemErrorText(int sysErrno);

// A duration in compact form: 0s, 250ns, 1.5µs, 5ms, 640ms, 1s, 1.5s, 30s, 1m30s, 2h0m0s.
std::string formatDuration(std::chrono::nanoseconds d);

// A text in double quotes with quotes, backslashes and non-printable characters escaped
// (\a \b \f \n \r \t \v, \xHH for other control bytes and invalid UTF-8, \uHHHH / \UHHHHHHHH
// for non-printable characters).
std::string quote(std::string_view s);

}  // namespace kodaru
