// Port allocation, the readiness probe and the service route prefix.
#include "utils.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>

#include "base/format.hpp"
#include "base/utf8.hpp"

namespace kodaru {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Binding to port 0 makes the kernel pick an unused loopback port, which getsockname then reads
// back. The socket is closed before the number is returned, so that the user server can bind that
// port itself.
Result<int> findFreePort() {
  auto fail = [](std::string_view step, int err) -> Result<int> {
    return Error::wrap("listen tcp 127.0.0.1:0", Error::system(step, err));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  // Stays empty while every step succeeds. The else-if chain stops at the first failure, so the
  // name kept here and the errno read below belong to the same call.
  std::string_view failedStep;
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    failedStep = "bind";
  } else if (::listen(fd, SOMAXCONN) < 0) {
    failedStep = "listen";
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    failedStep = "getsockname";
  }
  // Saved before close, which may overwrite errno. After a success the value is stale, but then
  // nothing reads it.
  int err = errno;
  ::close(fd);
  if (!failedStep.empty()) return fail(failedStep, err);
  return static_cast<int>(ntohs(sa.sin_port));
}

namespace {

// One connection attempt, bounded; the connection is closed again at once.
asio::awaitable<Error> dialOnce(const std::string& address, tcp::endpoint endpoint,
                                std::chrono::nanoseconds bound) {
  auto ex = co_await asio::this_coro::executor;
  // Opened here rather than by Asio so that it is close-on-exec like every descriptor of ours.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return Error::wrap("dial tcp " + address, Error::system("socket", errno));
  tcp::socket socket(ex);
  boost::system::error_code ec;
  // On success the socket owns the descriptor and closes it on every later return. On failure it
  // is still ours, hence the close by hand.
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Error::wrap("dial tcp " + address, Error::system("socket", ec.value()));
  }
  asio::steady_timer timer(ex, bound);
  // Whichever operation finishes first cancels the other. as_tuple turns a refused connection into
  // an ordinary result, so it ends the race at once; as an exception it would leave the operator
  // waiting for the timer. Index 0 therefore means connected or failed, index 1 that the time ran
  // out.
  auto result = co_await (socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 1) co_return Error::wrap("dial tcp " + address, Error::timeout());
  auto [connectEc] = std::get<0>(result);
  if (connectEc) {
    co_return Error::wrap("dial tcp " + address, Error::system("connect", connectEc.value()));
  }
  socket.close(ec);
  co_return Error{};
}

}  // namespace

// Retries until one connection succeeds or the deadline passes. With a timeout of zero or less no
// attempt is made, and the error carries no cause.
asio::awaitable<Error> waitForServer(int port, std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string failure =
      "server did not start listening on " + address + " within " + formatDuration(timeout);
  Error lastError;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    // The last attempt is cut to the time left: with 120 ms to go it gets 120 ms, not 200.
    Error err =
        co_await dialOnce(address, endpoint, std::min<std::chrono::nanoseconds>(left, 200ms));
    if (!err) co_return Error{};
    lastError = std::move(err);
    // Keeps a port that refuses at once from being retried in a tight loop. The pause is not cut
    // to the deadline, so the result may come up to about 50 ms after it.
    pause.expires_after(50ms);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (lastError) co_return Error::wrap(failure, lastError);
  co_return Error(std::move(failure));
}

// ---- Service route prefix ----

namespace {

// The code points with Unicode's White_Space property; the zero-width space U+200B is not one of
// them.
bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

// The result is a view into the caller's bytes, so it must not outlive them.
std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = decodeUtf8(s);
    // A length of 0 must end the loop, since removing nothing would repeat it forever.
    if (len == 0 || !isUnicodeSpace(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // The last character starts at the last byte that is not a continuation byte; it counts
    // only if a valid sequence runs from there exactly to the end.
    size_t start = s.size() - 1;
    // Steps back three bytes at most, as a UTF-8 sequence has no more than four. For "a" followed
    // by E3 80 80 (U+3000), start moves from 3 to 1, and the decoded length 3 equals 4 - 1, so the
    // space is removed.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [cp, len] = decodeUtf8(s.substr(start));
    if (len != s.size() - start || !isUnicodeSpace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

bool serviceRoutePrefixStripEnabled() {
  std::string_view v = trimUnicodeSpace(envOrEmpty("KODARU_SERVICE_ROUTE_PREFIX_STRIP"));
  if (v == "1") return true;
  // ASCII folding is enough: no other character lower-cases to one of these four letters.
  if (v.size() != 4) return false;
  std::string lower(v);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "true";
}

std::string normalizeServiceRoutePrefix(std::string_view raw) {
  std::string v(trimUnicodeSpace(raw));
  if (v.empty()) return {};
  // The slash is added before trailing ones are dropped: "api/" becomes "/api/", then "/api",
  // while "///" shrinks to "/" and counts as no prefix.
  if (v.front() != '/') v.insert(v.begin(), '/');
  while (v.size() > 1 && v.back() == '/') v.pop_back();
  if (v == "/") return {};
  return v;
}

std::string resolveServiceRoutePrefix() {
  if (!serviceRoutePrefixStripEnabled()) return {};
  return normalizeServiceRoutePrefix(envOrEmpty("KODARU_SERVICE_ROUTE_PREFIX"));
}

// Expects a prefix as normalizeServiceRoutePrefix returns it, without a trailing slash. With
// "/api", the path "/api/v1" gives "/v1" and "/api" gives "/".
std::string stripServiceRoutePrefix(std::string_view path, std::string_view prefix) {
  if (path == "*") return std::string(path);
  std::string absolute;
  if (path.empty() || path.front() != '/') absolute = "/";
  absolute.append(path);
  if (prefix.empty()) return absolute;
  if (absolute == prefix) return "/";
  // The prefix must end at a segment boundary: "/apiary" keeps its path under "/api", because the
  // next byte is "i". The size test comes first so that this byte exists.
  if (absolute.size() > prefix.size() && absolute.compare(0, prefix.size(), prefix) == 0 &&
      absolute[prefix.size()] == '/') {
    return absolute.substr(prefix.size());
  }
  return absolute;
}

}  // namespace kodaru
