// Streaming gzip decompression and the proxy settings.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "http/gzip.hpp"
#include "http/proxy_env.hpp"
#include "support/gzip.hpp"

namespace kodaru::http {
namespace {

using kodaru::testing::gzipBytes;

// Hands out its bytes a few at a time.
class PieceReader final : public BodyReader {
 public:
  // The piece size must be above zero: with 0 each read would return no bytes and no error, and
  // drain would never end.
  PieceReader(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  // The end is reported by a read of its own, after the last bytes. With 10 bytes and a piece of 7
  // the reads give 7, then 3, then 0 with EOF; empty data gives EOF at once.
  awaitable<IoResult> read(std::span<char> buf) override {
    if (pos_ == data_.size()) co_return IoResult{0, Error::eof()};
    // The smallest of the three limits keeps the copy inside both the caller's buffer and the data
    // that is left.
    size_t n = std::min({piece_, buf.size(), data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{n, {}};
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

// What a reader gave before it stopped, and the error that stopped it. A normal end is an error
// too, of the EOF kind.
struct Drained {
  std::string bytes;
  Error err;
};

// Reads until the first error and returns only when the coroutine has finished, so the references
// to r and out stay valid throughout.
Drained drain(BodyReader& r, size_t bufSize) {
  boost::asio::io_context io;
  Drained out;
  boost::asio::co_spawn(
      io,
      [](BodyReader& r, size_t bufSize, Drained& out) -> awaitable<void> {
        std::string buf(bufSize, '\0');
        while (true) {
          IoResult res = co_await r.read(std::span<char>(buf.data(), buf.size()));
          // Bytes are kept before the error is looked at, since one read may return both.
          out.bytes.append(buf.data(), res.n);
          if (res.err) {
            out.err = res.err;
            co_return;
          }
        }
      }(r, bufSize, out),
      [](std::exception_ptr e) {
        // An exception rethrown from the completion handler leaves through io.run and so reaches
        // the test instead of being lost.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return out;
}

TEST(GzipReader, StreamsWholeMembers) {
  std::string big;
  // This gives 208890 bytes, so with the 1000-byte buffer used below the output needs at least 209
  // reads.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* what;
    std::string compressed;
    std::string want;
    const char* error;  // nullptr: ends with EOF
  } cases[] = {
      {"one member", gzipBytes("hello, world"), "hello, world", nullptr},
      {"large member", gzipBytes(big), big, nullptr},
      {"two members in a row", gzipBytes("abc") + gzipBytes("def"), "abcdef", nullptr},
      {"empty body", "", "", nullptr},
      {"cut inside a member", gzipBytes(big).substr(0, 300), big, "unexpected EOF"},
      {"garbage after a member", gzipBytes("abc") + "xyz", "abc", "gzip: incorrect header check"},
      {"not gzip", "plain text", "", "gzip: incorrect header check"},
  };
  for (const auto& c : cases) {
    // A piece of 1 splits headers and trailers across reads, while 65536 hands over the short
    // inputs whole, with both members of a row in one read.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}}) {
      // Source and reader are made anew for each run, as reading uses them up.
      PieceReader src(c.compressed, piece);
      GzipReader gz(src);
      Drained d = drain(gz, 1000);
      if (c.error) {
        EXPECT_EQ(d.err.text(), c.error) << c.what;
        // How much is decoded before an error is left open, so the output only has to be a
        // beginning of the expected text. Extra bytes still fail, because substr cannot give more
        // than want holds.
        EXPECT_EQ(d.bytes, c.want.substr(0, d.bytes.size())) << c.what;
      } else {
        EXPECT_TRUE(d.err.is(Error::Kind::kEof)) << c.what << ": " << d.err.text();
        EXPECT_EQ(d.bytes, c.want) << c.what << " piece " << piece;
      }
    }
  }
}

TEST(ProxyConfig, Selection) {
  struct Case {
    const char* what;
    ProxySettings s;
    const char* target;
    const char* want;  // proxy authority, "" for direct, "error" for a failure
  } cases[] = {
      {"no proxy", {"", "", false}, "example.com", ""},
      {"proxy used", {"http://proxy:3128", "", false}, "example.com", "proxy:3128"},
      {"scheme and port default", {"proxy.local", "", false}, "example.com:8080", "proxy.local:80"},
      {"loopback always direct", {"http://proxy:3128", "", false}, "127.0.0.1:4000", ""},
      {"127/8 direct", {"http://proxy:3128", "", false}, "127.9.9.9:1", ""},
      {"localhost direct", {"http://proxy:3128", "", false}, "LocalHost:80", ""},
      {"IPv6 loopback direct", {"http://proxy:3128", "", false}, "[::1]:80", ""},
      {"NO_PROXY domain and subdomains",
       {"http://p:1", "other, .example.com", false},
       "a.b.example.com",
       ""},
      {"NO_PROXY bare domain matches itself",
       {"http://p:1", "example.com", false},
       "example.com:80",
       ""},
      {"NO_PROXY does not match a suffix without a dot",
       {"http://p:1", "example.com", false},
       "badexample.com",
       "p:1"},
      {"NO_PROXY star", {"http://p:1", "*", false}, "anything", ""},
      {"NO_PROXY CIDR", {"http://p:1", "10.0.0.0/8", false}, "10.2.3.4:80", ""},
      {"NO_PROXY port must match",
       {"http://p:1", "example.com:8080", false},
       "example.com:80",
       "p:1"},
      {"CGI environment refuses the proxy, loopback included",
       {"http://p:1", "", true},
       "127.0.0.1:80",
       "error"},
      {"CGI without a proxy is fine", {"", "", true}, "127.0.0.1:80", ""},
      {"unsupported scheme", {"socks5://p:1", "", false}, "example.com", "error"},
  };
  for (const auto& c : cases) {
    ProxyConfig cfg(c.s);
    auto got = cfg.proxyFor(c.target);
    // An expected failure ends the case here, since there is no value to read below.
    if (std::string(c.want) == "error") {
      EXPECT_FALSE(got.ok()) << c.what;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().text();
    // Success has two forms: an empty inner value means a direct connection, otherwise it holds
    // the proxy's authority.
    EXPECT_EQ(*got ? (*got)->authority : "", c.want) << c.what;
  }
}

TEST(ProxySettings, FromEnvironmentPrefersUpperCase) {
  // An empty upper-case variable counts as not set, so the lower-case one is used; NO_PROXY has a
  // value and wins over no_proxy.
  setenv("HTTP_PROXY", "", 1);
  setenv("http_proxy", "http://lower:1", 1);
  setenv("NO_PROXY", "a", 1);
  setenv("no_proxy", "b", 1);
  unsetenv("REQUEST_METHOD");
  ProxySettings s = ProxySettings::fromEnvironment();
  EXPECT_EQ(s.httpProxy, "http://lower:1");
  EXPECT_EQ(s.noProxy, "a");
  EXPECT_FALSE(s.cgi);
  setenv("REQUEST_METHOD", "GET", 1);
  // The settings are read anew on each call, so the REQUEST_METHOD just set is seen and marks a
  // CGI environment.
  EXPECT_TRUE(ProxySettings::fromEnvironment().cgi);
  // The environment belongs to the whole process, so the variables are removed before other tests
  // run.
  for (const char* v : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    unsetenv(v);
  }
}

}  // namespace
}  // namespace kodaru::http
