// Request targets, path escaping, status texts and HTTP dates.
#include <gtest/gtest.h>

#include "http/date.hpp"
#include "http/status.hpp"
#include "http/url.hpp"

namespace kodaru::http {
namespace {

// Splits each target into its parts, then escapes the path again. With isConnect, example.com:443
// becomes the host alone, while a target that begins with a slash is still parsed as a path.
TEST(ParseRequestTarget, Forms) {
  struct Case {
    const char* target;
    bool isConnect;
    const char* scheme;
    const char* host;
    const char* path;
    // Filled only when escaping the decoded path would not give the sent spelling back. /a%20b
    // decodes to "/a b", which escapes to /a%20b again, so this stays empty; /a%2Fb decodes to
    // /a/b, so the original must be kept.
    const char* rawPath;
    // Kept as sent, without decoding, which is why a%zz is accepted here but refused in a path.
    const char* rawQuery;
    // Tells "/a?" from "/a": both have an empty query, and only the first sets this.
    bool forceQuery;
    // The raw path if it is a valid encoding of the path, else the path escaped anew: raw UTF-8
    // bytes are not valid there and come out as %C3%A9.
    const char* escaped;
  } cases[] = {
      {"/", false, "", "", "/", "", "", false, "/"},
      {"/a/b?x=1&y", false, "", "", "/a/b", "", "x=1&y", false, "/a/b"},
      {"/a?", false, "", "", "/a", "", "", true, "/a"},
      {"/a%2Fb", false, "", "", "/a/b", "/a%2Fb", "", false, "/a%2Fb"},
      {"/%5Fkodaru/ping", false, "", "", "/_kodaru/ping", "/%5Fkodaru/ping", "", false,
       "/%5Fkodaru/ping"},
      {"/a%20b", false, "", "", "/a b", "", "", false, "/a%20b"},
      {"/a%2fb", false, "", "", "/a/b", "/a%2fb", "", false, "/a%2fb"},
      {"/caf%C3%A9", false, "", "", "/caf\xC3\xA9", "", "", false, "/caf%C3%A9"},
      {"/caf\xC3\xA9", false, "", "", "/caf\xC3\xA9", "/caf\xC3\xA9", "", false, "/caf%C3%A9"},
      {"/!$&'()*+,;=:@", false, "", "", "/!$&'()*+,;=:@", "", "", false, "/!$&'()*+,;=:@"},
      {"/a[b]", false, "", "", "/a[b]", "/a[b]", "", false, "/a[b]"},
      {"//double", false, "", "", "//double", "", "", false, "//double"},
      {"/q?a%zz", false, "", "", "/q", "", "a%zz", false, "/q"},
      {"*", false, "", "", "*", "", "", false, "*"},
      {"http://example.com/p?q", false, "http", "example.com", "/p", "", "q", false, "/p"},
      {"HTTP://user@example.com:8080", false, "http", "example.com:8080", "", "", "", false, ""},
      {"http://[::1]:80/x", false, "http", "[::1]:80", "/x", "", "", false, "/x"},
      {"example.com:443", true, "", "example.com:443", "", "", "", false, ""},
      {"/connect/path", true, "", "", "/connect/path", "", "", false, "/connect/path"},
  };
  for (const auto& c : cases) {
    auto r = parseRequestTarget(c.target, c.isConnect);
    // Asserted because the lines below read through r, which holds no value after an error. A
    // failure here leaves the later rows untried.
    ASSERT_TRUE(r) << c.target << ": " << r.error().text();
    EXPECT_EQ(r->scheme, c.scheme) << c.target;
    EXPECT_EQ(r->host, c.host) << c.target;
    EXPECT_EQ(r->path, c.path) << c.target;
    EXPECT_EQ(r->rawPath, c.rawPath) << c.target;
    EXPECT_EQ(r->rawQuery, c.rawQuery) << c.target;
    EXPECT_EQ(r->forceQuery, c.forceQuery) << c.target;
    EXPECT_EQ(r->escapedPath(), c.escaped) << c.target;
  }
}

TEST(ParseRequestTarget, Rejects) {
  struct Case {
    const char* target;
    bool isConnect;
    // Compared exactly. For a bad escape it quotes the percent sign and at most two characters
    // after it: "%zz", "%2" or a lone "%".
    const char* error;
  } cases[] = {
      {"", false, "empty url"},
      {"/a%zz", false, "invalid URL escape \"%zz\""},
      {"/a%2", false, "invalid URL escape \"%2\""},
      {"/a%", false, "invalid URL escape \"%\""},
      {"/a\x01", false, "invalid control character in URL"},
      {"/a\x7f", false, "invalid control character in URL"},
      {"example.com", false, "invalid URI for request"},
      {"1http://x/", false, "invalid URI for request"},
      {"mailto:someone", false, "invalid URI for request"},
      {"http://exa mple/", false, "invalid control character in URL"},
      {"http://ex\"ample/", false, "invalid URI for request"},
      {"a/b:443", true, "invalid URI for request"},
  };
  for (const auto& c : cases) {
    auto r = parseRequestTarget(c.target, c.isConnect);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().text(), c.error) << c.target;
  }
}

TEST(PathEscaping, EscapeAndValidate) {
  // The input is a decoded path, so its percent sign is plain data and becomes %25, while slashes
  // stay as separators.
  EXPECT_EQ(escapePath("/a b/c?d#e%f"), "/a%20b/c%3Fd%23e%25f");
  EXPECT_EQ(escapePath("/~-._!$&'()*+,;=:@"), "/~-._!$&'()*+,;=:@");
  // The length is given because the literal holds a NUL, which would otherwise end the string
  // after the slash.
  EXPECT_EQ(escapePath(std::string("/\0\xff", 3)), "/%00%FF");
  EXPECT_TRUE(validEncodedPath("/a%2Fb", "/a/b"));
  EXPECT_TRUE(validEncodedPath("/a%2fb", "/a/b"));
  EXPECT_FALSE(validEncodedPath("/a%2Fb", "/a%2Fb"));  // does not decode to the path
  EXPECT_FALSE(validEncodedPath("/a b", "/a b"));      // a blank must be escaped
  EXPECT_FALSE(validEncodedPath("/a?b", "/a?b"));
  EXPECT_FALSE(validEncodedPath("/a%zz", "/a%zz"));
  Url u;
  u.path = "/a/b";
  u.rawPath = "/a%2Fb";
  EXPECT_EQ(u.escapedPath(), "/a%2Fb");
  // Setting a new path must put the raw path from above out of use, or the old /a%2Fb would be
  // sent in its place.
  u.setPath("/x y");
  EXPECT_EQ(u.escapedPath(), "/x%20y");
  u.path = "/other";
  u.rawPath = "/a%2Fb";  // stale raw path: ignored
  EXPECT_EQ(u.escapedPath(), "/other");
}

TEST(StatusText, ReasonPhrases) {
  EXPECT_EQ(statusText(200), "OK");
  EXPECT_EQ(statusText(100), "Continue");
  EXPECT_EQ(statusText(101), "Switching Protocols");
  EXPECT_EQ(statusText(103), "Early Hints");
  EXPECT_EQ(statusText(404), "Not Found");
  EXPECT_EQ(statusText(417), "Expectation Failed");
  EXPECT_EQ(statusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(statusText(502), "Bad Gateway");
  EXPECT_EQ(statusText(505), "HTTP Version Not Supported");
  // A code with no known phrase gives an empty text.
  EXPECT_EQ(statusText(299), "");
  EXPECT_FALSE(statusAllowsBody(204));
  EXPECT_FALSE(statusAllowsBody(304));
  EXPECT_FALSE(statusAllowsBody(101));
  EXPECT_TRUE(statusAllowsBody(200));
}

TEST(HttpDate, Format) {
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  // 2000 is a leap year although 100 divides it, because 400 does too; a calendar without that
  // rule would give 1 March here.
  EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // The current time can't be predicted, so only the width is checked: three-letter names and
  // padded numbers make each date 29 characters long.
  EXPECT_EQ(currentHttpDate().size(), 29u);
}

}  // namespace
}  // namespace kodaru::http
