// Support for the desync tests: the real front server with the forwarder in front of a
// recording upstream, which frames each request it receives by its own strict reading of the
// head (independent of the front server's parser) and records the exact bytes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "forwarding.hpp"
#include "front_service.hpp"
#include "http/server.hpp"
#include "integration/fwd_test_support.hpp"

namespace kodaru::http::testing {

// One request as the upstream read it. `complete` is false when the connection ended (or
// went quiet) before the framing said the request was over.
struct Seen {
  int connection = 0;
  std::string bytes;
  bool complete = false;
  bool tunnel = false;  // the raw bytes of a tunnel, up to its end, rather than a request
};

// What the upstream answers to a request: the exact bytes, and whether to close afterwards.
struct Answer {
  std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  bool close = false;
  // Answer right after the head, without reading the body (an early final status).
  bool beforeBody = false;
  // The answer opens a tunnel (a 2xx to CONNECT): whatever follows on the connection is read
  // raw to its end and recorded as one tunnel, never as requests.
  bool tunnel = false;
};
using AnswerFn = std::function<Answer(const std::string& head)>;

// The value of a field in a head as the upstream wrote or got it ("Name: value" lines).
inline std::optional<std::string> headField(const std::string& head, std::string_view name) {
  std::string needle = "\r\n" + std::string(name) + ": ";
  size_t at = head.find(needle);
  if (at == std::string::npos) return std::nullopt;
  size_t from = at + needle.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

// One line through its CRLF, appended to l; false when the stream ends first.
inline bool readLine(TestConn& c, std::string& l) {
  while (!l.ends_with("\r\n")) {
    std::string b = c.readN(1);
    if (b.empty()) return false;
    l += b;
  }
  return true;
}

// The body after a head, by a strict reading of its own: Content-Length digits, or chunks
// with CRLF after every line and the trailer section up to its empty line.
inline void readBody(TestConn& c, const std::string& head, Seen& out) {
  if (auto cl = headField(head, "Content-Length")) {
    size_t n = std::stoul(*cl);
    std::string body = c.readN(n);
    out.bytes += body;
    out.complete = body.size() == n;
    return;
  }
  if (headField(head, "Transfer-Encoding") != std::optional<std::string>("chunked")) {
    out.complete = true;
    return;
  }
  while (true) {
    std::string l;
    bool ok = readLine(c, l);
    out.bytes += l;
    if (!ok) return;
    size_t size = std::stoul(l, nullptr, 16);
    if (size == 0) break;
    std::string data = c.readN(size + 2);
    out.bytes += data;
    if (data.size() != size + 2 || !data.ends_with("\r\n")) return;
  }
  while (true) {
    std::string l;
    bool ok = readLine(c, l);
    out.bytes += l;
    if (!ok) return;
    if (l == "\r\n") break;
  }
  out.complete = true;
}

// An upstream that records every request and answers as told.
class RecordingUpstream {
 public:
  explicit RecordingUpstream(AnswerFn answer = nullptr)
      : answer_(std::move(answer)), up_([this](TestConn& c, int index) { serve(c, index); }) {}

  // Connections still open (pooled by the forwarder) end now, so no script waits them out.
  ~RecordingUpstream() {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

  int port() const { return up_.port(); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool waitIdle() { return up_.waitScriptsDone(); }

 private:
  void serve(TestConn& c, int index) {
    {
      std::lock_guard lock(mu_);
      open_.insert(c.fd());
    }
    serveRequests(c, index);
    std::lock_guard lock(mu_);
    open_.erase(c.fd());
  }
  void serveRequests(TestConn& c, int index) {
    while (true) {
      Seen s;
      s.connection = index;
      std::string head = c.readHead();  // first: the answer may depend on it
      if (head.empty()) return;
      Answer a = answer_ ? answer_(head) : Answer{};
      s.bytes = head;
      if (a.beforeBody) {
        s.complete = true;
      } else {
        readBody(c, head, s);
      }
      record(s);
      if (!s.complete) return;
      c.send(a.bytes);
      if (a.tunnel) {
        Seen raw;
        raw.connection = index;
        raw.tunnel = true;
        raw.bytes = c.readToEnd();
        raw.complete = c.eof();
        record(raw);
        return;
      }
      if (a.close) return;
    }
  }
  void record(const Seen& s) {
    std::lock_guard lock(mu_);
    seen_.push_back(s);
  }

  AnswerFn answer_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::set<int> open_;
  ScriptedUpstream up_;
};

// The front server with the forwarder on 127.0.0.1:0, on a thread of its own; with
// `frontService`, the launcher's front handler (no route prefix) runs in front of the
// forwarder as it does in the launcher.
class FrontWithForwarder {
 public:
  explicit FrontWithForwarder(int upstreamPort, TransportConfig cfg = {}, bool frontService = false)
      : transport_(leak(new Transport(cfg))),
        forwarder_(std::move(newForwarder(upstreamPort, *transport_).value())),
        front_(frontService ? std::make_unique<FrontHandler>("", *forwarder_) : nullptr),
        server_("127.0.0.1:0", front_ ? static_cast<Handler&>(*front_) : *forwarder_) {
    Error e = server_.listen();
    EXPECT_FALSE(e) << e.text();
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~FrontWithForwarder() {
    server_.shutdown();
    thread_.join();
  }
  int port() const { return server_.port(); }
  int connect() const { return connectLoopback(port()); }

 private:
  // Pooled connections belong to the server's workers, which are gone once it has stopped;
  // the pool must not touch them then, so it is never destroyed (the launcher does the same).
  static Transport* leak(Transport* t) {
    static auto* kept = new std::vector<Transport*>();
    kept->push_back(t);
    return t;
  }

  Transport* transport_;
  std::unique_ptr<ReverseProxy> forwarder_;
  std::unique_ptr<FrontHandler> front_;
  Server server_;
  std::thread thread_;
};

// One response read off the client side: status line, head, body by its framing.
struct ClientResponse {
  std::string statusLine;
  std::string head;
  std::string body;
  std::string trailer;
  bool complete = false;
};

// Reads one response; bodyless for the answer to HEAD and for 1xx, 204 and 304.
inline ClientResponse readResponse(TestConn& c, bool headRequest = false) {
  ClientResponse r;
  r.head = c.readHead();
  if (r.head.empty()) return r;
  r.statusLine = r.head.substr(0, r.head.find("\r\n"));
  int status = std::stoi(r.statusLine.substr(9, 3));
  if (headRequest || status < 200 || status == 204 || status == 304) {
    r.complete = true;
    return r;
  }
  if (auto cl = headField(r.head, "Content-Length")) {
    size_t n = std::stoul(*cl);
    r.body = c.readN(n);
    r.complete = r.body.size() == n;
  } else if (headField(r.head, "Transfer-Encoding") == std::optional<std::string>("chunked")) {
    while (true) {
      std::string sizeLine;
      if (!readLine(c, sizeLine)) return r;
      size_t size = std::stoul(sizeLine, nullptr, 16);
      if (size == 0) break;
      std::string data = c.readN(size + 2);
      if (data.size() != size + 2) return r;
      r.body += data.substr(0, size);
    }
    while (true) {  // trailer lines up to the empty one
      std::string l;
      if (!readLine(c, l)) return r;
      if (l == "\r\n") break;
      r.trailer += l;
    }
    r.complete = true;
  } else {
    r.body = c.readToEnd();
    r.complete = true;
  }
  return r;
}

}  // namespace kodaru::http::testing
