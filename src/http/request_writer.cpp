// Request heads for upstream servers.
#include "http/request_writer.hpp"

#include <cstdint>
#include <cstring>

#include "base/format.hpp"
#include "http/field_line.hpp"
#include "http/field_rules.hpp"
#include "http/host_header.hpp"

namespace kodaru::http {

namespace {

// A non-empty token: every field name and the method go through here on every request.
bool validFieldName(std::string_view name) {
  return isTokenName(name);
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  // One growth and plain copies: four appends each check for room on their own.
  size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = '\r';
  *p = '\n';
}

}  // namespace

bool validFieldValue(std::string_view v) {
  // Eight bytes at a time while none of them is a control byte (below 0x20, or 0x7f); a word
  // that may hold one is looked at byte by byte.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (v.size() >= 8) {
    uint64_t x;
    std::memcpy(&x, v.data(), 8);
    uint64_t below = (x - 0x20 * kOnes) & ~x & kHigh;
    uint64_t del = x ^ (0x7f * kOnes);
    del = (del - kOnes) & ~del & kHigh;
    if (below | del) break;
    v.remove_prefix(8);
  }
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string requestTarget(const Url& url) {
  std::string target = url.escapedPath();
  if (target.empty()) target = "/";
  if (!url.rawQuery.empty()) {
    target.push_back('?');
    target.append(url.rawQuery);
  }
  return target;
}

Result<std::string> serializeRequestHead(const Request& r, const RequestHeadOptions& opts) {
  std::string out;
  if (Error e = serializeRequestHeadInto(out, r, opts)) return e;
  return out;
}

Error serializeRequestHeadInto(std::string& out, const Request& r,
                               const RequestHeadOptions& opts) {
  out.clear();
  if (r.method.empty() || !validFieldName(r.method)) {
    return Error("invalid method " + quote(r.method));
  }
  // Most hosts go out as they are, written from where they lie.
  std::string_view hostIn = r.host.empty() ? r.url.host : r.host;
  std::string_view hostLine;
  std::string converted;
  if (!plainOutgoingHost(hostIn, hostLine)) {
    auto host = outgoingHost(hostIn, opts.viaProxy);
    if (!host) return host.error();
    converted = std::move(*host);
    hostLine = converted;
  }

  // Room for the fields as they go out, beside the request line and the few lines made here:
  // a browser's head of several hundred bytes is then written without growing the string.
  size_t fieldBytes = 0;
  for (const Header::Field& f : r.header) {
    for (const std::string& v : f.values) fieldBytes += f.name.size() + v.size() + 4;
  }
  out.reserve(256 + fieldBytes);
  out.append(r.method);
  out.push_back(' ');
  if (opts.viaProxy) {
    out.append("http://");
    out.append(r.url.host);
  }
  // As requestTarget gives it, written in place.
  size_t targetStart = out.size();
  r.url.appendEscapedPath(out);
  if (out.size() == targetStart) out.push_back('/');
  if (!r.url.rawQuery.empty()) {
    out.push_back('?');
    out.append(r.url.rawQuery);
  }
  out.append(" HTTP/1.1\r\n");
  appendLine(out, "Host", hostLine);

  std::string_view agent = r.header.getRaw("User-Agent");
  if (!agent.empty()) {
    if (!validFieldValue(agent)) return Error("invalid value in field \"User-Agent\"");
    appendLine(out, "User-Agent", agent);
  }

  if (requestHasBody(r)) {
    if (r.contentLength > 0) {
      appendLine(out, "Content-Length", std::to_string(r.contentLength));
    } else {
      appendLine(out, "Transfer-Encoding", "chunked");
    }
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    appendLine(out, "Content-Length", "0");
  }

  for (const Header::Field& f : r.header) {
    if (fieldFlags(f.name) & kOwnedByRequestHead) continue;
    if (!validFieldName(f.name)) return Error("invalid field name " + quote(f.name));
    for (const std::string& v : f.values) {
      if (!validFieldValue(v)) return Error("invalid value in field " + quote(f.name));
      appendLine(out, f.name, v);
    }
  }
  if (!opts.proxyAuth.empty()) {
    appendLine(out, "Proxy-Authorization", "Basic " + base64(opts.proxyAuth));
  }
  if (opts.addGzip) appendLine(out, "Accept-Encoding", "gzip");
  out.append("\r\n");
  return Error();
}

std::string serializeTrailer(const Header& trailer) {
  std::string out;
  for (const Header::Field& f : trailer) {
    if ((fieldFlags(f.name) & (kNotATrailer | kOwnedByRequestHead)) || !validFieldName(f.name)) {
      continue;
    }
    for (const std::string& v : f.values) {
      if (validFieldValue(v)) appendLine(out, f.name, v);
    }
  }
  return out;
}

}  // namespace kodaru::http
