// Switched protocols: the checks on a 101 answer and the two-way relay after it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <thread>
#include <vector>

#include "forwarding.hpp"
#include "http/drained_read.hpp"
#include "http/upgrade.hpp"
#include "integration/fwd_test_support.hpp"

namespace kodaru::http::testing {
namespace {

using Events = std::vector<std::string>;

const char* kSwitch =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// A null type leaves both fields out, so the same helper also builds the plain GET for the cases
// where an upgrade arrives unasked.
Request upgradeRequest(const char* type) {
  Request r = makeRequest("GET", "/ws");
  if (type) {
    r.header.add("Connection", "Upgrade");
    r.header.add("Upgrade", type);
  }
  return r;
}

// The server end of a loopback connection for the fake writer to hand over, and the client
// end as a blocking socket.
struct ClientPair {
  // Needs no second thread: the kernel completes the blocking connect against the listen queue,
  // and accept() then picks up the waiting connection. The acceptor lives only in this
  // constructor, so just one client can ever connect. The server socket is bound to io, so io has
  // to be declared before the pair and outlive it.
  explicit ClientPair(boost::asio::io_context& io) {
    tcp::acceptor acc(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    client = std::make_unique<TestConn>(connectLoopback(acc.local_endpoint().port()));
    server = std::make_unique<tcp::socket>(acc.accept());
  }
  std::unique_ptr<TestConn> client;
  std::unique_ptr<tcp::socket> server;
};

TEST(Upgrade, ChecksOnThe101Answer) {
  struct Case {
    const char* what;
    const char* requested;  // nullptr: no upgrade asked
    std::string answer;
    bool offerHijack;
    // Expected text on stderr, without the leading 20 characters and the final newline.
    std::string line;
  } cases[] = {
      {"another protocol than requested", "websocket",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n", true,
       "http: proxy error: backend tried to switch protocol \"h2c\" when \"websocket\" was "
       "requested"},
      {"a switch nobody asked for", nullptr, kSwitch, true,
       "http: proxy error: backend tried to switch protocol \"websocket\" when \"\" was "
       "requested"},
      {"a protocol name outside printable ASCII", "websocket",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: w\xe9\r\n\r\n", true,
       "http: proxy error: backend tried to switch to invalid protocol \"w\\xe9\""},
      {"a 101 that names no upgrade", nullptr, "HTTP/1.1 101 Switching Protocols\r\n\r\n", true,
       "http: proxy error: internal error: 101 switching protocols response with non-writable "
       "body"},
      {"no take-over on offer", "websocket", kSwitch, false,
       "http: proxy error: Hijack failed on protocol switch: feature not supported"},
  };
  for (const auto& c : cases) {
    Recorder ends;
    ScriptedUpstream up([&](TestConn& conn, int) {
      conn.readHead();
      conn.send(c.answer);
      // Blocks until the forwarder drops the connection or the wait runs out; a connection kept
      // for reuse would be recorded as "open".
      ends.add(conn.waitClosed() ? "closed" : "open");
    });
    boost::asio::io_context io;
    Transport transport;
    auto fwd = newForwarder(up.port(), transport);
    Request r = upgradeRequest(c.requested);
    FakeWriter w;
    // Declared outside the if so that the client end stays open while the handler runs. Without a
    // pair, hijackSocket stays null and the writer's hijack() answers "feature not supported", the
    // text the last case expects.
    std::optional<ClientPair> pair;
    if (c.offerHijack) {
      pair.emplace(io);
      w.hijackSocket = std::move(pair->server);
    }
    ::testing::internal::CaptureStderr();
    auto res = runHandler(io, **fwd, w, r);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(res, HandlerResult::kReturned) << c.what;
    // One exact event covers several things: no header fields follow the code, no body was
    // written, and no "hijack" was logged, so the connection was not taken over before the answer
    // was refused.
    EXPECT_EQ(w.log.all(), (Events{"status 502"})) << c.what;
    // The first 20 characters of the output are skipped. The min keeps substr from throwing on
    // shorter output: with 5 characters it starts at 5, yields an empty string and the comparison
    // simply fails.
    EXPECT_EQ(err.substr(std::min<size_t>(20, err.size())), c.line + "\n") << c.what;
    // The script adds its verdict after the connection closes, possibly later than the handler's
    // return, so ends may only be read after this wait.
    ASSERT_TRUE(up.waitScriptsDone()) << c.what;
    EXPECT_EQ(ends.at(0), "closed") << c.what << ": a switched connection is never pooled";
  }
}

TEST(Upgrade, RelaysBothWaysWithTheBytesBehindEachHead) {
  // Both bulk transfers outgrow the relay's pipe, so they cross it several times.
  std::string big((3 << 20) + 7, 'u');
  // Marks every 97th byte with a letter that depends on its position (0 gives 'a', 97 gives 't',
  // 194 gives 'm'), so lost or shifted blocks show up in the comparison.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  // The reversed copy makes the two directions carry different data, so bytes sent back to their
  // own sender would not pass as intact.
  std::string bigUp = big;
  std::reverse(bigUp.begin(), bigUp.end());
  Recorder seen;
  ScriptedUpstream up([&](TestConn& c, int) {
    seen.add(c.readHead());
    c.send(std::string(kSwitch) + "upstream-early");
    seen.add(c.readN(18));  // the client's bytes that the front server had read already
    seen.add(c.readN(4));
    c.send("pong");
    // The bulk transfers run one after the other: the client reads all of this before it sends its
    // own. If both ends sent first with blocking sockets, each could wait for the other to read.
    c.send(big);
    seen.add(c.readN(bigUp.size()) == bigUp ? "big up intact" : "big up damaged");
    seen.add(c.waitClosed() ? "closed" : "open");
  });
  boost::asio::io_context io;
  Transport transport;
  auto fwd = newForwarder(up.port(), transport);
  ClientPair pair(io);
  FakeWriter w;
  w.hijackSocket = std::move(pair.server);
  w.hijackReadBuffer = "client-early-bytes";
  Request r = upgradeRequest("websocket");

  // The same fields as in kSwitch, but in name order and with the name spelled
  // Sec-Websocket-Accept, which is how the forwarder writes them out.
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
      "Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n\r\n";
  std::string gotHead, gotPong, gotBig;
  std::thread client([&] {
    TestConn& c = *pair.client;
    // The 14 is the length of "upstream-early". Reading an exact count means that any surplus byte
    // would slip into gotPong and fail there.
    gotHead = c.readN(head.size() + 14);
    c.send("ping");
    gotPong = c.readN(4);
    gotBig = c.readN(big.size());
    c.send(bigUp);
    // Closing the client is what ends the relay here; the script is still waiting for its own side
    // to close.
    c.close();
  });
  // The handler runs on this thread while the blocking client needs its own; neither could
  // progress if they shared one.
  auto res = runHandler(io, **fwd, w, r);
  client.join();
  ASSERT_EQ(res, HandlerResult::kReturned);
  EXPECT_EQ(gotHead, head + "upstream-early") << "the user server's own head, nothing added";
  EXPECT_EQ(gotPong, "pong");
  EXPECT_TRUE(gotBig == big) << "3 MiB relayed intact, got " << gotBig.size();
  ASSERT_TRUE(up.waitScriptsDone());
  EXPECT_TRUE(seen.at(0).starts_with("GET /ws HTTP/1.1\r\n"));
  EXPECT_NE(seen.at(0).find("\r\nConnection: Upgrade\r\n"), std::string::npos);
  EXPECT_NE(seen.at(0).find("\r\nUpgrade: websocket\r\n"), std::string::npos);
  EXPECT_EQ(seen.at(1), "client-early-bytes");
  EXPECT_EQ(seen.at(2), "ping");
  EXPECT_EQ(seen.at(3), "big up intact");
  EXPECT_EQ(seen.at(4), "closed") << "the relay closes the user server's side";
  // No "status 101" event: the head of the switch goes out through the taken-over socket, not
  // through writeHeader.
  EXPECT_EQ(w.log.all(), (Events{"hijack"}));
  EXPECT_EQ(transport.idleConnections(), 0u);
}

// A message larger than the room towards a receiver with small buffers (set before the
// connection, so that its window is small): the relay's send of it is partial and the rest
// waits for room. Every byte arrives, in order. Also with sockets whose reads may claim them
// drained (as the front server's and the forwarder's are), where the relay forwards inside its
// reads.
TEST(Upgrade, MessageLargerThanTheRoomAheadArrivesWhole) {
  for (bool claims : {false, true}) {
    boost::asio::io_context io;
    ClientPair clientSide(io);
    int small = 4096;
    tcp::acceptor acc(io);
    // Opened, bound and set listening in separate steps because the one-step constructor would
    // already listen before the buffer size could be set. Accepted sockets inherit the size from
    // the listener.
    acc.open(tcp::v4());
    ::setsockopt(acc.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    acc.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acc.listen();
    tcp::socket relayUp(io);
    relayUp.open(tcp::v4());
    ::setsockopt(relayUp.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    relayUp.connect(acc.local_endpoint());
    // release() gives up the descriptor, so TestConn becomes its only owner and closes it.
    TestConn upstreamPeer(acc.accept().release());
    if (claims) {
      // Both relay ends get the option, since each is read from in one direction. TCP_INQ makes
      // the kernel report with a read how many bytes are still queued.
      for (tcp::socket* s : {clientSide.server.get(), &relayUp}) {
        int on = 1;
        ::setsockopt(s->native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
        allowDrainClaims(*s);
      }
    }
    std::vector<std::string> messages;
    for (int m = 0; m < 3; ++m) {
      // Sizes are 12000, 13000 and 14000, each well above the 4096 asked for the buffers. Letter
      // and digits differ per message, for example '2' at offset 61 of the second, so a mix-up
      // between messages is noticed.
      std::string msg(12000 + static_cast<size_t>(m) * 1000, static_cast<char>('a' + m));
      for (size_t i = 0; i < msg.size(); i += 61) msg[i] = static_cast<char>('0' + (m + i) % 10);
      messages.push_back(std::move(msg));
    }
    int intact = 0;
    std::thread peers([&] {
      // One message at a time: the relay reads each whole (short of its read size), so it goes
      // out as a message, not as a bulk transfer.
      for (const std::string& msg : messages) {
        clientSide.client->send(msg);
        // Waiting for the whole message keeps two from merging in one read. On a mismatch the loop
        // stops early, but the client is still closed below, so the relay can end and intact stays
        // under 3.
        if (upstreamPeer.readN(msg.size()) != msg) break;
        ++intact;
      }
      clientSide.client->close();
    });
    bool done = false;
    // The relay works on the two sockets by reference, so they must stay alive until done is set.
    boost::asio::co_spawn(io, relayConnections(*clientSide.server, "", relayUp, ""),
                          [&done](std::exception_ptr e) {
                            if (e) std::rethrow_exception(e);
                            done = true;
                          });
    auto deadline = std::chrono::steady_clock::now() + kodaru::testing::scaled(20s);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(50));
    }
    // intact is a plain int written by the other thread; the join makes it safe to read.
    peers.join();
    EXPECT_EQ(intact, 3) << "each message arrived whole and in order, claims " << claims;
    EXPECT_TRUE(done) << "the client closing ends the relay, claims " << claims;
  }
}

TEST(Upgrade, UpstreamClosingEndsTheRelay) {
  ScriptedUpstream up([&](TestConn& c, int) {
    c.readHead();
    // The script returns right after this, and the TestConn destructor closes the connection
    // behind the last bytes.
    c.send(std::string(kSwitch) + "bye");
  });
  boost::asio::io_context io;
  Transport transport;
  auto fwd = newForwarder(up.port(), transport);
  ClientPair pair(io);
  FakeWriter w;
  w.hijackSocket = std::move(pair.server);
  // A POST with a lower-case "upgrade" token: the switch must still be recognised, and the relayed
  // head gains a Content-Length: 0 line that the GET case does not have.
  Request r = makeRequest("POST", "/ws");
  r.header.add("Connection", "upgrade");
  r.header.add("Upgrade", "websocket");
  auto res = runHandler(io, **fwd, w, r);
  ASSERT_EQ(res, HandlerResult::kReturned);
  std::string all = pair.client->readToEnd();
  // readToEnd also returns on a time-out, so eof() is needed to tell a real close from silence.
  EXPECT_TRUE(pair.client->eof()) << "client connection closed";
  EXPECT_TRUE(
      all.starts_with("HTTP/1.1 101 Switching Protocols\r\nContent-Length: 0\r\n"
                      "Connection: Upgrade\r\n"))
      << all;
  EXPECT_TRUE(all.ends_with("\r\n\r\nbye"));
}

TEST(Upgrade, LongHeadAndCancellation) {
  // Larger than the 4096-byte buffer of the writer that FakeWriter hands over, so the head cannot
  // pass through it in one piece.
  std::string bigValue(6000, 'v');
  ScriptedUpstream up([&](TestConn& c, int) {
    c.readHead();
    c.send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "X-Big: " +
        bigValue + "\r\n\r\n");
    // Holds the upstream side open, so that neither peer closes first and the cancellation is what
    // ends the relay.
    c.waitClosed();
  });
  boost::asio::io_context io;
  Transport transport;
  auto fwd = newForwarder(up.port(), transport);
  ClientPair pair(io);
  FakeWriter w;
  w.hijackSocket = std::move(pair.server);
  Request r = upgradeRequest("websocket");
  Cancellation cancel;
  r.cancel = &cancel;
  // Once the head is through, the request is cancelled: that ends the relay.
  std::string head;
  std::thread client([&] {
    head = pair.client->readHead();
    // Posted so that fire() runs on the thread driving io, where the relay's own work runs, and
    // not on the client thread.
    boost::asio::post(io, [&] { cancel.fire(); });
  });
  auto res = runHandler(io, **fwd, w, r);
  client.join();
  ASSERT_EQ(res, HandlerResult::kReturned);
  EXPECT_NE(head.find("\r\nX-Big: " + bigValue + "\r\n"), std::string::npos) << head.size();
  EXPECT_TRUE(pair.client->waitClosed());
}

TEST(Upgrade, AnswerOtherThan101IsAnOrdinaryResponse) {
  ScriptedUpstream up([&](TestConn& c, int) {
    c.readHead();
    c.send(
        "HTTP/1.1 200 OK\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Content-Length: 2\r\n\r\nno");
  });
  boost::asio::io_context io;
  Transport transport;
  auto fwd = newForwarder(up.port(), transport);
  FakeWriter w;
  Request r = upgradeRequest("websocket");
  ASSERT_EQ(runHandler(io, **fwd, w, r), HandlerResult::kReturned);
  // Connection and Upgrade are removed from the answer, the body "no" arrives as a normal write,
  // and no take-over is tried although the request asked for a switch.
  EXPECT_EQ(w.log.all(), (Events{"status 200 Content-Length=2", "write no"}));
}

}  // namespace
}  // namespace kodaru::http::testing
