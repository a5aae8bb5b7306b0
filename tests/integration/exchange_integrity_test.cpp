// Adversarial exchanges through the real front server and forwarder: heads that nearly repeat
// the one before, answers to a client whose window takes a few bytes at a time, an upstream that
// drops its connections at random under many concurrent requests, and many switched connections
// ending at once. Every byte must arrive once, in order, in the exchange it belongs to.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "completion.hpp"
#include "forwarding.hpp"
#include "http/chunked.hpp"
#include "integration/chunked_wire.hpp"
#include "integration/front_fixture.hpp"
#include "integration/fwd_test_support.hpp"
#include "integration/http_test_support.hpp"

namespace kodaru::http::testing {
namespace {

// The request target's path of a head ("GET /x HTTP/1.1..." gives "/x").
std::string targetOf(const std::string& head) {
  size_t sp = head.find(' ');
  return head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
}

// A field's value in a head (names as spelt), or "" when absent.
std::string fieldOf(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

std::string patterned(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) % 256);
  return s;
}

// A response's head (date masked) and body as a client reads it: by length, chunked, or none.
std::string readAnswer(TestConn& c, bool head = false) {
  std::string h = c.readHead();
  if (h.empty()) return "<closed>";
  std::string out = maskDate(h);
  int status = std::stoi(h.substr(9, 3));
  if (status >= 100 && status < 200) return out;
  if (head || status == 204 || status == 304) return out;
  std::string length = fieldOf(h, "Content-Length");
  if (!length.empty()) return out + c.readN(std::stoul(length));
  if (fieldOf(h, "Transfer-Encoding") == "chunked") {
    ChunkedDecoder decoder;
    std::string body;
    std::string pending;
    while (!decoder.done()) {
      if (pending.empty()) {
        pending = c.readN(1);
        if (pending.empty()) return out + body + "<cut>";
      }
      auto step = decoder.decode(pending);
      if (!step) return out + body + "<bad chunk>";
      body.append(step->data);
      pending.erase(0, step->consumed);
    }
    return out + body;
  }
  return out + c.readToEnd();
}

// Field lines the user's server answers with, by index: near repeats of one another.
std::vector<std::string> nearlyAlikeHeads() {
  std::vector<std::string> heads = {
      "Content-Type: text/plain\r\nX-Up: 1\r\n",
      "Content-Type: text/plain\r\n",
      "X-Up: 1\r\nContent-Type: text/plain\r\n",
      "Content-Typ: text/plain\r\nX-Up: 1\r\n",
      "Content-Type-X: text/plain\r\nX-Up: 1\r\n",
      "content-type: text/plain\r\nx-up: 1\r\n",
      "Content-type: text/plain\r\nX-up: 1\r\n",
      "Set-Cookie: a=1\r\nX-Up: 1\r\nSet-Cookie: b=2\r\n",
      "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Up: 1\r\n",
      "X-Up: 1\r\nSet-Cookie: b=2\r\nSet-Cookie: a=1\r\n",
      "Set-Cookie: a=1\r\nX-Up: 1\r\nset-cookie: b=2\r\n",
      "Content-Type: text/plain\r\nX-Up: 1\r\n  folded\r\n",
      "Content-Type: text/plain\r\nX-Up: \x01\r\n",
      "Content-Type: text/plain\r\nX-Up : 1\r\n",
      "Abcdefgh-Ijklmnop-Qrstuv: 1\r\nX-Up: 1\r\n",
      "Abcdefgh-Ijklmnop-Qrstuw: 1\r\nX-Up: 1\r\n",
      "Abcdefgh: 1\r\nAbcdefg: 2\r\nAbcdefghi: 3\r\n",
      "Abcdefgh: 1\r\nAbcdefgi: 2\r\nAbcdefghi: 3\r\n",
      "",
      "Content-Type: text/plain\r\nX-Up:1\r\n",
      "Content-Type: text/plain\r\nX-Up: 1\r\nVary: a\r\nVary: b\r\n",
      "Content-Type: text/plain\r\nX-Up: 1\nVary: a\r\n",
  };
  std::string many;
  for (int i = 0; i < 33; ++i)
    many += "X-F" + std::to_string(100 + i) + ": " + std::to_string(i) + "\r\n";
  heads.push_back(many);
  heads.push_back(many.substr(0, many.size() - 12));  // 32 fields
  return heads;
}

// Each answer equals the answer to the same head read cold (after a head of names seen nowhere
// else), whatever heads came before it on any connection, over three client connections taking
// turns and the upstream connections the pool hands out.
TEST(ExchangeIntegrity, NearlyRepeatedHeadsAnsweredAsIfAlone) {
  const std::vector<std::string> heads = nearlyAlikeHeads();
  Front f([&heads](TestConn& c, int) {
    while (true) {
      std::string head = c.readHead();
      if (head.empty()) return;
      std::string target = targetOf(head);
      std::string lines =
          target == "/cold" ? "X-Cold-Unique-Name-Zz: 1\r\n" : heads[std::stoul(target.substr(1))];
      // The framing line first: heads whose names are the start of another's.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + lines + "\r\nok");
    }
  });
  auto exchange = [](std::unique_ptr<TestConn>& c, const std::string& target) {
    c->send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    return readAnswer(*c);
  };
  std::vector<std::string> cold;
  for (size_t k = 0; k < heads.size(); ++k) {
    auto c = f.connect();
    exchange(c, "/cold");
    cold.push_back(exchange(c, "/" + std::to_string(k)));
    ASSERT_NE(cold.back(), "<closed>") << k;
  }
  EXPECT_NE(cold[12].find("502 Bad Gateway"), std::string::npos) << cold[12];
  EXPECT_NE(cold[0].find("X-Up: 1"), std::string::npos) << cold[0];
  std::mt19937 rng(7);
  std::vector<std::unique_ptr<TestConn>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(f.connect());
  for (int round = 0; round < 400; ++round) {
    size_t k = rng() % heads.size();
    auto& c = clients[rng() % clients.size()];
    ASSERT_EQ(exchange(c, "/" + std::to_string(k)), cold[k]) << "round " << round << " head " << k;
  }
  // Exchanges at the same time on every client, so on as many upstream connections, their
  // heads parsed in whatever order the workers come to them.
  for (int round = 0; round < 200; ++round) {
    size_t k[3];
    for (size_t i = 0; i < clients.size(); ++i) {
      k[i] = rng() % heads.size();
      clients[i]->send("GET /" + std::to_string(k[i]) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      ASSERT_EQ(readAnswer(*clients[i]), cold[k[i]]) << "round " << round << " head " << k[i];
    }
  }
  EXPECT_GE(f.up.connections(), 3);
}

// Answers of tiny chunks to a real client, twice on one connection: the client gets the same
// data and trailer, and when the chunks arrive together it gets their data in a few large
// chunks rather than one chunk (and one write) per chunk received.
TEST(ExchangeIntegrity, TinyChunkedAnswersReachTheClientExactly) {
  struct Case {
    const char* what;
    size_t dataBytes;
    size_t chunkSize;
    std::string ext;
    std::vector<size_t> pieces;  // sizes of the upstream's sends, with pauses; empty: one send
    bool gathered;               // at least 100 data bytes per chunk on average
  } cases[] = {
      {"4000 one-byte chunks at once", 4000, 1, "", {}, true},
      {"one-byte chunks with extensions", 4000, 1, ";a=b;c", {}, true},
      {"cut at every kind of place, arriving slowly", 60, 1, ";e=1", {1, 2, 3, 5, 7, 11}, false},
  };
  for (const auto& c : cases) {
    std::string data = patternedBytes(c.dataBytes);
    Front f([&](TestConn& conn, int) {
      while (!conn.readHead().empty()) {
        sendInPieces(conn,
                     "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         chunkedWire(data, c.chunkSize, c.ext, "X-Sum: 42\r\n"),
                     c.pieces);
      }
    });
    auto client = f.connect();
    for (int round = 0; round < 2; ++round) {
      client->send("GET /tiny HTTP/1.1\r\nHost: h\r\nTe: trailers\r\n\r\n");
      EXPECT_EQ(
          maskDate(client->readHead()),
          "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nDate: *\r\nTransfer-Encoding: chunked\r\n\r\n")
          << c.what;
      std::string got;
      ChunkedRead body = readChunked(*client, got);
      ASSERT_TRUE(body.valid && body.complete) << c.what << " round " << round;
      EXPECT_TRUE(body.data == data) << c.what << ": " << body.data.size() << " bytes";
      EXPECT_EQ(body.trailer, "X-Sum: 42\r\n") << c.what;
      if (c.gathered) {
        EXPECT_LE(body.chunks * 100, c.dataBytes) << c.what << ": " << body.chunks << " chunks";
      }
    }
  }
}

// A stream's pieces each pass as soon as they are in, both ways: the sender sends the next
// piece only once the other end has the one before, so a piece held back for more to come
// would stall the stream. Each piece comes as one chunk, as one-byte chunks in one send, or
// cut in two sends with a pause between.
TEST(ExchangeIntegrity, StreamedPiecesPassOneAtATimeBothWays) {
  enum class Framing { kOneChunk, kByteChunks, kCutInTwo };
  struct Case {
    const char* what;
    bool upload;
    Framing framing;
  } cases[] = {
      {"answer, a chunk per piece", false, Framing::kOneChunk},
      {"answer, one-byte chunks", false, Framing::kByteChunks},
      {"answer, a piece cut in two", false, Framing::kCutInTwo},
      {"request body, a chunk per piece", true, Framing::kOneChunk},
      {"request body, one-byte chunks", true, Framing::kByteChunks},
      {"request body, a piece cut in two", true, Framing::kCutInTwo},
  };
  constexpr int kPieces = 5;
  auto piece = [](int i) {
    return "data: " + std::to_string(i) + std::string(i * 9, 'x') + "\n\n";
  };
  std::string all;
  for (int i = 0; i < kPieces; ++i) all += piece(i);
  for (const auto& c : cases) {
    // Pieces the receiving end has whole so far.
    std::atomic<int> arrived{0};
    auto waitArrived = [&arrived](int n) {
      auto deadline = std::chrono::steady_clock::now() + kWait;
      while (arrived < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return arrived >= n;
    };
    auto sendPiece = [&c](TestConn& to, int i, const std::string& p) {
      noDelay(to.fd());
      std::string wire = chunkedWire(p, c.framing == Framing::kByteChunks ? 1 : p.size());
      wire.resize(wire.size() - 5);  // without the last chunk
      if (c.framing != Framing::kCutInTwo) {
        to.send(wire);
        return;
      }
      size_t cut = wire.size() / 2 + static_cast<size_t>(i);
      to.send(wire.substr(0, cut));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      to.send(wire.substr(cut));
    };
    // The receiving end: each piece whole, in order, then the end of the body.
    auto receive = [&](TestConn& from) {
      std::string got;
      size_t want = 0;
      for (int i = 0; i < kPieces; ++i) {
        want += piece(i).size();
        ChunkedRead r = readChunked(from, got, want);
        if (r.data != all.substr(0, want)) return "piece " + std::to_string(i) + ": " + r.data;
        ++arrived;
      }
      ChunkedRead r = readChunked(from, got);
      return std::string(r.complete && r.data == all ? "whole" : "not ended");
    };
    Recorder rec;
    Front f([&](TestConn& conn, int) {
      conn.readHead();
      if (c.upload) {
        rec.add(receive(conn));
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        return;
      }
      conn.send(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
          "chunked\r\n\r\n");
      for (int i = 0; i < kPieces; ++i) {
        sendPiece(conn, i, piece(i));
        if (!waitArrived(i + 1)) return;
      }
      conn.send("0\r\n\r\n");
    });
    auto client = f.connect();
    if (c.upload) {
      client->send("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (int i = 0; i < kPieces; ++i) {
        sendPiece(*client, i, piece(i));
        if (!waitArrived(i + 1)) break;
      }
      client->send("0\r\n\r\n");
      EXPECT_TRUE(client->readHead().starts_with("HTTP/1.1 200 OK\r\n")) << c.what;
      ASSERT_TRUE(f.up.waitScriptsDone()) << c.what;
      EXPECT_EQ(rec.at(0), "whole") << c.what;
    } else {
      client->send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_TRUE(client->readHead().starts_with("HTTP/1.1 200 OK\r\n")) << c.what;
      EXPECT_EQ(receive(*client), "whole") << c.what;
    }
    EXPECT_EQ(arrived, kPieces) << c.what;
  }
}

// A client with a small receive window that reads a little at a time, with answers of every
// framing pipelined behind one another: HEAD, interim answers, bodies by length and chunked,
// an empty one. Every byte arrives once, in order.
TEST(ExchangeIntegrity, PipelinedAnswersToASlowSmallWindow) {
  Front f([](TestConn& c, int) {
    while (true) {
      std::string head = c.readHead();
      if (head.empty()) return;
      std::string target = targetOf(head);
      bool isHead = head.starts_with("HEAD ");
      // /kind/size/seed
      size_t a = target.find('/', 1);
      size_t b = target.find('/', a + 1);
      std::string kind = target.substr(1, a - 1);
      size_t size = std::stoul(target.substr(a + 1, b - a - 1));
      unsigned seed = static_cast<unsigned>(std::stoul(target.substr(b + 1)));
      std::string body = patterned(size, seed);
      if (kind == "hint") c.send("HTTP/1.1 103 Early Hints\r\nLink: </s>; rel=preload\r\n\r\n");
      if (kind == "chunked") {
        std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < size; at += 1000) {
          std::string piece = body.substr(at, 1000);
          char len[16];
          std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
          out += len + piece + "\r\n";
        }
        c.send(out + "0\r\n\r\n");
      } else {
        c.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(size) + "\r\n\r\n" + (isHead ? "" : body));
      }
    }
  });
  struct Step {
    std::string method, kind;
    size_t size;
  };
  const std::vector<Step> steps = {
      {"GET", "len", 70001}, {"HEAD", "len", 5000},     {"GET", "len", 0},
      {"GET", "hint", 3},    {"GET", "chunked", 40001}, {"HEAD", "len", 1},
      {"GET", "len", 1},     {"GET", "hint", 300000},   {"GET", "len", 4096},
      {"GET", "chunked", 1}, {"HEAD", "chunked", 0},    {"GET", "len", 1 << 20},
  };
  for (int window : {1024, 4096}) {
    auto c = f.connect(window);
    std::string all;
    for (size_t i = 0; i < steps.size(); ++i) {
      all += steps[i].method + " /" + steps[i].kind + "/" + std::to_string(steps[i].size) + "/" +
             std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    }
    c->send(all);
    // A slow reader: the window stays full most of the time, so the server's sends are short.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      if (s.kind == "hint") {
        ASSERT_EQ(readAnswer(*c), "HTTP/1.1 103 Early Hints\r\nLink: </s>; rel=preload\r\n\r\n")
            << "window " << window << " step " << i;
      }
      std::string got = readAnswer(*c, s.method == "HEAD");
      size_t end = got.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << "window " << window << " step " << i << ": " << got;
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, end);
      std::string body = got.substr(end + 4);
      std::string want = s.method == "HEAD" ? "" : patterned(s.size, static_cast<unsigned>(i));
      ASSERT_TRUE(body == want) << "window " << window << " step " << i << ": " << body.size()
                                << " bytes of " << want.size() << "\n"
                                << got.substr(0, end);
      if (s.method == "HEAD" && s.kind == "len") {
        EXPECT_EQ(fieldOf(got, "Content-Length"), std::to_string(s.size));
      }
    }
    EXPECT_TRUE(c->quietFor(std::chrono::milliseconds(100))) << "bytes after the last answer";
  }
}

// Clients that reset in the middle of a large answer, while another client's pipelined answers
// go on: the others get theirs whole, and the server goes on serving.
TEST(ExchangeIntegrity, ClientsResettingMidAnswerLeaveOthersWhole) {
  Front f([](TestConn& c, int) {
    while (true) {
      std::string head = c.readHead();
      if (head.empty()) return;
      size_t size = std::stoul(targetOf(head).substr(1));
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
             patterned(size, static_cast<unsigned>(size)));
    }
  });
  std::atomic<bool> stop{false};
  std::thread resetting([&] {
    while (!stop) {
      auto c = f.connect(2048);
      c->send("GET /3000000 HTTP/1.1\r\nHost: h\r\n\r\nGET /5 HTTP/1.1\r\nHost: h\r\n\r\n");
      c->readN(5000);
      c->reset();
    }
  });
  for (int round = 0; round < 20; ++round) {
    auto c = f.connect(4096);
    c->send("GET /200000 HTTP/1.1\r\nHost: h\r\n\r\nGET /7 HTTP/1.1\r\nHost: h\r\n\r\n");
    for (size_t size : {200000u, 7u}) {
      std::string got = readAnswer(*c);
      size_t end = got.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << got;
      ASSERT_TRUE(got.substr(end + 4) == patterned(size, static_cast<unsigned>(size)))
          << "round " << round << " size " << size;
    }
  }
  stop = true;
  resetting.join();
}

enum class UpstreamDrops { kConnectionCloseAnswers, kIdleSocketsClosedLater, kQuietSocketsClosed };

// Many clients at once over a pool whose connections the user's server ends at random: by
// answers that say Connection: close, or by closing a kept-alive socket a moment after its
// answer. Each answer echoes its own request's target and body, so one exchange's answer in
// another would show. GETs must all succeed; a POST is never retried, so one sent on a
// connection the server is closing at that moment may get a 502, but never another's answer.
class PoolChurnTest : public ::testing::TestWithParam<UpstreamDrops> {};

TEST_P(PoolChurnTest, EveryAnswerIsItsOwnRequests) {
  const UpstreamDrops drops = GetParam();
  Front f([drops](TestConn& c, int index) {
    std::mt19937 rng(static_cast<unsigned>(index) * 7919u + 1);
    while (true) {
      std::string head = c.readHead();
      if (head.empty()) return;
      std::string length = fieldOf(head, "Content-Length");
      std::string body = length.empty() ? "" : c.readN(std::stoul(length));
      std::string echo = targetOf(head) + "|" + body;
      bool closeNow = drops == UpstreamDrops::kConnectionCloseAnswers && rng() % 3 == 0;
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(echo.size()) + "\r\n" +
             (closeNow ? "Connection: close\r\n" : "") + "\r\n" + echo);
      if (closeNow) return;
      if (drops == UpstreamDrops::kIdleSocketsClosedLater && rng() % 3 == 0) {
        // Closes the kept-alive socket a little later, whatever arrives meanwhile.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        return;
      }
      if (drops == UpstreamDrops::kQuietSocketsClosed && rng() % 3 == 0) {
        // Closes the kept-alive socket when nothing came for a moment; a request that did
        // come is answered.
        if (c.quietFor(std::chrono::milliseconds(rng() % 3))) return;
      }
    }
  });
  constexpr int kClients = 12;
  constexpr int kRequests = 40;
  std::atomic<int> failedPosts{0};
  std::vector<std::string> faults(kClients);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) + 100);
      auto c = f.connect();
      for (int i = 0; i < kRequests && faults[t].empty(); ++i) {
        std::string target = "/c" + std::to_string(t) + "-" + std::to_string(i);
        bool post = rng() % 2 == 0;
        if (rng() % 10 == 0) {
          // A client gone while its request waits for a connection.
          auto gone = f.connect();
          gone->send("GET /gone HTTP/1.1\r\nHost: h\r\n\r\n");
          gone->reset();
        }
        std::string body = post ? "body-" + std::to_string(t * 1000 + i) : "";
        c->send((post ? "POST " : "GET ") + target + " HTTP/1.1\r\nHost: h\r\n" +
                (post ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "") + "\r\n" +
                body);
        std::string got = readAnswer(*c);
        std::string echo = target + "|" + body;
        bool ok = got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("\r\n\r\n" + echo);
        if (!ok && post && drops != UpstreamDrops::kConnectionCloseAnswers &&
            got.starts_with("HTTP/1.1 502 ")) {
          ++failedPosts;
          continue;
        }
        if (!ok) faults[t] = target + (post ? " (POST)" : " (GET)") + " got:\n" + got;
        if (got == "<closed>") return;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kClients; ++t) EXPECT_EQ(faults[t], "") << "client " << t;
  std::printf("POSTs answered 502 after a dropped connection: %d\n", failedPosts.load());
}

INSTANTIATE_TEST_SUITE_P(Drops, PoolChurnTest,
                         ::testing::Values(UpstreamDrops::kConnectionCloseAnswers,
                                           UpstreamDrops::kIdleSocketsClosedLater,
                                           UpstreamDrops::kQuietSocketsClosed));

size_t openDescriptors() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

bool waitDescriptorsAtMost(size_t want) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (openDescriptors() > want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return openDescriptors() <= want;
}

enum class AfterTunnels { kClientsEnd, kClientsReset, kServerStops };

// Many switched connections whose user's side ends at the same moment while their clients still
// have bytes in flight: each client gets every byte and the end; their sockets linger until the
// clients end or reset, or until the server stops; no descriptor is left behind.
class ManyTunnelsTest : public ::testing::TestWithParam<AfterTunnels> {};

TEST_P(ManyTunnelsTest, AllEndAndNoDescriptorStays) {
  constexpr int kTunnels = 40;
  size_t before = openDescriptors();
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  bool go = false;
  auto front = std::make_unique<Front>([&](TestConn& c, int) {
    c.readHead();
    c.send("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    c.readN(5);  // "hello"
    std::unique_lock lock(mu);
    ++ready;
    cv.notify_all();
    cv.wait_for(lock, kWait, [&] { return go; });
    lock.unlock();
    c.send(patterned(100000, 3));
    // Its end, then whatever the client sent meanwhile until the relay lets go of this side:
    // closing with unread input would reset the connection and drop what is in flight.
    c.shutdownWrite();
    c.waitClosed();
  });
  size_t serving = openDescriptors();
  std::vector<std::unique_ptr<TestConn>> clients;
  for (int i = 0; i < kTunnels; ++i) {
    clients.push_back(front->connect());
    clients.back()->send(
        "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nhello");
  }
  for (auto& c : clients) {
    ASSERT_TRUE(c->readHead().starts_with("HTTP/1.1 101 ")) << "tunnel not switched";
  }
  // The clients keep sending a byte now and then, so their sockets are not let go for a quiet
  // client (however slowly a sanitizer build runs) until the test says.
  std::atomic<bool> chatting{true};
  std::thread chatter([&] {
    while (chatting) {
      for (auto& c : clients) ::send(c->fd(), "k", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  size_t switched = 0;
  auto stopChatting = [&] {
    chatting = false;
    if (chatter.joinable()) chatter.join();
  };
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kWait, [&] { return ready == kTunnels; }));
    // Each tunnel holds the client's socket and the server's end of it, the server's upstream
    // socket and the user's server's end of that.
    switched = openDescriptors();
    go = true;
    cv.notify_all();
  }
  for (auto& c : clients) {
    std::string got = c->readToEnd();
    EXPECT_TRUE(got == patterned(100000, 3)) << got.size() << " bytes";
    EXPECT_TRUE(c->eof());
  }
  EXPECT_TRUE(front->up.waitScriptsDone());
  // Bytes that reach the lingering sockets after the relay's end.
  for (auto& c : clients) c->send(std::string(3000, 'x'));
  if (GetParam() != AfterTunnels::kServerStops) stopChatting();
  switch (GetParam()) {
    case AfterTunnels::kClientsEnd:
      for (auto& c : clients) c->shutdownWrite();
      clients.clear();
      EXPECT_TRUE(waitDescriptorsAtMost(serving)) << openDescriptors() << " open, " << serving;
      break;
    case AfterTunnels::kClientsReset:
      for (auto& c : clients) c->reset();
      clients.clear();
      EXPECT_TRUE(waitDescriptorsAtMost(serving)) << openDescriptors() << " open, " << serving;
      break;
    case AfterTunnels::kServerStops:
      // The clients stay open: the server's ends of their sockets are lingering when the
      // server stops, the upstream pairs gone.
      EXPECT_TRUE(waitDescriptorsAtMost(switched - 2 * kTunnels));
      EXPECT_EQ(openDescriptors(), switched - 2 * kTunnels);
      break;
  }
  front.reset();
  stopChatting();
  clients.clear();
  EXPECT_TRUE(waitDescriptorsAtMost(before)) << openDescriptors() << " open, " << before;
}

INSTANTIATE_TEST_SUITE_P(Ends, ManyTunnelsTest,
                         ::testing::Values(AfterTunnels::kClientsEnd, AfterTunnels::kClientsReset,
                                           AfterTunnels::kServerStops));

}  // namespace
}  // namespace kodaru::http::testing
