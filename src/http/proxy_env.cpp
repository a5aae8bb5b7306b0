// Proxy selection.
#include "http/proxy_env.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "base/format.hpp"
#include "http/header.hpp"

namespace kodaru::http {

namespace {

// An empty upper-case variable counts as unset, so the lower-case one is then tried.
std::string envValue(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (!v || !*v) v = std::getenv(lower);
  return v ? std::string(v) : std::string();
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped), or nullopt.
std::optional<std::array<unsigned char, 16>> parseIp(std::string_view s) {
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  std::string str(s);
  std::array<unsigned char, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, str.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, str.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool isV4Mapped(const std::array<unsigned char, 16>& a) {
  static constexpr std::array<unsigned char, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kPrefix.begin(), kPrefix.end(), a.begin());
}

bool isLoopback(std::string_view host) {
  if (equalsIgnoreCase(host, "localhost")) return true;
  auto ip = parseIp(host);
  if (!ip) return false;
  if (isV4Mapped(*ip)) return (*ip)[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return *ip == kV6Loopback;
}

// Compares the leading `bits` bits, whole bytes first. With 108 bits, 13 bytes must be equal and
// the 14th is masked with 0xf0; zero bits match everything.
bool prefixMatches(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b,
                   int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

// Both results view into `authority`, which must outlive them. Brackets are stripped from the
// host, so a caller that builds an address again has to put them back.
std::pair<std::string_view, std::string_view> splitAuthority(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close != std::string_view::npos) {
      std::string_view host = authority.substr(1, close - 1);
      std::string_view rest = authority.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') return {host, rest.substr(1)};
      return {host, {}};
    }
  }
  size_t colon = authority.rfind(':');
  // A bare IPv6 address has several colons and no port.
  if (colon == std::string_view::npos || authority.find(':') != colon) return {authority, {}};
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

ProxySettings ProxySettings::fromEnvironment() {
  ProxySettings s;
  s.httpProxy = envValue("HTTP_PROXY", "http_proxy");
  s.noProxy = envValue("NO_PROXY", "no_proxy");
  const char* method = std::getenv("REQUEST_METHOD");
  s.cgi = method && *method;
  return s;
}

ProxyConfig::ProxyConfig(const ProxySettings& s) {
  std::string_view raw = trimSpace(s.httpProxy);
  // The bypass list is not parsed here: with no proxy, proxyFor answers before it would consult
  // the list.
  if (raw.empty()) return;
  if (s.cgi) {
    error_ = Error("refusing to use the HTTP_PROXY setting in a CGI environment");
    return;
  }
  std::string_view rest = raw;
  size_t schemeEnd = rest.find("://");
  if (schemeEnd != std::string_view::npos) {
    std::string scheme = toLower(rest.substr(0, schemeEnd));
    if (scheme != "http") {
      error_ =
          Error("invalid proxy address " + quote(raw) + ": unsupported scheme " + quote(scheme));
      return;
    }
    rest.remove_prefix(schemeEnd + 3);
  }
  // Drops any path; without a slash, find gives npos and substr keeps everything.
  rest = rest.substr(0, rest.find('/'));
  ProxyTarget t;
  // The last '@' separates the credentials, so "u:p@q@proxy:3128" gives userinfo "u:p@q" and
  // leaves "proxy:3128".
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    t.userinfo = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  auto [host, port] = splitAuthority(rest);
  if (host.empty()) {
    error_ = Error("invalid proxy address " + quote(raw) + ": missing host");
    return;
  }
  // A colon left in the host means IPv6, whose brackets splitAuthority removed: "[::1]" becomes
  // "[::1]:80", and "proxy" becomes "proxy:80".
  bool bracket = host.find(':') != std::string_view::npos;
  t.authority = (bracket ? "[" + std::string(host) + "]" : std::string(host)) + ":" +
                (port.empty() ? std::string("80") : std::string(port));
  proxy_ = std::move(t);

  std::string_view list = s.noProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = toLower(trimSpace(list.substr(0, comma)));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      matchAll_ = true;
      continue;
    }
    NoProxyEntry e;
    size_t slash = entry.find('/');
    if (slash != std::string::npos) {
      auto ip = parseIp(entry.substr(0, slash));
      int bits = std::atoi(entry.c_str() + slash + 1);
      // Only entries whose address parses are stored as networks; bypass dereferences parseIp of
      // the stored host relying on this.
      if (!ip) continue;
      e.cidr = true;
      e.host = entry.substr(0, slash);
      e.prefixLen = std::clamp(isV4Mapped(*ip) ? bits + 96 : bits, 0, 128);
      noProxy_.push_back(std::move(e));
      continue;
    }
    auto [h, p] = splitAuthority(entry);
    e.host = std::string(h);
    e.port = std::string(p);
    // "*.example.com" becomes ".example.com", which bypass treats just like "example.com".
    if (e.host.rfind("*.", 0) == 0) e.host.erase(0, 1);
    noProxy_.push_back(std::move(e));
  }
}

// The first matching entry decides. Hosts compare in lower case, as the entries were stored that
// way.
bool ProxyConfig::bypass(std::string_view host, std::string_view port) const {
  if (matchAll_) return true;
  std::string h = toLower(host);
  auto ip = parseIp(h);
  for (const NoProxyEntry& e : noProxy_) {
    // Ports compare as text; network entries carry none and so apply to any port.
    if (!e.port.empty() && e.port != port) continue;
    if (e.cidr) {
      if (ip && prefixMatches(*ip, *parseIp(e.host), e.prefixLen)) return true;
      continue;
    }
    // An address matches by its parsed bytes, so different spellings of one IPv6 address are
    // equal, and it never goes on to the domain suffix test.
    if (ip) {
      auto eip = parseIp(e.host);
      if (eip && *eip == *ip) return true;
      continue;
    }
    std::string_view domain = e.host.front() == '.' ? std::string_view(e.host).substr(1) : e.host;
    if (h == domain) return true;
    // The character before the suffix must be a dot: for "example.com", "api.example.com" matches
    // but "notexample.com" does not.
    if (h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<std::optional<ProxyTarget>> ProxyConfig::proxyFor(std::string_view authority) const {
  // Checked before the bypass rules, so a bad proxy setting fails even loopback targets.
  if (error_) return error_;
  if (!proxy_) return std::optional<ProxyTarget>();
  auto [host, port] = splitAuthority(authority);
  // A target without a port is matched as port 80, so an entry "example.com:80" also covers plain
  // "example.com".
  if (isLoopback(host) || bypass(host, port.empty() ? "80" : port)) {
    return std::optional<ProxyTarget>();
  }
  return proxy_;
}

}  // namespace kodaru::http
