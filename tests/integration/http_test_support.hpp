// Support for driving the front server in-process: a scripted handler, the server on an
// ephemeral port, raw client sockets with bounded waits, and captured diagnostic lines.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "http/handler.hpp"
#include "http/server.hpp"
#include "support/time_scale.hpp"

namespace kodaru::http::testing {

using HandlerFn = std::function<awaitable<HandlerResult>(ResponseWriter&, Request&)>;

class FnHandler final : public Handler {
 public:
  explicit FnHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  awaitable<HandlerResult> serve(ResponseWriter& w, Request& r) override { return fn_(w, r); }

 private:
  HandlerFn fn_;
};

// The server on 127.0.0.1:0, serving on a thread of its own until destroyed.
class TestServer {
 public:
  explicit TestServer(HandlerFn fn) : handler_(std::move(fn)), server_("127.0.0.1:0", handler_) {
    Error e = server_.listen();
    EXPECT_FALSE(e) << e.text();
    thread_ = std::thread([this] { result_ = server_.serve(); });
    waitUntilServing();
  }
  ~TestServer() {
    server_.shutdown();
    thread_.join();
  }
  uint16_t port() const { return server_.port(); }

 private:
  // One exchange that the server answers itself (the handler is not called): afterwards the
  // workers run and the accept loop accepts.
  void waitUntilServing();

  FnHandler handler_;
  Server server_;
  Error result_;
  std::thread thread_;
};

// Bound on every wait of the helpers, in milliseconds.
inline const int kWaitMs =
    static_cast<int>(kodaru::testing::scaled(std::chrono::seconds(5)).count());

// A blocking client socket; every read is bounded by poll.
class Client {
 public:
  // Connects at once, or only when connect() is called.
  explicit Client(uint16_t port, bool connectNow = true) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connectNow) connect();
  }
  void connect() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send failed: " << strerror(errno);
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of a FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

  // Reads exactly n bytes, or fewer if the connection ends or the wait runs out.
  std::string read(size_t n, int waitMs = kWaitMs) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (out.size() < n) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Reads until the peer closes (bounded).
  std::string readAll(int waitMs = kWaitMs) { return read(SIZE_MAX, waitMs); }
  // True when the peer has closed: end of stream (or a reset) within the wait.
  bool closed(int waitMs = kWaitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }
  // True when nothing arrives and the connection stays open for waitMs.
  bool quiet(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, waitMs) == 0;
  }

 private:
  uint16_t port_;
  int fd_ = -1;
};

inline void TestServer::waitUntilServing() {
  Client probe(port());
  probe.send("OPTIONS * HTTP/1.1\r\nHost: probe\r\n\r\n");
  std::string answer = probe.read(60);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

// Expected responses write the Date value as "*": these turn that into the wire length and
// mask the real value of a received response.
inline size_t wireLength(std::string_view expected) {
  size_t n = expected.size();
  for (size_t at = expected.find("Date: *"); at != std::string_view::npos;
       at = expected.find("Date: *", at + 1)) {
    n += 28;
  }
  return n;
}

inline std::string maskDate(std::string s) {
  for (size_t at = s.find("\r\nDate: "); at != std::string::npos;
       at = s.find("\r\nDate: ", at + 1)) {
    if (at + 8 + 29 <= s.size()) s.replace(at + 8, 29, "*");
  }
  return s;
}

inline std::string readResponse(Client& c, std::string_view expected) {
  return maskDate(c.read(wireLength(expected)));
}

// Redirects standard error to a temporary file while alive.
class StderrCapture {
 public:
  StderrCapture() {
    std::string tmpl = std::filesystem::temp_directory_path() / "kodaru-stderr-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/stderr";
    // Kept open for reading, so reading needs no new descriptor (a test may have none left).
    readFd_ = ::open(path_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(readFd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(readFd_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::pread(readFd_, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Waits (bounded) until the captured text holds `needle`.
  bool waitFor(std::string_view needle, int waitMs = kWaitMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  std::string dir_;
  std::string path_;
  int saved_ = -1;
  int readFd_ = -1;
};

}  // namespace kodaru::http::testing
