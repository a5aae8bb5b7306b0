// Real clients against the launcher: curl for the ping, forwarding and an event stream; a
// WebSocket client echoing messages of every length class through the demo; and the demo page
// in headless Chromium, whose own checks must report "websocket: ok" and "events: ok". Each
// client runs inside the launcher's network namespace; the WebSocket and browser checks also
// run against the demo directly, so a failure tells which side is at fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace e2e;

const std::string kCurl = "/usr/bin/curl";
const std::string kPython = "/usr/bin/python3";  // Debian's, which has python3-websockets
const std::string kChromium = "/usr/bin/chromium";

// Fails the test (never skips it) when a program that `make test` installs is missing.
bool present(const std::string& program) {
  if (::access(program.c_str(), X_OK) == 0) return true;
  ADD_FAILURE() << program << " is missing; `make deps` installs it";
  return false;
}

// The launcher with a user server of our choosing and a fake host.
struct Launcher {
  explicit Launcher(const std::string& userServer) {
    fs::create_symlink(userServer, dir / "user-server");
    run.emplace(dir,
                std::vector<std::string>{"PATH=/usr/bin:/bin", "KODARU_IPC_PATH=" + host.path()});
    run->netns();
    started = host.nextFrame().value_or("<no frame>");
    Client probe(run->connect());  // port 3000 opens just after "server-started"
  }
  // A program run inside the launcher's network namespace.
  Outcome inside(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    std::vector<std::string> all = run->inNamespace();
    all.insert(all.end(), argv.begin(), argv.end());
    return runProgram(dir, all, kodaru::testing::scaled(limit));
  }

  TempDir dir;
  FakeHost host{dir / "host.sock"};
  std::optional<LauncherRun> run;
  std::string started;
};

// ---- curl ----

TEST(Curl, PingForwardingAndEndFrame) {
  if (!present(kCurl)) return;
  Launcher l(kFixtures + "/echo_server");
  Outcome ping = l.inside({kCurl, "-sS", "-i", "http://127.0.0.1:3000/_kodaru/ping"}, 20s);
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_EQ(ping.out.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(ping.out.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(ping.out.ends_with("\r\n\r\nOK")) << ping.out;

  Outcome head = l.inside({kCurl, "-sS", "-I", "http://127.0.0.1:3000/_kodaru/ping?x=1"}, 20s);
  EXPECT_EQ(head.status, 0) << head.err;
  EXPECT_NE(head.out.find("\r\nContent-Length: 2\r\n"), std::string::npos) << head.out;
  EXPECT_TRUE(head.out.ends_with("\r\n\r\n")) << head.out;

  Outcome echo = l.inside(
      {kCurl, "-sS", "-H", "X-Kodaru-Internal-Invocation-Id: from-curl", "-H",
       "X-Kodaru-Internal-Request-Id: 77", "-d", "a body", "http://127.0.0.1:3000/echo?q=1"},
      20s);
  EXPECT_EQ(echo.status, 0) << echo.err;
  EXPECT_EQ(echo.out.substr(0, echo.out.find("\r\n")), "POST /echo?q=1 HTTP/1.1");
  EXPECT_EQ(echo.out.find("Kodaru-Internal"), std::string::npos) << echo.out;
  EXPECT_EQ(l.host.nextFrame(), endFrame(R"("from-curl")", "77"));
}

TEST(Curl, EventStreamThroughTheLauncher) {
  if (!present(kCurl)) return;
  Launcher l(kDemo);
  Outcome counted =
      l.inside({kCurl, "-sS", "--max-time", "20", "http://127.0.0.1:3000/events?count=3"}, 30s);
  EXPECT_EQ(counted.status, 0) << counted.err;
  EXPECT_EQ(counted.out,
            "id: 1\ndata: event 1\n\nid: 2\ndata: event 2\n\nid: 3\ndata: event 3\n\n");
  // An endless stream: what curl has seen when it gives up shows that events were relayed as
  // they came, not held back until an end that never comes.
  Outcome endless =
      l.inside({kCurl, "-sS", "-N", "--max-time", "2", "http://127.0.0.1:3000/events"}, 30s);
  EXPECT_EQ(endless.status, 28) << endless.err;  // curl's "operation timed out"
  EXPECT_EQ(endless.out.rfind("id: 1\ndata: event 1\n\nid: 2\ndata: event 2\n\n", 0), 0u)
      << endless.out;
}

// ---- WebSocket client ----

// Echoes text and binary messages of every frame-length class, then a ping and a clean close.
const char* kWebSocketCheck = R"PY(
import asyncio, os, sys
import websockets

async def check(uri):
    async with websockets.connect(uri, max_size=None, open_timeout=10, close_timeout=5,
                                  compression=None) as ws:
        for size in (1, 125, 126, 65536, 1 << 20):
            text = ("\u00e9" * size)[: size // 2] + "x" * (size - 2 * (size // 2))
            await ws.send(text)
            assert await asyncio.wait_for(ws.recv(), 20) == text, f"text of {size} bytes"
            data = os.urandom(size)
            await ws.send(data)
            assert await asyncio.wait_for(ws.recv(), 20) == data, f"binary of {size} bytes"
            print("echoed", size)
        await asyncio.wait_for(await ws.ping(b"are you there"), 10)
        print("pong")
    print("closed", ws.close_code)

asyncio.run(asyncio.wait_for(check(sys.argv[1]), 60))
)PY";

std::string expectedWebSocketOutput() {
  std::string out;
  for (int size : {1, 125, 126, 65536, 1 << 20}) out += "echoed " + std::to_string(size) + "\n";
  return out + "pong\nclosed 1000\n";
}

Outcome runWebSocketCheck(const TempDir& dir, std::vector<std::string> prefix,
                          const std::string& uri) {
  writeFile(dir / "ws_check.py", kWebSocketCheck);
  prefix.insert(prefix.end(), {kPython, dir / "ws_check.py", uri});
  return runProgram(dir, prefix, kodaru::testing::scaled(90s));
}

TEST(WebSocketClient, EchoAgainstTheDemoDirectly) {
  if (!present(kPython)) return;
  TempDir dir;
  DemoServer demo(dir);
  std::string uri = "ws://127.0.0.1:" + std::to_string(demo.port()) + "/ws";
  Outcome o = runWebSocketCheck(dir, {}, uri);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, expectedWebSocketOutput()) << o.err;
}

TEST(WebSocketClient, EchoThroughTheLauncher) {
  if (!present(kPython)) return;
  Launcher l(kDemo);
  Outcome o = runWebSocketCheck(l.dir, l.run->inNamespace(), "ws://127.0.0.1:3000/ws");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, expectedWebSocketOutput()) << o.err;
}

// ---- The demo page in a browser ----

// Loads url in headless Chromium and returns the page as it stands after the scripts ran.
Outcome browse(const TempDir& dir, std::vector<std::string> prefix, const std::string& url) {
  fs::create_directory(dir / "chromium-profile");
  prefix.insert(prefix.end(),
                {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + (dir / "chromium-profile"),
                 "--virtual-time-budget=20000", "--dump-dom", url});
  return runProgram(dir, prefix, kodaru::testing::scaled(90s));
}

bool checksPassed(const Outcome& o) {
  return !o.timedOut && o.status == 0 &&
         o.out.find(R"(<p class="check" id="websocket">websocket: ok</p>)") != std::string::npos &&
         o.out.find(R"(<p class="check" id="events">events: ok</p>)") != std::string::npos;
}

// Headless Chromium decides when the page has "loaded" on virtual time, which a busy machine can
// end before the WebSocket round trip is back; a page that fails its checks is loaded afresh, at
// most three times in all, before the outcome counts.
Outcome browseUntilChecksPass(const TempDir& dir, const std::vector<std::string>& prefix,
                              const std::string& url) {
  Outcome o;
  for (int attempt = 0; attempt < 3; ++attempt) {
    fs::remove_all(dir / "chromium-profile");
    o = browse(dir, prefix, url);
    if (checksPassed(o)) break;
  }
  return o;
}

void expectChecksPassed(const Outcome& o) {
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find(R"(<p class="check" id="websocket">websocket: ok</p>)"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find(R"(<p class="check" id="events">events: ok</p>)"), std::string::npos)
      << o.out;
}

TEST(Browser, DemoPageChecksPassAgainstTheDemoDirectly) {
  if (!present(kChromium)) return;
  TempDir dir;
  DemoServer demo(dir);
  expectChecksPassed(browseUntilChecksPass(dir, {}, demo.url("/")));
}

TEST(Browser, DemoPageChecksPassThroughTheLauncher) {
  if (!present(kChromium)) return;
  Launcher l(kDemo);
  expectChecksPassed(browseUntilChecksPass(l.dir, l.run->inNamespace(), "http://127.0.0.1:3000/"));
}

}  // namespace
