// The route prefix functions: normal form of a prefix, stripping it from request paths and
// the Unicode trim, each against the properties the front service relies on.
#include <string>

#include "fuzz_check.hpp"
#include "utils.hpp"

using kodaru::normalizeServiceRoutePrefix;
using kodaru::stripServiceRoutePrefix;
using kodaru::trimUnicodeSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kodaru::fuzz::Input in(data, size);
  size_t split = in.byte();
  std::string_view rawPrefix = in.take(split);
  std::string_view path = in.rest();

  std::string_view trimmed = trimUnicodeSpace(rawPrefix);
  FUZZ_CHECK(trimmed.data() >= rawPrefix.data() &&
             trimmed.data() + trimmed.size() <= rawPrefix.data() + rawPrefix.size());
  FUZZ_CHECK(trimUnicodeSpace(trimmed) == trimmed);

  std::string prefix = normalizeServiceRoutePrefix(rawPrefix);
  if (!prefix.empty()) {
    FUZZ_CHECK(prefix.size() >= 2 && prefix.front() == '/' && prefix.back() != '/');
  }
  // Not idempotent by design: trimming comes before the trailing "/" goes, so "/a /" keeps
  // the blank it ends in, which a second pass would trim.

  std::string out = stripServiceRoutePrefix(path, prefix);
  if (path == "*") {
    FUZZ_CHECK(out == "*");
    return 0;
  }
  std::string absolute =
      (path.empty() || path.front() != '/') ? "/" + std::string(path) : std::string(path);
  FUZZ_CHECK(!out.empty() && out.front() == '/');
  if (out != absolute) {
    // Only a whole leading segment run equal to the prefix is ever removed.
    FUZZ_CHECK(!prefix.empty());
    if (out == "/") {
      FUZZ_CHECK(absolute == prefix || absolute == prefix + "/");
    } else {
      FUZZ_CHECK(absolute == prefix + out);
    }
  } else if (!prefix.empty()) {
    FUZZ_CHECK(absolute != prefix && !absolute.starts_with(prefix + "/"));
  }
  return 0;
}
