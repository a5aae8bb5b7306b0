// Lines on standard error.
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace kodaru {

// Both line writers assemble the complete line in one buffer before calling writeAll, which keeps
// writing the unwritten tail until nothing is left or a real error occurs.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void writeStderrLine(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  writeAll(STDERR_FILENO, buf);
}

void logDiagnostic(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string buf(prefix);
  buf.append(message);
  // A message that brings its own line feed gets no second one, which would show as a blank line.
  if (buf.empty() || buf.back() != '\n') buf.push_back('\n');
  writeAll(STDERR_FILENO, buf);
}

}  // namespace kodaru
