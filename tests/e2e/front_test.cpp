// The launcher binary end to end, front side: the health ping, end frames on the host socket,
// internal headers, the start-up announcement, a taken front port and the route prefix. The
// user server is the echo fixture, which answers with the request head it received.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace e2e;

// The duration must be a plain decimal: 0 and 17 match, 017 does not. Users of this pattern call
// regex_match, so the whole frame has to fit, with no extra field and nothing after the last
// brace.
const std::regex kStartedFrame(
    R"(\{"type":"server-started","payload":\{"initDuration":(0|[1-9][0-9]*),"httpPort":3000\}\})");
// Checks the shape of the date, not its value: a day below ten needs its leading zero, and the
// zone is always spelled GMT.
const std::regex kDateLine(
    R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");

// The launcher in front of the echo fixture, with a fake host unless told otherwise; it waits
// for "server-started" when there is a host.
struct Front {
  // The symlink has to exist before the launcher starts, since the launcher runs ./user-server
  // from this directory. Entries in env go after the defaults.
  explicit Front(const std::vector<std::string>& env = {}, bool withHost = true) {
    fs::create_symlink(kFixtures + "/echo_server", dir / "user-server");
    std::vector<std::string> all{"PATH=/usr/bin:/bin"};
    if (withHost) all.push_back("KODARU_IPC_PATH=" + host.path());
    all.insert(all.end(), env.begin(), env.end());
    run.emplace(dir, all);
    run->netns();  // now, while the launcher surely runs
    // Takes the first frame off the channel, so a test's own nextFrame() begins with what follows
    // start-up. If no frame comes, the placeholder fails the later regex check and shows up in its
    // message. Without a host the string stays empty.
    if (withHost) started = host.nextFrame().value_or("<no frame>");
  }
  int connect(int port = 3000) { return run->connect(port); }

  // Declaration order matters: host builds its socket path from dir, and destruction runs in
  // reverse, so the launcher goes first, then the host, then the directory.
  TempDir dir;
  FakeHost host{dir / "host.sock"};
  // Optional because the environment, which needs host.path(), is put together in the constructor
  // body before the launcher can be started.
  std::optional<LauncherRun> run;
  std::string started;
};

// Each line in fields must bring its own CRLF, because the blank line that ends the head is added
// straight after. Content-Length appears only with a body: "hello" gives 5, an empty body gives no
// such header.
std::string request(const std::string& method, const std::string& target,
                    const std::string& fields = "", const std::string& body = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: front.test\r\n" + fields;
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// With no CRLF in the text, find gives npos and the whole text comes back.
std::string firstLine(const std::string& text) {
  return text.substr(0, text.find("\r\n"));
}

// Works on a lower-cased copy, so any spelling of the prefix is caught. The final dash is part of
// the match: "X-Kodaru-Internal: kept" and "X-Kodaru-Internalx: kept" do not count. The unsigned
// char cast keeps tolower defined for bytes above 127.
bool mentionsInternalHeader(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("x-kodaru-internal-") != std::string::npos;
}

// ---- The health ping ----

struct PingCase {
  const char* method;
  const char* target;
  const char* body;
};

// The path is compared after percent-decoding and without query or authority, and the method does
// not matter: %2F and %5F spell the same path as the plain form.
const PingCase kPings[] = {
    {"GET", "/_kodaru/ping", ""},
    {"POST", "/_kodaru/ping", "hello"},
    {"DELETE", "/_kodaru/ping", ""},
    {"HEAD", "/_kodaru/ping", ""},  // no body: the next answer must follow right after the head
    {"PUT", "/_kodaru/ping", "{}"},
    {"GET", "/_kodaru/ping?x=1", ""},
    {"GET", "/_kodaru%2Fping", ""},
    {"GET", "/%5Fkodaru/ping", ""},
    {"GET", "http://x/_kodaru/ping", ""},
};

TEST(Ping, AnsweredByTheLauncherWithNoEndFrame) {
  Front f;
  Client c(f.connect());
  ASSERT_TRUE(c.connected());
  // All pings share one connection, so a request body left unread or a stray answer byte would
  // spoil the next round trip.
  for (const PingCase& p : kPings) {
    SCOPED_TRACE(std::string(p.method) + " " + p.target);
    // The answer to HEAD still says Content-Length: 2 but carries no body, so the reader must be
    // told not to wait for one.
    bool head = std::string(p.method) == "HEAD";
    Response r = c.roundTrip(
        request(p.method, p.target, "X-Kodaru-Internal-Invocation-Id: a-ping\r\n", p.body), head);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    // Fatal on mismatch because the lines below index the vector. The exact count also rules out
    // headers added by the user server.
    ASSERT_EQ(r.headerLines.size(), 3u);
    EXPECT_TRUE(std::regex_match(r.headerLines[0], kDateLine)) << r.headerLines[0];
    EXPECT_EQ(r.headerLines[1], "Content-Length: 2");
    EXPECT_EQ(r.headerLines[2], "Content-Type: text/plain; charset=utf-8");
    EXPECT_EQ(r.body, head ? "" : "OK");
  }
  // Frames keep their order: an end frame for any ping would come before this one.
  Response r = c.roundTrip(request("GET", "/after", "X-Kodaru-Internal-Invocation-Id: after\r\n"));
  EXPECT_EQ(firstLine(r.body), "GET /after HTTP/1.1");
  EXPECT_EQ(f.host.nextFrame(), endFrame(R"("after")", "0"));
}

// The ping path is matched whole and case-sensitively. Status 200 alone would prove little, as a
// ping gets it too; the echoed request line shows that the user server answered.
TEST(Ping, NearMissesAreForwarded) {
  Front f;
  Client c(f.connect());
  for (const char* target : {"/_kodaru/ping/", "/_KODARU/PING", "/_kodaru/pin", "/_kodaru"}) {
    SCOPED_TRACE(target);
    Response r = c.roundTrip(request("GET", target));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(firstLine(r.body), std::string("GET ") + target + " HTTP/1.1");
  }
}

// ---- End frames and internal headers ----

struct EndCase {
  const char* name;
  std::string fields;
  std::optional<std::string> frame;  // none: no end frame for this request
};

// A case without a frame is checked by the one after it: a stray frame for "empty identity" would
// be read in place of the one "last" expects. That is why the list ends with a case that has a
// frame.
TEST(EndFrames, OnePerForwardedRequestWithAnIdentity) {
  const std::string kId = "X-Kodaru-Internal-Invocation-Id: ";
  const std::string kNumber = "X-Kodaru-Internal-Request-Id: ";
  // The number is taken whole or not at all: "12a" and "+5" give 0, not 12 or 5. Surrounding
  // blanks and leading zeros are dropped, so "007" gives 7. One past the 64-bit maximum, ending in
  // 616, is held at the maximum, ending in 615. Of two identities the first counts, and an empty
  // one counts as none.
  const EndCase cases[] = {
      {"identity and number", kId + "inv-1\r\n" + kNumber + "42\r\n", endFrame(R"("inv-1")", "42")},
      {"no number", kId + "inv-2\r\n", endFrame(R"("inv-2")", "0")},
      {"leading zeros", kId + "inv-3\r\n" + kNumber + "007\r\n", endFrame(R"("inv-3")", "7")},
      {"blanks around the number", kId + "inv-4\r\n" + kNumber + "  12 \t\r\n",
       endFrame(R"("inv-4")", "12")},
      {"letters", kId + "inv-5\r\n" + kNumber + "12a\r\n", endFrame(R"("inv-5")", "0")},
      {"sign", kId + "inv-6\r\n" + kNumber + "+5\r\n", endFrame(R"("inv-6")", "0")},
      {"largest", kId + "inv-7\r\n" + kNumber + "18446744073709551615\r\n",
       endFrame(R"("inv-7")", "18446744073709551615")},
      {"overflow", kId + "inv-8\r\n" + kNumber + "18446744073709551616\r\n",
       endFrame(R"("inv-8")", "18446744073709551615")},
      {"escaped identity", kId + "<a&b>\r\n", endFrame(R"("\u003ca\u0026b\u003e")", "0")},
      {"two identities", kId + "first\r\n" + kId + "second\r\n", endFrame(R"("first")", "0")},
      {"lower-case name", "x-kodaru-internal-invocation-id: lower\r\n",
       endFrame(R"("lower")", "0")},
      {"empty identity", kId + "\r\n" + kNumber + "5\r\n", std::nullopt},
      {"no identity", kNumber + "5\r\n", std::nullopt},
      {"other internal names",
       "x-kodaru-internal-foo: 1\r\nX-KODARU-INTERNAL-BAR: 2\r\nX-Kodaru-Internal-: 3\r\n"
       "X-Kodaru-Internal: kept\r\nX-Kodaru-Internalx: kept\r\n",
       std::nullopt},
      {"last", kId + "last\r\n", endFrame(R"("last")", "0")},
  };
  Front f;
  ASSERT_TRUE(std::regex_match(f.started, kStartedFrame)) << f.started;
  Client c(f.connect());
  for (const EndCase& e : cases) {
    SCOPED_TRACE(e.name);
    Response r = c.roundTrip(request("GET", "/end", e.fields + "X-Other: stays\r\n"));
    ASSERT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_FALSE(mentionsInternalHeader(r.body)) << r.body;
    // The leading CRLF ties the match to the start of a header line in the echoed head.
    EXPECT_NE(r.body.find("\r\nX-Other: stays\r\n"), std::string::npos) << r.body;
    if (e.frame) {
      EXPECT_EQ(f.host.nextFrame(), e.frame);
    }
  }
  // The loop only shows that dashed names are removed; this shows that the name without the final
  // dash gets through unchanged.
  EXPECT_NE(c.roundTrip(request("GET", "/end", "X-Kodaru-Internal: kept\r\n"))
                .body.find("\r\nX-Kodaru-Internal: kept\r\n"),
            std::string::npos);
  // Nothing else came: no frame for the cases without one, and none twice.
  f.run->kill();
  EXPECT_EQ(f.host.received(), "");
}

TEST(EndFrames, NoneForARequestCutOffMidBody) {
  Front f;
  Client c(f.connect());
  Response r =
      c.roundTrip(request("GET", "/abort", "X-Kodaru-Internal-Invocation-Id: cut-off\r\n"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_FALSE(r.complete) << "the body's end was relayed although the user server never sent it";
  // Accepts any prefix of "hello", even an empty one, since how much was relayed before the cut is
  // not fixed. A longer or different body fails.
  EXPECT_EQ(std::string("hello").substr(0, r.body.size()), r.body);

  Client next(f.connect());
  r = next.roundTrip(request("GET", "/next", "X-Kodaru-Internal-Invocation-Id: next\r\n"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  // Frames arrive in order, so reading "next" first shows that the cut-off request produced none.
  EXPECT_EQ(f.host.nextFrame(), endFrame(R"("next")", "0"));
}

TEST(EndFrames, NoneWhenTheUserServerDiesMidBody) {
  Front f;
  Client c(f.connect());
  Response r = c.roundTrip(request("GET", "/die", "X-Kodaru-Internal-Invocation-Id: dies\r\n"));
  EXPECT_FALSE(r.complete);
  const std::string message =
      "Expected a long-running server process, but the user server exited unexpectedly: exit "
      "status 9";
  // The fatal frame must be the very next one, so an end frame for "dies" sent ahead of it would
  // fail here.
  EXPECT_EQ(
      f.host.nextFrame(),
      R"({"type":"unrecoverable-error","payload":{"exitCode":9,"message":")" + message + R"("}})");
  Outcome o = f.run->wait();
  EXPECT_EQ(o.status, 9);
  // Read after the launcher has exited, so an end frame following the fatal one would show up too.
  EXPECT_EQ(f.host.received(), "");
}

TEST(EndFrames, UpgradeReportsAtThe101HeadAndNotAgainAtClose) {
  Front f;
  Client c(f.connect());
  // Sent and read by hand: after the 101 head the connection carries raw bytes, not a further HTTP
  // response.
  ASSERT_TRUE(c.send(request("GET", "/upgrade",
                             "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                             "X-Kodaru-Internal-Invocation-Id: switched\r\n"
                             "X-Kodaru-Internal-Request-Id: 9\r\n")));
  std::optional<std::string> head = c.readUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(firstLine(*head), "HTTP/1.1 101 Switching Protocols");
  // The frame comes while the switched connection is open and still carrying bytes.
  EXPECT_EQ(f.host.nextFrame(), endFrame(R"("switched")", "9"));
  ASSERT_TRUE(c.send("after the switch"));
  // 16 is the length of "after the switch", which the fixture sends back through the relay.
  EXPECT_EQ(c.readExactly(16), "after the switch");
  ::shutdown(c.fd(), SHUT_WR);
  // Only the sending side was shut down, so the close can still be observed. Waiting for it puts
  // the next request after the relay's end, where a second "switched" frame would come before
  // "next".
  EXPECT_TRUE(c.closedByPeer());  // the relay has ended

  Client next(f.connect());
  next.roundTrip(request("GET", "/next", "X-Kodaru-Internal-Invocation-Id: next\r\n"));
  EXPECT_EQ(f.host.nextFrame(), endFrame(R"("next")", "0"));
  f.run->kill();
  EXPECT_EQ(f.host.received(), "");
}

// ---- Start-up announcement ----

TEST(Startup, ServerStartedFirstAndNoBannerWithAHost) {
  Front f;
  EXPECT_TRUE(std::regex_match(f.started, kStartedFrame)) << f.started;
  Client c(f.connect());
  EXPECT_EQ(c.roundTrip(request("GET", "/")).statusLine, "HTTP/1.1 200 OK");
  // Read after an answered request, so the front is known to be serving by the time both files are
  // checked for output.
  EXPECT_EQ(readFile(f.dir / "launcher.out"), "");
  EXPECT_EQ(readFile(f.dir / "launcher.err"), "");
}

TEST(Startup, BannerOnStandardOutputWithoutAHost) {
  Front f({}, false);
  Client c(f.connect());
  Response r = c.roundTrip(request("GET", "/"));
  // The user server's port is not known in advance, so the expected banner is built from the port
  // the fixture reports about itself.
  std::string port = r.header("X-User-Server-Port");
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(readFile(f.dir / "launcher.out"),
            "Server listening on port 3000 (proxying to user server on port " + port + ")\n");
  // The fake host listens in this test as well, but its path was not passed on, so nobody should
  // have connected.
  EXPECT_FALSE(f.host.hasPendingConnection());
}

TEST(Startup, FrontPortTakenEndsTheLauncherButNotTheUserServer) {
  Front f({"FIXTURE_HOLD_FRONT=1"});
  // "server-started" is sent even though the front port cannot be bound, so the frame is no proof
  // that port 3000 is being served.
  EXPECT_TRUE(std::regex_match(f.started, kStartedFrame)) << f.started;
  Outcome o = f.run->wait();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Server error: listen tcp 127.0.0.1:3000: bind: address already in use\n");
  EXPECT_EQ(f.host.received(), "");  // no "unrecoverable-error": this exit bypasses it

  std::istringstream info(readFile(f.dir / "user-server.info"));
  int pid = 0, port = 0;
  info >> pid >> port;
  // Must stop the test when no pid was read: pid would still be 0, and kill(0, SIGKILL) hits the
  // caller's own process group.
  ASSERT_GT(pid, 0);
  Client c(f.connect(port));  // the namespace outlives the launcher: the user server holds it
  // A failed expectation does not leave the test, so the kill below still ends the user server,
  // which the launcher's exit left running.
  EXPECT_EQ(c.roundTrip(request("GET", "/still-there")).statusLine, "HTTP/1.1 200 OK");
  ::kill(pid, SIGKILL);
}

// ---- Route prefix ----

TEST(RoutePrefix, StrippedDecodedAndReencoded) {
  Front f({"KODARU_SERVICE_ROUTE_PREFIX_STRIP=1", "KODARU_SERVICE_ROUTE_PREFIX=/api"});
  Client c(f.connect());
  // With a prefix set the path is decoded, stripped and encoded anew: "/api/a%2Fb" becomes
  // "/api/a/b", then "/a/b", and the slash stays bare. The prefix matches whole segments only, so
  // "/apix/y" is untouched, and an empty rest becomes "/". The query keeps its %2F.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/a%2Fb", "/a/b"},
      {"/api/_kodaru/ping", "/_kodaru/ping"},  // not a ping: compared before stripping
      {"/api", "/"},
      {"/apix/y", "/apix/y"},
      {"/api/x?q=%2F", "/x?q=%2F"},
  };
  for (const auto& [target, forwarded] : cases) {
    SCOPED_TRACE(target);
    Response r = c.roundTrip(request("GET", target));
    EXPECT_EQ(firstLine(r.body), std::string("GET ") + forwarded + " HTTP/1.1");
  }
}

// The counterpart to the case above: with no prefix configured "%2F" is passed on as sent, and
// "/api" is a path like any other.
TEST(RoutePrefix, WithoutOneTheClientsEncodingStays) {
  Front f;
  Client c(f.connect());
  EXPECT_EQ(firstLine(c.roundTrip(request("GET", "/a%2Fb")).body), "GET /a%2Fb HTTP/1.1");
  EXPECT_EQ(firstLine(c.roundTrip(request("GET", "/api/x")).body), "GET /api/x HTTP/1.1");
}

}  // namespace
