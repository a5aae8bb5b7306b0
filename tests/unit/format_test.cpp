// Duration texts, quoting, system error texts and UTF-8 decoding.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/utf8.hpp"

namespace kodaru {
namespace {

using namespace std::chrono_literals;

// Below one second a single unit is used, so 640ms stays whole. From one second up the text runs
// from the largest non-zero unit down to seconds, keeping zeros in between: 2h gives "2h0m0s".
// Fractions lose their trailing zeros, as in 1500ms to "1.5s".
TEST(FormatDuration, CompactForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {5ms, "5ms"},          {640ms, "640ms"},       {1s, "1s"},
      {30s, "30s"},         {1500ms, "1.5s"},      {90s, "1m30s"},         {2h, "2h0m0s"},
      {250ns, "250ns"},     {1500ns, "1.5µs"},     {200ms, "200ms"},       {-5ms, "-5ms"},
      {1001ms, "1.001s"},   {3661s, "1h1m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
}

TEST(Quote, EscapesLikeStrconvQuote) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r", R"("\n\t\r")"},
      {std::string("\0\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"é", "\"é\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"12 34", R"("12 34")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(SystemErrorText, LowerCaseStandardMessages) {
  EXPECT_EQ(systemErrorText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(systemErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(systemErrorText(EPIPE), "broken pipe");
  EXPECT_EQ(systemErrorText(EMFILE), "too many open files");
  EXPECT_EQ(systemErrorText(EADDRINUSE), "address already in use");
}

// The outer error's text is the step, a colon and the cause's full text, and the errno stays
// readable through the wrapping. A default-constructed Error tests false, meaning no error.
TEST(ErrorWrap, StepColonCause) {
  Error cause = Error::system("connect", ECONNREFUSED);
  Error e = Error::wrap("dial tcp 127.0.0.1:1", cause);
  EXPECT_EQ(e.text(), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(e.sysErrno(), ECONNREFUSED);
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "connect: connection refused");
  EXPECT_FALSE(Error{});
}

// The second member of the result is the sequence's byte length, with 0 for rejection, so a real
// U+FFFD (length 3) stays distinguishable from bad input. For example, c0 af would be '/' (0x2f)
// spread over two bytes, and f4 90 80 80 works out to 0x110000.
TEST(DecodeUtf8, RejectsWhatRfc3629Forbids) {
  struct Case {
    std::string in;
    size_t len;
  } cases[] = {
      {"A", 1},
      {"\xc3\xa9", 2},
      {"\xef\xbf\xbd", 3},          // U+FFFD itself is fine
      {"\xf0\x9f\x98\x80", 4},
      {"\xc0\xaf", 0},              // overlong
      {"\xe0\x80\xaf", 0},          // overlong
      {"\xed\xa0\x80", 0},          // surrogate
      {"\xf4\x90\x80\x80", 0},      // above U+10FFFF
      {"\x80", 0},                  // lone continuation
      {"\xe2\x82", 0},              // cut off
  };
  for (const auto& c : cases) EXPECT_EQ(decodeUtf8(c.in).second, c.len);
}

}  // namespace
}  // namespace kodaru
