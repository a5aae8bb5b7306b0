// Test helper: the bounds that only guard a test against a hang, stretched for slow builds.
#pragma once

#include <chrono>
#include <cstdlib>

namespace kodaru::testing {

// KODARU_TEST_TIME_SCALE (a factor of at least 1) is set by the sanitizer targets of the
// Makefile: under TSan every program of the suite runs several times slower, and a loaded
// machine slows it further. Only bounds whose expiry means "it hung" are scaled; a duration
// whose passing the test asserts or waits out on purpose stays as written.
inline double timeScale() {
  static const double scale = [] {
    const char* text = std::getenv("KODARU_TEST_TIME_SCALE");
    double value = text ? std::strtod(text, nullptr) : 1.0;
    return value >= 1.0 ? value : 1.0;
  }();
  return scale;
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound);
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(ms.count()) * timeScale()));
}

}  // namespace kodaru::testing
