// Helpers shared by the bench upstream and the bench client: the byte pattern that bodies carry,
// a monotonic clock, case-insensitive header lookup and the WebSocket handshake digest.
#pragma once

#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Byte i of every generated body is i % kPatternPeriod; a prime period keeps the pattern out of
// step with any power-of-two buffer size, so a misplaced or repeated chunk does not compare equal.
constexpr size_t kPatternPeriod = 251;
constexpr size_t kMaxChunk = 1 << 20;

// kMaxChunk bytes of the pattern that may start at any phase below kPatternPeriod.
inline const std::vector<char>& pattern() {
  static const std::vector<char> bytes = [] {
    std::vector<char> b(kMaxChunk + kPatternPeriod);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i % kPatternPeriod);
    return b;
  }();
  return bytes;
}

// Pattern bytes for body offset `offset`, valid for up to kMaxChunk bytes.
inline const char* patternAt(uint64_t offset) {
  return pattern().data() + offset % kPatternPeriod;
}

// True when data[0, n) is the pattern from body offset `offset` on (n <= kMaxChunk).
inline bool matchesPattern(const char* data, size_t n, uint64_t offset) {
  return std::memcmp(data, patternAt(offset), n) == 0;
}

inline uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

inline bool containsTokenIgnoreCase(std::string_view value, std::string_view token) {
  for (size_t i = 0; i + token.size() <= value.size(); ++i) {
    if (equalsIgnoreCase(value.substr(i, token.size()), token)) return true;
  }
  return false;
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The field lines of a head (everything after the start line), as name/value views into `head`.
struct Fields {
  std::vector<std::pair<std::string_view, std::string_view>> list;

  static Fields parse(std::string_view head) {
    Fields f;
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
      size_t start = pos + 2;
      size_t end = head.find("\r\n", start);
      if (end == std::string_view::npos) end = head.size();
      std::string_view line = head.substr(start, end - start);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        f.list.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      }
      pos = end;
    }
    return f;
  }

  std::string_view get(std::string_view name) const {
    for (const auto& [n, v] : list) {
      if (equalsIgnoreCase(n, name)) return v;
    }
    return {};
  }
};

// SHA-1 of a short text; only the WebSocket accept value needs it.
inline std::array<uint8_t, 20> sha1(std::string_view text) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(text);
  uint64_t bits = static_cast<uint64_t>(msg.size()) * 8;
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back(0);
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>(bits >> (i * 8)));
  auto rotl = [](uint32_t v, int s) { return (v << s) | (v >> (32 - s)); };
  for (size_t block = 0; block < msg.size(); block += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const uint8_t*>(msg.data() + block + i * 4);
      w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::array<uint8_t, 20> out{};
  for (int i = 0; i < 20; ++i) out[i] = static_cast<uint8_t>(h[i / 4] >> (24 - (i % 4) * 8));
  return out;
}

inline std::string base64(const uint8_t* data, size_t n) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (i + 1 < n) v |= uint32_t{data[i + 1]} << 8;
    if (i + 2 < n) v |= data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
  }
  return out;
}

inline std::string webSocketAccept(std::string_view key) {
  auto digest = sha1(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  return base64(digest.data(), digest.size());
}

}  // namespace bench
