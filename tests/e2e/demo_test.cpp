// The demo user server that `make run` launches: it serves its page at "/" with keep-alive and
// Content-Length framing, pipelined requests included.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>

#include "utils.hpp"

namespace {

using namespace std::chrono_literals;

// Reads until the peer closes or `until` appears, with a bound on each wait.
std::string readUntil(int fd, const std::string& until) {
  std::string out;
  char buf[4096];
  while (out.find(until) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(DemoServer, ServesItsPageWithKeepAliveAndPipelining) {
  kodaru::Result<int> port = kodaru::findFreePort();
  ASSERT_TRUE(port.ok());
  std::string portEnv = "PORT=" + std::to_string(*port);
  char* argv[] = {const_cast<char*>(KODARU_DEMO_PATH), nullptr};
  char* envp[] = {portEnv.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, KODARU_DEMO_PATH, &fa, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&fa);

  boost::asio::io_context io;
  auto ready =
      boost::asio::co_spawn(io, kodaru::waitForServer(*port, 10s), boost::asio::use_future);
  io.run();
  kodaru::Error err = ready.get();
  ASSERT_FALSE(err) << err.text();

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(*port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string requests =
      "GET / HTTP/1.1\r\nHost: demo\r\nX-Probe: <b>\r\n\r\n"
      "POST /nothing-here HTTP/1.1\r\nHost: demo\r\nContent-Length: 5\r\n\r\nhello"
      "HEAD / HTTP/1.1\r\nHost: demo\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  std::string got = readUntil(fd, "\x01never");  // to the end: the last request closes
  ::close(fd);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);

  size_t first = got.find("HTTP/1.1 200 OK\r\n");
  size_t second = got.find("HTTP/1.1 404 Not Found\r\n");
  size_t third = got.find("HTTP/1.1 200 OK\r\n", first + 1);
  ASSERT_EQ(first, 0u) << got;
  ASSERT_NE(second, std::string::npos) << got;
  ASSERT_NE(third, std::string::npos) << got;
  EXPECT_LT(second, third);
  std::string page = got.substr(0, second);
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;"), std::string::npos);  // the header, escaped into the page
  size_t bodyAt = page.find("\r\n\r\n") + 4;
  size_t lenAt = page.find("Content-Length: ") + 16;
  EXPECT_EQ(std::stoul(page.substr(lenAt)), page.size() - bodyAt);  // framing is exact
  std::string head = got.substr(third);
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");  // HEAD: no body
}

}  // namespace
