// Test support for the forwarder: scripted upstream servers on 127.0.0.1:0 that answer with
// exact bytes and record what they received, a response writer that records what the
// forwarder did to it, request bodies, and a bounded runner for coroutines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/handler.hpp"
#include "http/io.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/url.hpp"
#include "support/time_scale.hpp"

namespace kodaru::http::testing {

using namespace std::chrono_literals;

// Bound on every wait of the helpers.
inline const std::chrono::milliseconds kWait = kodaru::testing::scaled(5s);

// A blocking socket end with bounded waits.
class TestConn {
 public:
  explicit TestConn(int fd) : fd_(fd) {}
  ~TestConn() { close(); }
  TestConn(const TestConn&) = delete;
  TestConn& operator=(const TestConn&) = delete;

  // Reads up to and including the empty line that ends a head; "" on EOF or time-out.
  std::string readHead() {
    while (true) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return head;
      }
      if (!fill()) return "";
    }
  }
  // Exactly n bytes, or fewer on EOF or time-out.
  std::string readN(size_t n) {
    while (buf_.size() < n && fill()) {
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }
  // Everything until the peer closes (bounded).
  std::string readToEnd() {
    while (fill()) {
    }
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }
  // True when the peer closes within the bound (bytes before that are kept).
  bool waitClosed(std::chrono::milliseconds limit = kWait) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!fill(std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now()))) {
        return eof_;
      }
    }
    return false;
  }
  // True when nothing arrives within the time given (the peer stays silent and open).
  bool quietFor(std::chrono::milliseconds d) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
  }
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Close with a reset instead of a FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  bool eof() const { return eof_; }
  int fd() const { return fd_; }
  const std::string& buffered() const { return buf_; }

 private:
  bool fill(std::chrono::milliseconds limit = kWait) {
    if (fd_ < 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// Connects a blocking client socket to 127.0.0.1:port.
inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A server on 127.0.0.1:0 that runs the script for each accepted connection on a thread of
// its own, the n-th connection getting index n (from 0).
class ScriptedUpstream {
 public:
  using Script = std::function<void(TestConn&, int index)>;

  explicit ScriptedUpstream(Script script) : script_(std::move(script)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedUpstream() {
    stop_ = true;
    acceptor_.join();
    ::close(listenFd_);
    for (auto& t : workers_) t.join();
  }

  int port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return accepted_.load(); }
  // Waits until the script of every accepted connection has returned.
  bool waitScriptsDone(std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done_ == accepted_.load(); });
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int index = accepted_++;
      workers_.emplace_back([this, fd, index] {
        {
          TestConn c(fd);
          script_(c, index);
        }
        std::lock_guard lock(mu_);
        ++done_;
        cv_.notify_all();
      });
    }
  }

  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
};

// What scripts saw, shared with the test thread.
class Recorder {
 public:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::string at(size_t i) const {
    std::lock_guard lock(mu_);
    return i < items_.size() ? items_[i] : std::string();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

// A port on which nothing listens.
inline int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Records what happens to a response, in order, as text events; a waiting thread can watch.
class EventLog {
 public:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool waitFor(const std::string& e, std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, limit, [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

inline std::string fieldsText(const Header& h) {
  std::string out;
  for (const auto& f : h) {
    for (const auto& v : f.values) out += " " + f.name + "=" + v;
  }
  return out;
}

// A response writer that logs "interim <code><fields>", "status <code><fields>",
// "write <bytes>", "flush", and keeps the final header set and body. Optionally offers a
// take-over of a real socket.
class FakeWriter : public ResponseWriter, public Flusher, public Hijacker {
 public:
  Header& header() override { return header_; }
  awaitable<IoResult> write(std::span<const char> d) override {
    if (status_ == 0) co_await writeHeader(200, std::source_location::current());
    log.add("write " + std::string(d.data(), d.size()));
    body.append(d.data(), d.size());
    if (failWrites) co_return IoResult{0, Error("broken pipe")};
    co_return IoResult{d.size(), {}};
  }
  awaitable<void> writeHeader(int status, std::source_location) override {
    if (hijacked_) {
      log.add("status on hijacked connection " + std::to_string(status));
      co_return;
    }
    if (status >= 100 && status < 200 && status != 101) {
      log.add("interim " + std::to_string(status) + fieldsText(header_));
      co_return;
    }
    if (status_ != 0) co_return;
    status_ = status;
    log.add("status " + std::to_string(status) + fieldsText(header_));
  }
  awaitable<Error> flush() override {
    log.add("flush");
    co_return Error{};
  }
  awaitable<Result<Hijacked>> hijack() override {
    if (!hijackSocket) co_return Error("feature not supported");
    hijacked_ = true;
    Hijacked h;
    h.socket = std::move(hijackSocket);
    h.readBuffer = hijackReadBuffer;
    auto inner = std::make_unique<SocketWriter>(*h.socket);
    auto buffered = std::make_unique<BufferedWriter>(*inner, 4096);
    h.writer = buffered.get();
    h.writers.push_back(std::move(inner));
    h.writers.push_back(std::move(buffered));
    log.add("hijack");
    co_return h;
  }

  int status() const { return status_; }
  // Final header set as the forwarder left it.
  const Header& finalHeader() const { return header_; }

  EventLog log;
  std::string body;
  bool failWrites = false;
  std::unique_ptr<tcp::socket> hijackSocket;  // offered by hijack(), when set
  std::string hijackReadBuffer;

 private:
  Header header_;
  int status_ = 0;
  bool hijacked_ = false;
};

// A request body from a string; logs "body read" into the log at the first read.
class StringBody final : public BodyReader {
 public:
  StringBody(std::string data, EventLog* log = nullptr) : data_(std::move(data)), log_(log) {}
  awaitable<IoResult> read(std::span<char> buf) override {
    if (!started_ && log_) log_->add("body read");
    started_ = true;
    if (pos_ == data_.size()) co_return IoResult{0, Error::eof()};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{n, {}};
  }

 private:
  std::string data_;
  EventLog* log_;
  size_t pos_ = 0;
  bool started_ = false;
};

// A body whose client sends the first bytes and then nothing more: later reads wait until
// they are cancelled, as a socket read of the front server would.
class StalledBody final : public BodyReader {
 public:
  explicit StalledBody(std::string first) : first_(std::move(first)) {}
  awaitable<IoResult> read(std::span<char> buf) override {
    if (!first_.empty()) {
      size_t n = std::min(buf.size(), first_.size());
      std::memcpy(buf.data(), first_.data(), n);
      first_.erase(0, n);
      co_return IoResult{n, {}};
    }
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer forever(executor, boost::asio::steady_timer::time_point::max());
    co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return IoResult{0, Error("client body read cancelled")};
  }

 private:
  std::string first_;
};

// An incoming request as the front server would hand it over.
inline Request makeRequest(std::string method, std::string target,
                           std::string host = "front.test") {
  Request r;
  r.method = std::move(method);
  r.requestUri = target;
  r.url = parseRequestTarget(target, false).value();
  r.host = std::move(host);
  r.remoteAddr = "127.0.0.1:40000";
  r.contentLength = 0;
  return r;
}

// Runs a handler to completion on io, within a bound. Returns nullopt when it did not finish.
inline std::optional<HandlerResult> runHandler(
    boost::asio::io_context& io, Handler& h, ResponseWriter& w, Request& r,
    std::chrono::milliseconds limit = kodaru::testing::scaled(10s)) {
  auto result = std::make_shared<std::optional<HandlerResult>>();
  boost::asio::co_spawn(io, h.serve(w, r), [result](std::exception_ptr e, HandlerResult res) {
    if (e) std::rethrow_exception(e);
    *result = res;
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!*result && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return *result;
}

// Lets io handle what is ready now (posted closes and the like).
inline void settle(boost::asio::io_context& io, std::chrono::milliseconds d = 50ms) {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(5ms);
  }
}

}  // namespace kodaru::http::testing
