// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT") for the Date response field.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace kodaru::http {

// IMF-fixdate of a Unix time.
std::string formatHttpDate(time_t t);

// The current time as an IMF-fixdate. The text is formatted once per second and per thread;
// the view stays valid until the next call on the same thread.
std::string_view currentHttpDate();
// The same as a whole field line, "Date: <IMF-fixdate>\r\n", under the same terms.
std::string_view currentHttpDateLine();

}  // namespace kodaru::http
