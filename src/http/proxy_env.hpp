// Proxy settings from the environment, read once: which targets go through the HTTP proxy
// and which are dialled directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kodaru::http {

struct ProxySettings {
  std::string httpProxy;  // HTTP_PROXY, or http_proxy when that is empty
  std::string noProxy;    // NO_PROXY, or no_proxy when that is empty
  bool cgi = false;       // REQUEST_METHOD is non-empty

  static ProxySettings fromEnvironment();
};

struct ProxyTarget {
  std::string authority;  // host:port to dial
  std::string userinfo;   // "user:password" for basic authentication, or ""
};

class ProxyConfig {
 public:
  ProxyConfig() = default;  // no proxy
  explicit ProxyConfig(const ProxySettings& s);

  // The proxy for a target authority ("host" or "host:port"), nullopt to dial directly.
  // "localhost" and loopback addresses are always direct. Fails for every target when a
  // proxy is named in a CGI environment (the variable may come from a client's "Proxy"
  // header there), or when the proxy address is unusable.
  Result<std::optional<ProxyTarget>> proxyFor(std::string_view authority) const;

 private:
  struct NoProxyEntry {
    std::string host;   // lower case; a leading "." means "this domain and below"
    std::string port;   // "" for any
    bool cidr = false;  // host holds a network address with prefixLen
    int prefixLen = 0;
  };
  bool bypass(std::string_view host, std::string_view port) const;

  std::optional<ProxyTarget> proxy_;
  Error error_;  // set when a proxy is named but cannot be used
  bool matchAll_ = false;
  std::vector<NoProxyEntry> noProxy_;
};

// "host:port" -> ("host", "port"); "[v6]:port" -> ("v6", "port"); no port -> ("host", "").
std::pair<std::string_view, std::string_view> splitAuthority(std::string_view authority);

}  // namespace kodaru::http
