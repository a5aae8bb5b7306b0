// Chunked bodies on the wire for the tests: built from data in chunks of a given size, read
// back strictly (size lines, CRLFs, the trailer section) with the number of chunks they came
// in, and sent in pieces cut at any place with pauses between.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "integration/fwd_test_support.hpp"

namespace kodaru::http::testing {

// `data` in chunks of `size` bytes (the last one may be shorter), each size line carrying
// `ext`, then the last chunk, the trailer lines and the empty line.
inline std::string chunkedWire(std::string_view data, size_t size, std::string_view ext = "",
                               std::string_view trailer = "") {
  std::string out;
  char line[32];
  for (size_t at = 0; at < data.size(); at += size) {
    std::string_view piece = data.substr(at, size);
    out.append(line, static_cast<size_t>(std::snprintf(line, sizeof line, "%zx", piece.size())));
    out.append(ext);
    out.append("\r\n");
    out.append(piece);
    out.append("\r\n");
  }
  out.append("0\r\n");
  out.append(trailer);
  out.append("\r\n");
  return out;
}

struct ChunkedRead {
  bool valid = true;      // the framing is as it must be so far
  bool complete = false;  // the last chunk and the trailer section are in
  std::string data;
  size_t chunks = 0;    // chunks of data, the last (empty) one not counted
  std::string trailer;  // the trailer lines as they came, without the final empty line
};

// Parses as far as `in` goes: hex digits, an optional extension, CRLF, the data, CRLF, and
// after the last chunk trailer lines up to an empty line.
inline ChunkedRead parseChunked(std::string_view in) {
  ChunkedRead r;
  while (true) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return r;
    std::string_view sizeLine = in.substr(0, eol);
    size_t digits = 0;
    size_t size = 0;
    for (; digits < sizeLine.size(); ++digits) {
      char ch = sizeLine[digits];
      int d = (ch >= '0' && ch <= '9')   ? ch - '0'
              : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
              : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
                                         : -1;
      if (d < 0) break;
      size = size * 16 + static_cast<size_t>(d);
    }
    if (digits == 0 || (digits < sizeLine.size() && sizeLine[digits] != ';')) {
      r.valid = false;
      return r;
    }
    if (size == 0) {
      std::string_view rest = in.substr(eol + 2);
      size_t end = rest.find("\r\n\r\n");
      if (rest.starts_with("\r\n")) {
        r.complete = true;
      } else if (end != std::string_view::npos) {
        r.trailer = std::string(rest.substr(0, end + 2));
        r.complete = true;
      }
      return r;
    }
    if (in.size() < eol + 2 + size + 2) return r;
    if (in.substr(eol + 2 + size, 2) != "\r\n") {
      r.valid = false;
      return r;
    }
    r.data.append(in.substr(eol + 2, size));
    ++r.chunks;
    in.remove_prefix(eol + 2 + size + 2);
  }
}

// Reads a chunked body from c until it is complete, its framing is wrong, `enough` data
// bytes are in, or nothing more comes within c's bound. `got` keeps the bytes read.
inline ChunkedRead readChunked(TestConn& c, std::string& got, size_t enough = SIZE_MAX) {
  while (true) {
    ChunkedRead r = parseChunked(got);
    if (r.complete || !r.valid || r.data.size() >= enough) return r;
    std::string more = c.readN(1);
    if (more.empty()) return r;
    got += more;
    got += c.readN(c.buffered().size());
  }
}

// Small writes go out at once rather than waiting for the peer's acknowledgement.
inline void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Sends `s` in pieces whose sizes cycle through `sizes` (every cut lands somewhere else in the
// framing), pausing between them; all at once when `sizes` is empty.
inline void sendInPieces(TestConn& c, std::string_view s, const std::vector<size_t>& sizes,
                         std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
  if (sizes.empty()) {
    c.send(s);
    return;
  }
  noDelay(c.fd());
  for (size_t i = 0; !s.empty(); ++i) {
    size_t n = std::min(s.size(), sizes[i % sizes.size()]);
    c.send(s.substr(0, n));
    s.remove_prefix(n);
    std::this_thread::sleep_for(pause);
  }
}

// Bytes of every value, in a pattern that does not repeat within a few hundred bytes.
inline std::string patternedBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 253) % 256);
  return s;
}

}  // namespace kodaru::http::testing
