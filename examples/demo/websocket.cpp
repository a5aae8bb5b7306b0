// WebSocket echo: handshake, frames (any length, masked from the client, unmasked from us),
// fragmented messages, ping/pong and close.
#include "websocket.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>

namespace demo {

namespace asio = boost::asio;

namespace {

// Fixed by the WebSocket protocol: client and server both append this text to the key, so changing
// any character makes clients reject the handshake.
constexpr std::string_view kHandshakeGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Applied twice: to the length a single frame declares and to the total of a fragmented message.
constexpr uint64_t kMaxMessage = 16 * 1024 * 1024;

// Bit 0x8 separates control frames from data frames, and serveWebSocket tests that bit directly.
enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes that this endpoint sends itself.
constexpr uint16_t kProtocolError = 1002;
constexpr uint16_t kInvalidData = 1007;
constexpr uint16_t kTooBig = 1009;

// n must stay within 1 to 31, because shifting a 32-bit value by 32 is undefined. The calls here
// use 1, 5 and 30.
uint32_t rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

}  // namespace

std::string sha1(std::string_view data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(data);
  // Taken from data, not msg, because the padding below makes msg longer than the input being
  // measured.
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // Padding leaves exactly 8 bytes in the last block for the bit count. A 60-byte input (24-byte
  // key plus 36-byte GUID) grows to 61, is zero-filled to 120 and ends at 128, which is two
  // blocks.
  msg += '\x80';
  while (msg.size() % 64 != 56) msg += '\0';
  for (int i = 7; i >= 0; --i) msg += static_cast<char>(bits >> (i * 8));
  for (size_t block = 0; block < msg.size(); block += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      // Read as unsigned bytes, since a plain char above 0x7F could sign-extend and corrupt the
      // neighbouring bits of the word.
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + block + i * 4);
      w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      // Computed before the shuffle below, which overwrites e first and a last; reordering those
      // assignments would lose values still needed.
      uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    // Each block adds to the running state, so blocks must be processed in order. The unsigned
    // sums wrap modulo 2^32, as SHA-1 requires.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::string digest;
  for (uint32_t word : h) {
    for (int i = 3; i >= 0; --i) digest += static_cast<char>(word >> (i * 8));
  }
  return digest;
}

// Turns each group of three bytes into four characters, padding a short last group with '='. The
// single byte "M" (0x4D) gives indexes 19 and 16, so "TQ==". Empty input gives an empty string.
std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (i + 1 < data.size())
      n |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    if (i + 2 < data.size()) n |= static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// The key is hashed as the text received, without decoding it. The 20-byte digest becomes 28
// characters, the last one '='.
std::string webSocketAccept(std::string_view key) {
  return base64(sha1(std::string(key) + std::string(kHandshakeGuid)));
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Two-byte leads start at 0xC2 because 0xC0 and 0xC1 could only encode values below 0x80;
      // the overlong check below therefore needs no case for this length.
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off at the end is invalid, so callers must pass a complete message, not a
    // fragment.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

namespace {

struct Frame {
  bool fin = false;
  uint8_t opcode = 0;
  std::string payload;
};

// kEnd means a read came up short and the connection is dropped without a close frame; the two
// errors each lead to a close code.
enum class ReadResult { kFrame, kEnd, kProtocolError, kTooBig };

asio::awaitable<ReadResult> readFrame(Connection& conn, Frame& frame) {
  std::string bytes;
  if (!co_await readExactly(conn, 2, bytes)) co_return ReadResult::kEnd;
  auto b0 = static_cast<uint8_t>(bytes[0]);
  auto b1 = static_cast<uint8_t>(bytes[1]);
  frame.fin = (b0 & 0x80) != 0;
  frame.opcode = b0 & 0x0F;
  // No extension is negotiated, so the reserved bits must be clear; clients always mask.
  if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) co_return ReadResult::kProtocolError;
  // Values up to 125 are the length itself; 126 and 127 announce a 2-byte or 8-byte big-endian
  // length. After 126, the bytes 01 00 mean 256.
  uint64_t length = b1 & 0x7F;
  if (length >= 126) {
    size_t extra = length == 126 ? 2 : 8;
    if (!co_await readExactly(conn, extra, bytes)) co_return ReadResult::kEnd;
    length = 0;
    for (char c : bytes) length = (length << 8) | static_cast<unsigned char>(c);
    if (length >> 63) co_return ReadResult::kProtocolError;
  }
  // Checked before the payload is read, so a huge declared length never causes a read of that
  // size. It also keeps the size_t cast below lossless.
  if (length > kMaxMessage) co_return ReadResult::kTooBig;
  std::string mask;
  if (!co_await readExactly(conn, 4, mask)) co_return ReadResult::kEnd;
  if (!co_await readExactly(conn, static_cast<size_t>(length), frame.payload)) {
    co_return ReadResult::kEnd;
  }
  // XOR with the four mask bytes in rotation undoes the client's masking, so callers see plain
  // payload.
  for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
  co_return ReadResult::kFrame;
}

// One unfragmented, unmasked frame.
asio::awaitable<bool> writeFrame(Connection& conn, uint8_t opcode, std::string_view payload) {
  // 0x80 is the final-frame bit. The length byte that follows keeps its own top bit clear, which
  // marks the frame as unmasked.
  std::string out(1, static_cast<char>(0x80 | opcode));
  uint64_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(126);
    // A payload of 300 bytes (0x012C) is announced as 126, 0x01, 0x2C.
    for (int i = 1; i >= 0; --i) out += static_cast<char>(n >> (i * 8));
  } else {
    out += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (i * 8));
  }
  // One gather write: a separate small head would wait for the peer's delayed ACK.
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out), asio::buffer(payload)};
  // The buffers only point at out and payload, so the caller's payload must outlive this await.
  // Errors come back as a value and become false instead of an exception.
  auto [ec, written] =
      co_await asio::async_write(conn.socket, buffers, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Sends the code high byte first: 1002 becomes 03 EA. The write result is ignored because the
// callers end the connection either way.
asio::awaitable<void> closeWith(Connection& conn, uint16_t code) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  co_await writeFrame(conn, kClose, payload);
}

// The answer to a handshake: the 101 head with accepted set, or an error response.
std::string handshakeAnswer(const RequestHead& head, bool& accepted) {
  // Cleared first so that each refusal below leaves it false; the caller passes it in
  // uninitialized.
  accepted = false;
  const std::string* upgrade = head.field("Upgrade");
  const std::string* connection = head.field("Connection");
  const std::string* version = head.field("Sec-WebSocket-Version");
  const std::string* key = head.field("Sec-WebSocket-Key");
  if (!upgrade || !hasToken(*upgrade, "websocket") || !connection ||
      !hasToken(*connection, "upgrade")) {
    // A 426 names the protocol to upgrade to.
    std::string body = "this endpoint speaks WebSocket only\n";
    std::string out = responseHead(426, "Upgrade Required",
                                   {{"Upgrade", "websocket"},
                                    {"Connection", "Upgrade, close"},
                                    {"Content-Type", "text/plain; charset=utf-8"},
                                    {"Content-Length", std::to_string(body.size())}});
    // HEAD gets the same head, including the body's Content-Length, but no body.
    return head.method == "HEAD" ? out : out + body;
  }
  // 24 characters is the base64 length of a 16-byte nonce; only the length is checked, not the
  // alphabet.
  if (head.method != "GET" || head.http10() || !key || key->size() != 24) {
    return response(head, 400, "Bad Request", "text/plain; charset=utf-8",
                    "not a valid WebSocket handshake\n", false);
  }
  if (!version || *version != "13") {
    return responseHead(
        426, "Upgrade Required",
        {{"Sec-WebSocket-Version", "13"}, {"Content-Length", "0"}, {"Connection", "close"}});
  }
  accepted = true;
  return responseHead(101, "Switching Protocols",
                      {{"Upgrade", "websocket"},
                       {"Connection", "Upgrade"},
                       {"Sec-WebSocket-Accept", webSocketAccept(*key)}});
}

}  // namespace

asio::awaitable<void> serveWebSocket(Connection& conn, const RequestHead& head) {
  bool accepted;
  // The answer is written even when the handshake is refused, so the client still gets its error
  // response.
  if (!co_await writeAll(conn, handshakeAnswer(head, accepted)) || !accepted) co_return;

  std::string message;  // a fragmented message collects here until its last frame
  // Zero means no message is open. It can serve as the marker because kContinuation, also zero, is
  // never stored here.
  uint8_t messageOpcode = 0;
  Frame frame;
  while (true) {
    switch (co_await readFrame(conn, frame)) {
      case ReadResult::kFrame:
        break;
      case ReadResult::kEnd:
        co_return;
      case ReadResult::kProtocolError:
        co_return co_await closeWith(conn, kProtocolError);
      case ReadResult::kTooBig:
        co_return co_await closeWith(conn, kTooBig);
    }
    if (frame.opcode & 0x8) {  // control frames: never fragmented, at most 125 bytes
      if (!frame.fin || frame.payload.size() > 125)
        co_return co_await closeWith(conn, kProtocolError);
      if (frame.opcode == kPing) {
        if (!co_await writeFrame(conn, kPong, frame.payload)) co_return;
      } else if (frame.opcode == kClose) {
        // Answer with the client's status code, then end the connection: the server closes
        // the TCP connection first.
        if (frame.payload.size() == 1) co_return co_await closeWith(conn, kProtocolError);
        // Any reason text is dropped. An empty close payload yields an empty answer, since
        // substr(0, 2) accepts an empty string.
        co_await writeFrame(conn, kClose, frame.payload.substr(0, 2));
        co_return;
      } else if (frame.opcode != kPong) {
        co_return co_await closeWith(conn, kProtocolError);
      }
      // Skips the data handling, so a ping between two fragments leaves the partial message and
      // its opcode untouched.
      continue;
    }
    if (frame.opcode == kContinuation) {
      if (messageOpcode == 0) co_return co_await closeWith(conn, kProtocolError);
    } else if (frame.opcode == kText || frame.opcode == kBinary) {
      // A new text or binary frame may not start while an earlier message still awaits its final
      // fragment.
      if (messageOpcode != 0) co_return co_await closeWith(conn, kProtocolError);
      messageOpcode = frame.opcode;
    } else {
      co_return co_await closeWith(conn, kProtocolError);
    }
    // Small frames can still add up: 10 MiB collected plus a 7 MiB frame is refused before being
    // appended.
    if (message.size() + frame.payload.size() > kMaxMessage) {
      co_return co_await closeWith(conn, kTooBig);
    }
    message += frame.payload;
    if (!frame.fin) continue;
    // Validated only once complete, because a multi-byte character may be split between fragments.
    // Binary messages skip the check.
    if (messageOpcode == kText && !validUtf8(message)) {
      co_return co_await closeWith(conn, kInvalidData);
    }
    // However many fragments arrived, the echo is one frame with the opcode of the first.
    if (!co_await writeFrame(conn, messageOpcode, message)) co_return;
    message.clear();
    messageOpcode = 0;
  }
}

}  // namespace demo
