// The forwarder's construction and its request rewrite.
#include "forwarding.hpp"

#include <string>

namespace kodaru {

void directUpstreamRequest(const http::Url& target, http::Request& out) {
  http::Url& url = out.url;
  // The target's path is empty and it has no query, so only the leading "/" is joined in.
  if (!url.rawPath.empty()) {
    std::string escaped = url.escapedPath();
    url.rawPath = escaped.starts_with('/') ? escaped : "/" + escaped;
  }
  if (!url.path.starts_with('/')) url.path.insert(0, "/");
  url.scheme = target.scheme;
  url.host = target.host;
  std::string_view forwardedHost = out.header.getRaw("X-Forwarded-Host");
  if (!forwardedHost.empty()) out.host = std::string(forwardedHost);
}

Result<std::unique_ptr<http::ReverseProxy>> newForwarder(int port, http::Transport& transport) {
  auto target = http::parseRequestTarget("http://127.0.0.1:" + std::to_string(port), false);
  if (!target) return Error::wrap("parse upstream target", target.error());
  http::Url t = std::move(*target);
  return std::make_unique<http::ReverseProxy>(
      [t](http::Request& out) { directUpstreamRequest(t, out); }, transport);
}

}  // namespace kodaru
