// Lines on standard error. Each line goes out in one write, so lines from concurrent tasks
// never interleave.
#pragma once

#include <string_view>

namespace kodaru {

// The launcher's own lines: written as given, with a line feed appended.
void writeStderrLine(std::string_view line);

// Diagnostic lines of the HTTP facilities: led by the local "YYYY/MM/DD HH:MM:SS ".
void logDiagnostic(std::string_view message);

// Writes all of data to a descriptor, going on after partial writes and EINTR.
// Returns false on any other failure.
bool writeAll(int fd, std::string_view data);

}  // namespace kodaru
