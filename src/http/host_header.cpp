// Host line conversion.
#include "http/host_header.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>

#include "http/proxy_env.hpp"
#include "http/request_parser.hpp"

namespace kodaru::http {

namespace {

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

Result<std::string> toAscii(std::string_view host) {
  std::string in(host);
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(in.c_str()),
                          reinterpret_cast<uint8_t**>(&out), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return Error(std::string("idna: ") + idn2_strerror(rc));
  std::string result(out);
  idn2_free(out);
  return result;
}

}  // namespace

Result<std::string> punycodeHostPort(std::string_view hostport) {
  if (isAscii(hostport)) return std::string(hostport);
  auto [host, port] = splitAuthority(hostport);
  // Without a port the whole text is the host.
  bool split = !port.empty();
  auto ascii = toAscii(split ? host : hostport);
  if (!ascii) return ascii.error();
  if (!split) return *ascii;
  return *ascii + ":" + std::string(port);
}

std::string removeZone(std::string_view host) {
  if (host.empty() || host.front() != '[') return std::string(host);
  size_t close = host.rfind(']');
  if (close == std::string_view::npos) return std::string(host);
  size_t pct = host.substr(0, close).rfind('%');
  if (pct == std::string_view::npos) return std::string(host);
  return std::string(host.substr(0, pct)) + std::string(host.substr(close));
}

bool plainOutgoingHost(std::string_view host, std::string_view& out) {
  // As outgoingHost: an ASCII host converts to itself, and removeZone leaves a host that does
  // not start with a bracket as it is.
  if ((!host.empty() && host.front() == '[') || !isAscii(host) || !validHostHeader(host)) {
    return false;
  }
  out = host;
  return true;
}

Result<std::string> outgoingHost(std::string_view host, bool viaProxy) {
  // An ASCII host converts to itself: checked where it is, with no copy made to convert it.
  if (isAscii(host)) {
    if (!validHostHeader(host)) {
      if (viaProxy) return Error("invalid Host header");
      return std::string();
    }
    return removeZone(host);
  }
  auto converted = punycodeHostPort(host);
  if (!converted) return converted.error();
  if (!validHostHeader(*converted)) {
    if (viaProxy) return Error("invalid Host header");
    return std::string();
  }
  return removeZone(*converted);
}

}  // namespace kodaru::http
