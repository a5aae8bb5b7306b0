// HTTP dates. Formatting by hand keeps the result independent of the process's locale.
#include "http/date.hpp"

#include <cstdio>

namespace kodaru::http {

std::string formatHttpDate(time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  ::gmtime_r(&t, &tm);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

namespace {

// "Date: <IMF-fixdate>\r\n" for the current second, per thread, so the workers never contend
// for it.
std::string_view cachedDateLine() {
  thread_local time_t cachedSecond = -1;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    cached = "Date: " + formatHttpDate(now) + "\r\n";
    cachedSecond = now;
  }
  return cached;
}

}  // namespace

std::string_view currentHttpDate() {
  std::string_view line = cachedDateLine();
  return line.substr(6, line.size() - 8);
}

std::string_view currentHttpDateLine() {
  return cachedDateLine();
}

}  // namespace kodaru::http
