// Header rules of the forwarder: hop-by-hop removal, the upgrade type, the preparation of the
// outgoing copy, the request rewrite and the request head that goes on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "forwarding.hpp"
#include "http/field_rules.hpp"
#include "http/host_header.hpp"
#include "http/request_writer.hpp"
#include "http/reverse_proxy.hpp"
#include "http/upgrade.hpp"

namespace kodaru::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Names go in through add, so the set holds them in its own spelling and order: "X-" with 70
// letters b is expected back as "X-B" with 69 more. Values of a repeated name gather under one
// field.
Header makeHeader(const Fields& fields) {
  Header h;
  for (const auto& [k, v] : fields) h.add(k, v);
  return h;
}

// Gives one pair per value, so a single equality check covers spelling, field order and value
// order. A field that is present with an empty value list leaves no pair here.
Fields flatten(const Header& h) {
  Fields out;
  for (const auto& f : h) {
    for (const auto& v : f.values) out.emplace_back(f.name, v);
  }
  return out;
}

// Tokens match in any letter case, so a listed X-q removes x-Q. A name with a space is not
// recased: listed "x y" removes that spelling and "X Y" stays. In the long-name case both listed
// names and the b name that stays are 72 bytes long, and the second listed name differs from the
// one that stays only in its last byte, so neither length nor a prefix may decide a match.
TEST(RemoveHopByHop, NamedAndStandardFieldsGo) {
  struct Case {
    const char* what;
    Fields in;
    // Written in name order, as the set is walked, not in the order of the input: B, A, A goes in
    // and A, A, B comes out, with the two A values still 1 and then 0.
    Fields want;
  } cases[] = {
      {"the nine standard fields",
       {{"Connection", "keep-alive"},
        {"Proxy-Connection", "x"},
        {"Keep-Alive", "5"},
        {"Proxy-Authenticate", "x"},
        {"Proxy-Authorization", "x"},
        {"Te", "trailers"},
        {"Trailer", "X"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "ws"},
        {"Accept", "*/*"}},
       {{"Accept", "*/*"}}},
      {"fields named in Connection, any case, blanks and empty names skipped",
       {{"Connection", "keep-alive, X-Trace"},
        {"Connection", " x-other\t,,"},
        {"X-Trace", "1"},
        {"X-Other", "2"},
        {"X-Kept", "3"}},
       {{"X-Kept", "3"}}},
      {"more names listed than fit the fixed list, each one removed",
       {{"Connection", "N1, n2, N3, n4, N5"},
        {"Connection", "n6,N7 ,n8, N9,n10"},
        {"N1", "x"}, {"N2", "x"}, {"N3", "x"}, {"N4", "x"}, {"N5", "x"},
        {"N6", "x"}, {"N7", "x"}, {"N8", "x"}, {"N9", "x"}, {"N10", "x"}, {"N11", "kept"}},
       {{"N11", "kept"}}},
      {"names as long as hop-by-hop ones stay",
       {{"Tf", "1"}, {"Upgradf", "2"}, {"Connectiom", "3"}, {"Keep-Alivf", "4"}},
       {{"Connectiom", "3"}, {"Keep-Alivf", "4"}, {"Tf", "1"}, {"Upgradf", "2"}}},
      {"ordinary fields stay in order, values intact",
       {{"B", "2"}, {"A", "1"}, {"A", "0"}},
       {{"A", "1"}, {"A", "0"}, {"B", "2"}}},
      {"a listed name that is not a token matches only as spelt",
       {{"Connection", "x y, X-q"}, {"x y", "1"}, {"X Y", "2"}, {"x-Q", "3"}},
       {{"X Y", "2"}}},
      {"nothing to drop", {{"Accept", "*/*"}, {"Date", "d"}}, {{"Accept", "*/*"}, {"Date", "d"}}},
      {"listed names longer than 63 bytes, told apart by more than their length",
       {{"Connection", "x-" + std::string(70, 'a') + ", X-" + std::string(69, 'b') + "c"},
        {"X-" + std::string(70, 'a'), "1"},
        {"X-" + std::string(70, 'b'), "2"},
        {"X-" + std::string(64, 'c'), "3"}},
       {{"X-B" + std::string(69, 'b'), "2"}, {"X-C" + std::string(63, 'c'), "3"}}},
  };
  for (const auto& c : cases) {
    Header h = makeHeader(c.in);
    removeHopByHopFields(h);
    EXPECT_EQ(flatten(h), c.want) << c.what;
  }
}

TEST(RemoveHopByHop, ManyFieldsEachDecided) {
  // More fields than the fixed marks hold, with drops on both sides of that size, or past it
  // only.
  struct Case {
    const char* what;
    // With A the names take indexes 0 to 79 and Connection comes after them at 80. With F and a
    // Connection field, that field sits at index 0 and the names at 1 to 80.
    char first;              // the first letter of the 80 names, which sort around Connection
    const char* connection;  // nullptr: no Connection field
    // Indexes of the names that connection lists, kept in step with it by hand: "f003, F070" goes
    // with {3, 70}.
    std::vector<int> listed;
  } cases[] = {
      {"drops on both sides", 'F', "f003, F070", {3, 70}},
      {"drops past the marks only", 'F', nullptr, {}},
      {"Connection and a listed field past the marks only", 'A', "a075", {75}},
  };
  for (const auto& c : cases) {
    Fields in;
    if (c.connection) in.emplace_back("Connection", c.connection);
    // Filled in loop order and compared without sorting. That works because the numbers are padded
    // to three digits: F009 sorts before F010, while an unpadded F9 would sort after F10.
    Fields want;
    for (int i = 0; i < 80; ++i) {
      // One letter, three digits and the terminating null take 5 of the 8 bytes.
      char name[8];
      std::snprintf(name, sizeof name, "%c%03d", c.first, i);
      in.emplace_back(name, std::to_string(i));
      bool listed = std::find(c.listed.begin(), c.listed.end(), i) != c.listed.end();
      if (!listed) want.emplace_back(name, std::to_string(i));
    }
    // Sorts after the A and F names, so it is the last field of the set. It is not added to the
    // expected list, and in the case without Connection it is the only field that has to go.
    in.emplace_back("Upgrade", "ws");
    Header h = makeHeader(in);
    removeHopByHopFields(h);
    EXPECT_EQ(flatten(h), want) << c.what;
  }
}

// The type counts only when Connection lists upgrade as a whole token, in any letter case, so
// "upgraded" does not qualify. Of several Upgrade values the first is returned: h2c, then x, gives
// h2c. Without the token or without an Upgrade field the result is empty.
TEST(UpgradeType, NeedsConnectionToken) {
  struct Case {
    Fields in;
    const char* want;
  } cases[] = {
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, "websocket"},
      {{{"Connection", "keep-alive, UPGRADE"}, {"Upgrade", "h2c"}, {"Upgrade", "x"}}, "h2c"},
      {{{"Upgrade", "websocket"}}, ""},
      {{{"Connection", "upgraded"}, {"Upgrade", "websocket"}}, ""},
      {{{"Connection", "upgrade"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(upgradeType(makeHeader(c.in)), c.want);
  // Space (0x20) and tilde (0x7e) are the two ends of the printable range. The next two checks
  // take a tab from below it and a two-byte UTF-8 letter from above it.
  EXPECT_TRUE(isPrintableAscii("web socket~"));
  EXPECT_FALSE(isPrintableAscii("web\tsocket"));
  EXPECT_FALSE(isPrintableAscii("caf\xc3\xa9"));
}

TEST(PrepareOutgoingHeader, Rules) {
  struct Case {
    const char* what;
    // Must split into host and port for the client to be added to X-Forwarded-For. "pipe" has no
    // port, so that field is not created, and the call still succeeds.
    const char* remoteAddr;
    Fields in;
    Fields want;
    // The upgrade type the call returns, empty when there is none. It has to be known before the
    // hop-by-hop fields are removed, as Connection and Upgrade are among them; one value of each
    // is then set again, so "other" is lost.
    const char* upgrade;
  } cases[] = {
      {"no User-Agent gets an empty one; client added to X-Forwarded-For",
       "127.0.0.1:5555",
       {},
       {{"User-Agent", ""}, {"X-Forwarded-For", "127.0.0.1"}},
       ""},
      {"prior X-Forwarded-For lines joined",
       "127.0.0.1:5555",
       {{"X-Forwarded-For", "10.0.0.1"},
        {"X-Forwarded-For", "10.0.0.2, 10.0.0.3"},
        {"User-Agent", "curl"}},
       {{"User-Agent", "curl"}, {"X-Forwarded-For", "10.0.0.1, 10.0.0.2, 10.0.0.3, 127.0.0.1"}},
       ""},
      {"IPv6 client without brackets; unsplittable address skips the step",
       "[::1]:80",
       {{"User-Agent", "a"}},
       {{"User-Agent", "a"}, {"X-Forwarded-For", "::1"}},
       ""},
      {"unsplittable remote address", "pipe", {{"User-Agent", "a"}}, {{"User-Agent", "a"}}, ""},
      {"Connection-named fields, Connection and Keep-Alive removed",
       "1.2.3.4:1",
       {{"Connection", "keep-alive, X-Trace"},
        {"Keep-Alive", "300"},
        {"X-Trace", "t"},
        {"User-Agent", "a"}},
       {{"User-Agent", "a"}, {"X-Forwarded-For", "1.2.3.4"}},
       ""},
      {"Te with trailers becomes exactly trailers",
       "1.2.3.4:1",
       {{"Te", "gzip, trailers"}, {"User-Agent", "a"}},
       {{"Te", "trailers"}, {"User-Agent", "a"}, {"X-Forwarded-For", "1.2.3.4"}},
       ""},
      {"Te without trailers is dropped",
       "1.2.3.4:1",
       {{"Te", "gzip"}, {"User-Agent", "a"}},
       {{"User-Agent", "a"}, {"X-Forwarded-For", "1.2.3.4"}},
       ""},
      {"upgrade re-added as the only Connection and Upgrade values",
       "1.2.3.4:1",
       {{"Connection", "keep-alive, Upgrade"},
        {"Upgrade", "websocket"},
        {"Upgrade", "other"},
        {"User-Agent", "a"}},
       {{"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"User-Agent", "a"},
        {"X-Forwarded-For", "1.2.3.4"}},
       "websocket"},
      {"Forwarded and X-Forwarded-Host/-Proto pass unchanged",
       "1.2.3.4:1",
       {{"Forwarded", "for=x"},
        {"X-Forwarded-Host", "h"},
        {"X-Forwarded-Proto", "https"},
        {"User-Agent", "a"}},
       {{"Forwarded", "for=x"},
        {"User-Agent", "a"},
        {"X-Forwarded-For", "1.2.3.4"},
        {"X-Forwarded-Host", "h"},
        {"X-Forwarded-Proto", "https"}},
       ""},
  };
  for (const auto& c : cases) {
    Request in;
    in.remoteAddr = c.remoteAddr;
    in.header = makeHeader(c.in);
    // The outgoing request starts as a full copy, and the call edits that copy while it has the
    // original at hand.
    Request out = in;
    auto up = prepareOutgoingHeader(in, out);
    ASSERT_TRUE(up.ok()) << c.what;
    EXPECT_EQ(*up, c.upgrade) << c.what;
    EXPECT_EQ(flatten(out.header), c.want) << c.what;
    // Compared with a freshly built set rather than with c.in itself, whose rows need not be in
    // the order the set gives.
    EXPECT_EQ(flatten(in.header), flatten(makeHeader(c.in)))
        << c.what << ": the incoming request is untouched";
  }
}

TEST(PrepareOutgoingHeader, InvalidUpgradeType) {
  Request in;
  // The hex escape ends at the s, which is not a hex digit, so the value holds the single control
  // byte 0x01.
  in.header = makeHeader({{"Connection", "upgrade"}, {"Upgrade", "web\x01socket"}});
  Request out = in;
  auto up = prepareOutgoingHeader(in, out);
  ASSERT_FALSE(up.ok());
  // In the raw literal the backslash is an ordinary character: the message shows the control byte
  // as the four characters \x01, not the byte itself.
  EXPECT_EQ(up.error().text(), R"(client tried to switch to invalid protocol "web\x01socket")");
}

// Scheme and authority come from the target, path and query from the request. Escapes stay as the
// client wrote them, so %2F does not turn into a path separator on the wire, and a question mark
// with nothing after it is dropped.
TEST(DirectUpstreamRequest, RewritesTargetPathAndHost) {
  auto target = parseRequestTarget("http://127.0.0.1:4321", false);
  ASSERT_TRUE(target.ok());
  struct Case {
    const char* requestTarget;
    // nullptr adds no field, while "" adds one with an empty value. In both cases the client's own
    // host is kept; only a non-empty value replaces it.
    const char* forwardedHost;
    const char* wantLine;  // the target on the wire
    const char* wantHost;
  } cases[] = {
      {"/a/b?x=1&y", nullptr, "/a/b?x=1&y", "client.example"},
      {"/a%2Fb/c", "", "/a%2Fb/c", "client.example"},
      {"/%7Ex", "fwd.example:8080", "/%7Ex", "fwd.example:8080"},
      {"/?", nullptr, "/", "client.example"},
  };
  for (const auto& c : cases) {
    auto url = parseRequestTarget(c.requestTarget, false);
    ASSERT_TRUE(url.ok()) << c.requestTarget;
    Request r;
    r.url = *url;
    r.host = "client.example";
    if (c.forwardedHost) r.header.add("X-Forwarded-Host", c.forwardedHost);
    directUpstreamRequest(*target, r);
    EXPECT_EQ(r.url.scheme, "http");
    EXPECT_EQ(r.url.host, "127.0.0.1:4321");
    EXPECT_EQ(requestTarget(r.url), c.wantLine) << c.requestTarget;
    EXPECT_EQ(r.host, c.wantHost) << c.requestTarget;
    // The field stays in the header after its value was used for the host, and also when it is
    // empty.
    if (c.forwardedHost) {
      EXPECT_TRUE(r.header.has("X-Forwarded-Host"));
    }
  }
  // A path without its leading slash (authority-form targets) gets one, raw path too.
  Request r;
  // The decoded path and its escaped spelling are held side by side and must change together. The
  // wire target below follows the raw one, so %2F survives there while path has a plain slash.
  r.url.path = "x/y";
  r.url.rawPath = "x%2Fy";
  directUpstreamRequest(*target, r);
  EXPECT_EQ(r.url.path, "/x/y");
  EXPECT_EQ(requestTarget(r.url), "/x%2Fy");
}

// With false as the second argument, a host with characters that are not allowed succeeds with an
// empty result. An IPv6 zone is cut off: "[fe80::1%25eth0]:80" becomes "[fe80::1]:80". A bracketed
// address goes the general way even when it comes out unchanged, as "[::1]:80" does.
TEST(OutgoingHost, ConversionValidationAndZones) {
  struct Case {
    // The names with a UTF-8 letter are split into two literals because the c of "cher" is a hex
    // digit and would otherwise be read as part of the \xbc escape.
    const char* in;
    const char* want;
    bool plain;  // settled in place by plainOutgoingHost, as outgoingHost settles it
  } cases[] = {
      {"example.com:80", "example.com:80", true},
      {"b\xc3\xbc"
       "cher.example",
       "xn--bcher-kva.example", false},
      {"b\xc3\xbc"
       "cher.example:8080",
       "xn--bcher-kva.example:8080", false},
      {"has space", "", false},
      {"a/b", "", false},
      {"quote\"d", "", false},
      {"[fe80::1%25eth0]:80", "[fe80::1]:80", false},
      {"[::1]:80", "[::1]:80", false},
      {"!$&'()*+,;=_~-.:", "!$&'()*+,;=_~-.:", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    auto h = outgoingHost(c.in, false);
    ASSERT_TRUE(h.ok()) << c.in;
    EXPECT_EQ(*h, c.want) << c.in;
    std::string_view plain;
    EXPECT_EQ(plainOutgoingHost(c.in, plain), c.plain) << c.in;
    // The view is compared only where the quick check accepted the host; after a refusal nothing
    // is expected of it.
    if (c.plain) {
      EXPECT_EQ(plain, c.want) << c.in;
    }
  }
  // The same input gave an empty host in the table above. With true it is an error instead.
  EXPECT_FALSE(outgoingHost("has space", true).ok()) << "a proxy gets no empty Host";
  // These bytes are not valid UTF-8. Unlike a forbidden character, this fails even with false.
  EXPECT_FALSE(outgoingHost("\xff\xfe.example", false).ok()) << "IDNA failure fails";
}

// The host differs from the authority in the URL, so the expected bytes show which of the two
// reached the Host line. The method is stored as given, which lets the cases below pass an empty
// or malformed one.
Request requestFor(const char* method, const char* target) {
  Request r;
  r.method = method;
  r.url = parseRequestTarget(target, false).value();
  r.url.scheme = "http";
  r.url.host = "127.0.0.1:9";
  r.host = "front.example";
  return r;
}

TEST(SerializeRequestHead, ExactBytes) {
  // Ends at once without a byte. The cases need only a body that is present: the PUT case declares
  // 12 bytes and its head says 12. Requests in the table keep a pointer to this object, so it is
  // declared before them and outlives them.
  struct NullBody final : BodyReader {
    awaitable<IoResult> read(std::span<char>) override { co_return IoResult{0, Error::eof()}; }
  } body;
  struct Case {
    const char* what;
    Request r;
    bool gzip;
    const char* want;
  };
  std::vector<Case> cases;
  {
    Request r = requestFor("GET", "/p?q=1");
    // An empty agent produces no User-Agent line at all. prepareOutgoingHeader sets exactly this
    // value when the client sent none.
    r.header.add("User-Agent", "");
    r.header.add("X-B", "2");
    r.header.add("Accept", "a");
    // Added after Accept, yet written directly below the first X-B line, since the values of one
    // name stay together.
    r.header.add("X-B", "3");
    // Accept-Encoding follows X-B, out of name order, because it is appended after the request's
    // own fields.
    cases.push_back({"GET, empty agent, sorted fields, one line per value, gzip last", r, true,
                     "GET /p?q=1 HTTP/1.1\r\nHost: front.example\r\nAccept: a\r\nX-B: 2\r\n"
                     "X-B: 3\r\nAccept-Encoding: gzip\r\n\r\n"});
  }
  {
    // No body is set, and the head still states a length of zero. The GET and DELETE cases have no
    // body either and get no such line.
    Request r = requestFor("POST", "/");
    r.header.add("User-Agent", "ua/1");
    cases.push_back({"POST without body gets Content-Length: 0", r, false,
                     "POST / HTTP/1.1\r\nHost: front.example\r\nUser-Agent: ua/1\r\n"
                     "Content-Length: 0\r\n\r\n"});
  }
  {
    Request r = requestFor("PUT", "/u");
    r.body = &body;
    r.contentLength = 12;
    // The length written is contentLength, 12. Sending this 999 as well would give the upstream
    // two lengths that contradict each other.
    r.header.add("Content-Length", "999");
    r.header.add("Host", "ignored");
    cases.push_back({"declared length from the request, header copies ignored", r, false,
                     "PUT /u HTTP/1.1\r\nHost: front.example\r\nContent-Length: 12\r\n\r\n"});
  }
  {
    Request r = requestFor("PATCH", "/c");
    r.body = &body;
    // Marks a body whose length is not known in advance, so it cannot be announced and has to be
    // sent in chunks.
    r.contentLength = -1;
    // Neither this coding nor the Trailer field below reaches the wire; the only Transfer-Encoding
    // line is the one the writer adds itself.
    r.header.add("Transfer-Encoding", "gzip");
    r.header.add("Trailer", "X");
    cases.push_back({"undeclared length goes chunked", r, false,
                     "PATCH /c HTTP/1.1\r\nHost: front.example\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n"});
  }
  {
    Request r = requestFor("DELETE", "/d");
    r.host = "";
    cases.push_back({"empty host falls back to the target authority; DELETE has no framing", r,
                     false, "DELETE /d HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n"});
  }
  for (const auto& c : cases) {
    RequestHeadOptions opts;
    opts.addGzip = c.gzip;
    auto head = serializeRequestHead(c.r, opts);
    ASSERT_TRUE(head.ok()) << c.what;
    EXPECT_EQ(*head, c.want) << c.what;
  }
  // Refused: a value with a line break, a method or a name that is not a token (checked a
  // word at a time, so bad bytes sit in the first word, the last, and between); accepted:
  // tokens with bytes other than letters, digits and hyphens in those places.
  struct Shape {
    const char* method;
    // With eight-byte words, the space in "X-Long-Na e-Here-With-Tail" is at index 9, in the
    // second word. The byte 0x80 in the other long name is at index 21, in the shorter piece left
    // after two full words.
    std::string name;
    // A line break inside a value would end its line early and let the rest be read as a field of
    // its own, so the whole head is refused.
    const char* value;
    bool ok;
  } shapes[] = {
      {"GET", "X-Bad", "a\r\nInjected: 1", false},
      {"G T", "X-A", "v", false},
      {"", "X-A", "v", false},
      {"GET", "X-A(", "v", false},
      {"GET", "X-Long-Name-Here-With\x80", "v", false},
      {"GET", "X-Long-Na e-Here-With-Tail", "v", false},
      {"M_1.~", "X_Long.Name!Here#With$Tail'", "v", true},
      {"GET", "X-Long-Name-Here-With-Tail", "v", true},
  };
  for (const auto& c : shapes) {
    Request r = requestFor(c.method, "/");
    r.header.addRaw(c.name, c.value);
    EXPECT_EQ(serializeRequestHead(r, {}).ok(), c.ok) << c.method << " " << c.name;
  }
}

// Values are checked a word at a time: a control byte is found wherever it sits, and the
// bytes that are allowed (tab, visible bytes, obs-text) pass in any place.
TEST(ValidFieldValue, EveryPositionOfAWord) {
  // 24 bytes, or three full eight-byte words, with a tab, two bytes above 0x7f, a tilde and a
  // space among them.
  const std::string clean = "abcdefgh\tijklmno\x80\xff~ 0123";
  EXPECT_TRUE(validFieldValue(clean));
  EXPECT_TRUE(validFieldValue(""));
  // Includes the values at the edges of what is allowed: 0x1f lies just below space, and 0x7f lies
  // between tilde and 0x80, which the sample string itself contains.
  for (char bad : {'\0', '\x01', '\n', '\r', '\x1f', '\x7f'}) {
    for (size_t at = 0; at < clean.size(); ++at) {
      std::string v = clean;
      // Overwrites in place, so the length stays 24 even for a null byte, which a plain C string
      // would treat as its end.
      v[at] = bad;
      EXPECT_FALSE(validFieldValue(v)) << "byte " << int(bad) << " at " << at;
    }
  }
}

// Version, status and reason are repeated from the upstream's head, and the fields come out
// sorted. Content-Length, Transfer-Encoding and Trailer are left out for the GET, since a 101
// response has no body for them to describe.
TEST(SwitchingHead, AsTheUpstreamSentIt) {
  ResponseHead h;
  h.protoMajor = 1;
  h.protoMinor = 1;
  h.status = 101;
  h.reason = "Switching Protocols";
  Header fields = makeHeader({{"Upgrade", "websocket"},
                              {"Connection", "Upgrade"},
                              {"Sec-Websocket-Accept", "abc"},
                              {"Content-Length", "5"},
                              {"Transfer-Encoding", "chunked"},
                              {"Trailer", "X"}});
  EXPECT_EQ(switchingHead(h, fields, "GET"),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
            "Sec-Websocket-Accept: abc\r\nUpgrade: websocket\r\n\r\n");
  h.protoMinor = 0;
  h.reason = "Go Ahead";
  // For this POST, whose fields carry no Content-Length, a line with length 0 is expected.
  EXPECT_EQ(switchingHead(h, makeHeader({{"Upgrade", "x"}}), "POST"),
            "HTTP/1.0 101 Go Ahead\r\nContent-Length: 0\r\nUpgrade: x\r\n\r\n");
}

// Brackets are removed from the host, and a port is required. prepareOutgoingHeader expects the
// same form of a client address: "[::1]:80" is forwarded as "::1".
TEST(SplitHostPort, LikeANetworkAddress) {
  EXPECT_EQ(splitHostPort("1.2.3.4:80"), std::make_pair(std::string("1.2.3.4"), std::string("80")));
  EXPECT_EQ(splitHostPort("[::1]:9"), std::make_pair(std::string("::1"), std::string("9")));
  EXPECT_FALSE(splitHostPort("1.2.3.4"));
  // Without brackets it cannot be told which colon starts the port, so the address is refused
  // rather than split at the last one.
  EXPECT_FALSE(splitHostPort("::1:80"));
  EXPECT_FALSE(splitHostPort("[::1]"));
}

}  // namespace
}  // namespace kodaru::http
