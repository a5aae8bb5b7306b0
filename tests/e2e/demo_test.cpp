// The demo user server that `make run` launches, on its own: its page with keep-alive and
// pipelining, the WebSocket echo at /ws byte for byte, and the event stream at /events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/support.hpp"

namespace {

using namespace e2e;

// Three requests go out in one write, so the server has to answer them in order from bytes it may
// already hold. The POST body is exactly 5 bytes; taking more or fewer would garble the HEAD
// request right behind it.
TEST(DemoServer, ServesItsPageWithKeepAliveAndPipelining) {
  TempDir dir;
  DemoServer demo(dir);
  Client c(connectLoopback(demo.port()));
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(
      c.send("GET / HTTP/1.1\r\nHost: demo\r\nX-Probe: <b>\r\n\r\n"
             "POST /nothing-here HTTP/1.1\r\nHost: demo\r\nContent-Length: 5\r\n\r\nhello"
             "HEAD / HTTP/1.1\r\nHost: demo\r\nConnection: close\r\n\r\n"));
  Response page = c.read();
  Response missing = c.read();
  // A HEAD response announces a Content-Length but carries no body, so this read differs from the
  // two before it.
  Response head = c.read(true);
  EXPECT_TRUE(c.closedByPeer());

  EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("&lt;b&gt;"), std::string::npos);  // the header, escaped
  // The element ids and text layout must stay in step with the browser tests, which look for the
  // same paragraphs once scripts have changed "connecting" to "ok".
  EXPECT_NE(page.body.find("<p class=\"check\" id=\"websocket\">websocket: connecting</p>"),
            std::string::npos);
  EXPECT_NE(page.body.find("<p class=\"check\" id=\"events\">events: connecting</p>"),
            std::string::npos);
  EXPECT_EQ(missing.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.header("Connection"), "close");
  // The page reflects request headers, so its length depends on the request. Editing the headers
  // of the GET or the HEAD above can upset this equality.
  EXPECT_EQ(head.header("Content-Length"), page.header("Content-Length"));
}

// ---- WebSocket ----

const std::string kHandshake =
    "GET /ws HTTP/1.1\r\nHost: demo\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A client frame: first byte b0, masked with a fixed key unless told otherwise.
std::string clientFrame(uint8_t b0, const std::string& payload, bool masked = true) {
  // b0 holds the FIN bit and the opcode together: 0x81 is a complete text message, 0x01 the first
  // fragment of one, 0x80 a last continuation, 0x89 a ping.
  std::string out(1, static_cast<char>(b0));
  uint8_t maskBit = masked ? 0x80 : 0;
  // The shortest length form is used: 125 fits in the second byte, 126 becomes the marker 126 and
  // the bytes 00 7E, and 65536 needs the marker 127 and eight bytes, high byte first.
  if (payload.size() < 126) {
    out += static_cast<char>(maskBit | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(maskBit | 126);
    for (int i = 1; i >= 0; --i) out += static_cast<char>(payload.size() >> (i * 8));
  } else {
    out += static_cast<char>(maskBit | 127);
    // Widening to 64 bits keeps the shift by 56 defined even where size_t has 32 bits.
    for (int i = 7; i >= 0; --i) out += static_cast<char>(uint64_t{payload.size()} >> (i * 8));
  }
  if (!masked) return out + payload;
  const char key[4] = {'\x11', '\x22', '\x33', '\x44'};
  out.append(key, 4);
  // The key index restarts with each frame: 'h' (0x68) at position 0 goes out as 0x68 ^ 0x11 =
  // 0x79.
  for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

struct ServerFrame {
  uint8_t b0 = 0;
  std::string payload;
};

// One frame from the server, which must come unmasked.
std::optional<ServerFrame> readServerFrame(Client& c) {
  std::optional<std::string> head = c.readExactly(2);
  if (!head) return std::nullopt;
  ServerFrame f{static_cast<uint8_t>((*head)[0]), {}};
  uint8_t b1 = static_cast<uint8_t>((*head)[1]);
  // A fatal ASSERT cannot be used in a function that returns a value, so a masked frame is
  // recorded as a failure and reading goes on.
  EXPECT_EQ(b1 & 0x80, 0) << "server frames are not masked";
  uint64_t length = b1 & 0x7F;
  if (length >= 126) {
    std::optional<std::string> ext = c.readExactly(length == 126 ? 2 : 8);
    if (!ext) return std::nullopt;
    length = 0;
    // The cast to unsigned stops bytes from 0x80 up from being sign-extended over the length. For
    // 70000 the last three bytes 01 11 70 build up 0x11170.
    for (char ch : *ext) length = (length << 8) | static_cast<uint8_t>(ch);
  }
  std::optional<std::string> payload = c.readExactly(length);
  if (!payload) return std::nullopt;
  f.payload = *payload;
  return f;
}

std::string closePayload(uint16_t code) {
  // The braces pick the constructor that takes a list of characters, giving two bytes, high one
  // first: 1000 is 0x03E8, so 03 E8.
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

TEST(DemoWebSocket, HandshakeEchoPingAndClose) {
  TempDir dir;
  DemoServer demo(dir);
  Client c(connectLoopback(demo.port()));
  std::string big(70000, '\0');
  // Multiplying by 7 runs through all 256 byte values before repeating, so lost or shifted bytes
  // show up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // The first frame rides right behind the handshake, in the same write.
  ASSERT_TRUE(c.send(kHandshake + clientFrame(0x81, "hello")));
  // The accept value is computed from the key in kHandshake; changing the key means changing this
  // text too.
  EXPECT_EQ(c.readUntil("\r\n\r\n"),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  std::optional<ServerFrame> f = readServerFrame(c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->b0, 0x81);
  EXPECT_EQ(f->payload, "hello");

  // Binary of every length class; a message in three fragments with a ping between them.
  for (size_t size :
       {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, big.size()}) {
    // The sizes sit on both sides of each change of length form, 125/126 and 65535/65536, with an
    // empty message and one of 70000 bytes at the ends.
    SCOPED_TRACE(size);
    ASSERT_TRUE(c.send(clientFrame(0x82, big.substr(0, size))));
    f = readServerFrame(c);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->b0, 0x82);
    EXPECT_EQ(f->payload, big.substr(0, size));
  }
  ASSERT_TRUE(c.send(clientFrame(0x01, "frag") + clientFrame(0x89, "are you there") +
                     clientFrame(0x00, "mented ") + clientFrame(0x80, "\xE2\x9C\x93")));
  f = readServerFrame(c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->b0, 0x8A);  // the pong comes first: the message is not complete yet
  EXPECT_EQ(f->payload, "are you there");
  f = readServerFrame(c);
  ASSERT_TRUE(f);
  // Three fragments come back as one unfragmented text frame.
  EXPECT_EQ(f->b0, 0x81);
  EXPECT_EQ(f->payload, "fragmented \xE2\x9C\x93");

  ASSERT_TRUE(c.send(clientFrame(0x88, closePayload(1000) + "bye")));
  f = readServerFrame(c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->b0, 0x88);
  // The reply repeats the code but not the reason "bye".
  EXPECT_EQ(f->payload, closePayload(1000));
  EXPECT_TRUE(c.closedByPeer());
}

struct BadFrameCase {
  const char* name;
  std::string frames;
  uint16_t code;
};

TEST(DemoWebSocket, ClosesOnProtocolErrors) {
  // 1002 stands for broken framing, 1007 for bad text. 0xC1 is 0x81 with a reserved bit set, 0x09
  // is a ping without FIN, and 126 bytes is one over the limit for control frames. C3 needs a
  // continuation byte, which 28 is not; ED A0 80 would encode a surrogate.
  const BadFrameCase cases[] = {
      {"unmasked", clientFrame(0x81, "x", false), 1002},
      {"reserved bit", clientFrame(0xC1, "x"), 1002},
      {"reserved opcode", clientFrame(0x83, "x"), 1002},
      {"continuation first", clientFrame(0x80, "x"), 1002},
      {"new message inside a fragmented one", clientFrame(0x01, "a") + clientFrame(0x81, "b"),
       1002},
      {"fragmented ping", clientFrame(0x09, "x"), 1002},
      {"long ping", clientFrame(0x89, std::string(126, 'x')), 1002},
      {"text that is not UTF-8", clientFrame(0x81, "\xC3\x28"), 1007},
      {"surrogate in text", clientFrame(0x81, "\xED\xA0\x80"), 1007},
  };
  TempDir dir;
  DemoServer demo(dir);
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    // One server takes all the cases, each on a new connection, so it must also survive every
    // earlier error.
    Client c(connectLoopback(demo.port()));
    ASSERT_TRUE(c.send(kHandshake + bad.frames));
    // The handshake itself is valid, so the error arrives as a close frame after the upgrade
    // response.
    ASSERT_TRUE(c.readUntil("\r\n\r\n"));
    std::optional<ServerFrame> f = readServerFrame(c);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->b0, 0x88);
    EXPECT_EQ(f->payload, closePayload(bad.code));
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(DemoWebSocket, RefusesBadHandshakes) {
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
  };
  const Case cases[] = {
      {"plain GET", "GET /ws HTTP/1.1\r\nHost: demo\r\n\r\n", "HTTP/1.1 426 Upgrade Required"},
      {"no key",
       "GET /ws HTTP/1.1\r\nHost: demo\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"old version",
       "GET /ws HTTP/1.1\r\nHost: demo\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required"},
  };
  TempDir dir;
  DemoServer demo(dir);
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    Client c(connectLoopback(demo.port()));
    Response r = c.roundTrip(bad.request);
    EXPECT_EQ(r.statusLine, bad.statusLine);
    // These extra checks are tied to the case names; renaming a case silently drops its check.
    if (std::string(bad.name) == "old version") {
      EXPECT_EQ(r.header("Sec-WebSocket-Version"), "13");
    }
    if (std::string(bad.name) == "plain GET") {
      EXPECT_EQ(r.header("Upgrade"), "websocket");
    }
    EXPECT_TRUE(c.closedByPeer());
  }
}

// ---- Event stream ----

std::string events(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    out += "id: " + std::to_string(i) + "\ndata: event " + std::to_string(i) + "\n\n";
  }
  return out;
}

TEST(DemoEvents, NumberedEventsChunkedOrCloseDelimited) {
  TempDir dir;
  DemoServer demo(dir);
  Client c(connectLoopback(demo.port()));
  Response r = c.roundTrip("GET /events?count=3 HTTP/1.1\r\nHost: demo\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, events(1, 3));
  // The connection is kept; a reconnecting client's Last-Event-ID carries the numbering on.
  r = c.roundTrip("GET /events?count=2 HTTP/1.1\r\nHost: demo\r\nLast-Event-ID: 41\r\n\r\n");
  EXPECT_TRUE(r.complete);
  // Numbering resumes after 41, and count limits the events sent rather than the last number: 42
  // and 43.
  EXPECT_EQ(r.body, events(42, 2));

  Client old(connectLoopback(demo.port()));
  r = old.roundTrip("GET /events?count=2 HTTP/1.0\r\n\r\n");
  // HTTP/1.0 has no chunked coding, so only the closing connection can mark the end of the body.
  EXPECT_EQ(r.header("Transfer-Encoding"), "");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(r.complete);  // ended by the close
  EXPECT_EQ(r.body, events(1, 2));
}

TEST(DemoEvents, EndlessStreamArrivesEventByEvent) {
  TempDir dir;
  DemoServer demo(dir);
  Client c(connectLoopback(demo.port()));
  // The body never ends, so the test reads it piece by piece instead of waiting for a whole
  // response.
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: demo\r\n\r\n"));
  ASSERT_TRUE(c.readUntil("\r\n\r\n"));
  // Each event is a chunk of its own, sent as it happens.
  for (int i = 1; i <= 3; ++i) {
    std::string event = events(i, 1);
    std::optional<std::string> size = c.readUntil("\r\n");
    ASSERT_TRUE(size);
    // The size line is hexadecimal, and stoul stops at its CR: event 1 has 21 bytes, sent as 15.
    EXPECT_EQ(std::stoul(*size, nullptr, 16), event.size());
    // The two extra bytes are the CRLF that ends the chunk; left unread, they would be taken for
    // the next size line.
    EXPECT_EQ(c.readExactly(event.size() + 2), event + "\r\n");
  }
}

}  // namespace
