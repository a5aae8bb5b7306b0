// The service route prefix: switch, normalisation, resolution from the environment, stripping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "utils.hpp"

namespace kodaru {
namespace {

// Sets or clears both variables for one case and restores the environment afterwards.
class PrefixEnv {
 public:
  // An empty optional removes the variable, while an empty string sets it to nothing; the table
  // tells the two apart.
  PrefixEnv(std::optional<std::string> strip, std::optional<std::string> prefix) {
    set("KODARU_SERVICE_ROUTE_PREFIX_STRIP", strip);
    set("KODARU_SERVICE_ROUTE_PREFIX", prefix);
  }
  // Runs at the end of the scope, also after a failed check, so no value set for one case reaches
  // the next.
  ~PrefixEnv() {
    ::unsetenv("KODARU_SERVICE_ROUTE_PREFIX_STRIP");
    ::unsetenv("KODARU_SERVICE_ROUTE_PREFIX");
  }

 private:
  // The final 1 makes setenv replace an existing value. setenv copies the text, so v need not
  // outlive the call.
  static void set(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
};

// The first rows vary the switch with the prefix fixed: after trimming, 1 and true in the listed
// spellings turn it on, while 01, t and yes do not. The later rows keep the switch on and vary the
// prefix. For example " /api// " is trimmed to "/api//", loses its trailing slashes and gives
// "/api". "/api /" gives "/api " because the space shows up only after the trimming, and "//api"
// keeps both leading slashes.
TEST(RoutePrefix, ResolutionTable) {
  using Opt = std::optional<std::string>;
  const Opt kUnset;
  struct Case {
    Opt strip;
    Opt prefix;
    std::string want;
  } cases[] = {
      {kUnset, "/api", ""},
      {"0", "/api", ""},
      {"false", "/api", ""},
      {"yes", "/api", ""},
      {"on", "/api", ""},
      {"01", "/api", ""},
      {"t", "/api", ""},
      {"1.0", "/api", ""},
      {"", "/api", ""},
      {"1", "/api", "/api"},
      {"true", "/api", "/api"},
      {"True", "/api", "/api"},
      {"TRUE", "/api", "/api"},
      {" true ", "/api", "/api"},
      {"\ttrue\r\n", "/api", "/api"},
      {"\tTRUE\n", "/api", "/api"},
      {"\xc2\xa0"
       "1\xe3\x80\x80",
       "/api", "/api"},  // no-break space, ideographic space
      {"1", kUnset, ""},
      {"1", "", ""},
      {"1", "/", ""},
      {"1", "///", ""},
      {"1", "   ", ""},
      {"1", "api/", "/api"},
      {"1", " /api// ", "/api"},
      {"1", "/api /", "/api "},
      {"1", "//api", "//api"},
      {"1", "/a/b/", "/a/b"},
      {"1",
       "\xc2\xa0"
       "api",
       "/api"},
      {"1", "a b", "/a b"},
      {"1", "\xe2\x80\xa8/api\xc2\x85", "/api"},  // U+2028 before, U+0085 after
      {"1", "/api\xe2\x80", "/api\xe2\x80"},      // a cut-off sequence is not white space
      {"1", "\xff /api", "/\xff /api"},
      {"1", "/my%20app", "/my%20app"},
  };
  for (const auto& c : cases) {
    // The guard lives until the end of the loop body, so the variables are in place while the
    // prefix is resolved.
    PrefixEnv env(c.strip, c.prefix);
    EXPECT_EQ(resolveServiceRoutePrefix(), c.want)
        << "strip=" << c.strip.value_or("<unset>") << " prefix=" << c.prefix.value_or("<unset>");
  }
}

// The prefix counts only when the path ends there or a slash follows: "/api/users" gives "/users",
// "/apix" stays. A path without a leading slash is treated as if it had one, so "api/users" also
// gives "/users". An empty remainder becomes "/", "*" passes unchanged, and further slashes are
// kept, as in "/api//users" to "//users".
TEST(RoutePrefix, StrippingTable) {
  struct Case {
    std::string path;
    std::string prefix;
    std::string want;
  } cases[] = {
      {"*", "/api", "*"},
      {"*", "", "*"},
      {"", "/api", "/"},
      {"", "", "/"},
      {"users", "", "/users"},
      {"/users", "", "/users"},
      {"/", "/api", "/"},
      {"/api", "/api", "/"},
      {"/api/", "/api", "/"},
      {"/api/users", "/api", "/users"},
      {"/api/users/", "/api", "/users/"},
      {"/api//users", "/api", "//users"},
      {"/api//", "/api", "//"},
      {"api/users", "/api", "/users"},
      {"api", "/api", "/"},
      {"/apix", "/api", "/apix"},
      {"/apix/users", "/api", "/apix/users"},
      {"/API/users", "/api", "/API/users"},
      {"/shop/api/users", "/api", "/shop/api/users"},
      {"//api/x", "/api", "//api/x"},
      {"/*", "/api", "/*"},
      {"/a/b/c", "/a/b", "/c"},
      {"/a/bc", "/a/b", "/a/bc"},
      {"/a", "/a/b", "/a"},
      {"/api/api/x", "/api", "/api/x"},         // removed once, at the start only
      {"/my app/x", "/my%20app", "/my app/x"},  // no percent-decoding
      {"/my app/x", "/my app", "/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripServiceRoutePrefix(c.path, c.prefix), c.want)
        << "path=" << c.path << " prefix=" << c.prefix;
  }
}

TEST(RoutePrefix, SwitchOffLeavesPrefixUnread) {
  // With stripping off even a prefix that would normalise to something resolves to none.
  PrefixEnv env("off", "/api");
  EXPECT_FALSE(serviceRoutePrefixStripEnabled());
  // Normalising takes its argument and accepts this prefix, so the empty result below comes from
  // the switch alone.
  EXPECT_EQ(normalizeServiceRoutePrefix("/api"), "/api");
  EXPECT_EQ(resolveServiceRoutePrefix(), "");
}

// Trimming works on whole UTF-8 characters. U+0085 and U+00A0 are encoded as c2 85 and c2 a0, so a
// lone 85 or a0 byte is no space and has to stay; a trim byte by byte could cut it off.
TEST(TrimUnicodeSpace, BothEndsOnlyAndStopsAtOtherCharacters) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xe1\x9a\x80x\xe2\x80\x8a", "x"},  // U+1680, U+200A
      {"\xe2\x80\xafx\xe2\x81\x9f", "x"},  // U+202F, U+205F
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // U+200B is not White_Space
      {"a b", "a b"},
      {" \xc3\xa9 ", "\xc3\xa9"},
      {"\x85x", "\x85x"},  // a lone continuation byte, not U+0085
      {"x\xa0", "x\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kodaru
