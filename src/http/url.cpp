// Request targets and path percent-encoding.
#include "http/url.hpp"

#include <array>

namespace kodaru::http {

namespace {

constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool isUnreserved(char c) {
  return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

constexpr bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Bytes a path keeps unescaped: pchar without "%", plus "/". A table: every byte of every
// request's path is looked up.
constexpr std::array<bool, 256> makePathKeeps() {
  std::array<bool, 256> t{};
  for (int i = 0; i < 256; ++i) {
    char c = static_cast<char>(i);
    t[i] = isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
  }
  return t;
}
constexpr std::array<bool, 256> kPathKeeps = makePathKeeps();

bool pathKeeps(char c) {
  return kPathKeeps[static_cast<unsigned char>(c)];
}

// Bytes an authority may hold as they are.
bool authorityByte(char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '[' || c == ']' || c == '%' ||
         c == '@';
}

bool hasControlByte(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// True when escapePath(path) == raw, without building the escaped form.
bool escapesTo(std::string_view path, std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t r = 0;
  for (char c : path) {
    if (pathKeeps(c)) {
      if (r >= raw.size() || raw[r] != c) return false;
      ++r;
    } else {
      auto b = static_cast<unsigned char>(c);
      if (raw.size() - r < 3 || raw[r] != '%' || raw[r + 1] != kHex[b >> 4] ||
          raw[r + 2] != kHex[b & 15]) {
        return false;
      }
      r += 3;
    }
  }
  return r == raw.size();
}

// Splits "path?query" into the Url, decoding the path.
Error finishPathAndQuery(Url& url, std::string_view rest) {
  size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    url.forceQuery = url.rawQuery.empty();
  }
  if (rawPath.find('%') == std::string_view::npos) {
    // No escape (most paths): the path is the raw one, whose escaping is itself exactly when
    // every byte is one a path keeps.
    url.path.assign(rawPath);
    for (char c : rawPath) {
      if (!pathKeeps(c)) {
        url.rawPath.assign(rawPath);
        break;
      }
    }
    return Error();
  }
  Result<std::string> path = unescapePath(rawPath);
  if (!path) return path.error();
  url.path = std::move(path.value());
  if (!escapesTo(url.path, rawPath)) url.rawPath = std::string(rawPath);
  return Error();
}

}  // namespace

Result<std::string> unescapePath(std::string_view s) {
  // Most paths hold no escape at all.
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return Error("invalid URL escape \"" + std::string(bad) + "\"");
    }
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

namespace {

void appendEscaped(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Runs of bytes kept as they are go in with one append each.
  size_t i = 0;
  while (i < path.size()) {
    size_t run = i;
    while (run < path.size() && pathKeeps(path[run])) ++run;
    out.append(path.data() + i, run - i);
    if (run == path.size()) break;
    auto b = static_cast<unsigned char>(path[run]);
    const char escaped[3] = {'%', kHex[b >> 4], kHex[b & 15]};
    out.append(escaped, 3);
    i = run + 1;
  }
}

}  // namespace

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  appendEscaped(out, path);
  return out;
}

bool validEncodedPath(std::string_view raw, std::string_view path) {
  for (char c : raw) {
    // "[" and "]" are not path bytes, but clients send them unescaped and they pass through
    // unchanged; "%" is checked by the decoding below.
    if (!pathKeeps(c) && c != '%' && c != '[' && c != ']') return false;
  }
  Result<std::string> decoded = unescapePath(raw);
  return decoded && decoded.value() == path;
}

std::string Url::escapedPath() const {
  if (!rawPath.empty() && validEncodedPath(rawPath, path)) return rawPath;
  if (path == "*") return "*";
  return escapePath(path);
}

void Url::appendEscapedPath(std::string& out) const {
  if (!rawPath.empty() && validEncodedPath(rawPath, path)) {
    out.append(rawPath);
  } else if (path == "*") {
    out.push_back('*');
  } else {
    appendEscaped(out, path);
  }
}

Error parseRequestTarget(std::string_view target, bool isConnect, Url& url) {
  if (target.empty()) return Error("empty url");
  if (hasControlByte(target) || target.find(' ') != std::string_view::npos) {
    return Error("invalid control character in URL");
  }
  if (target == "*") {
    url.path = "*";
    return Error();
  }
  if (target.front() == '/') return finishPathAndQuery(url, target);
  if (isConnect) {
    // Authority-form: host:port and nothing else.
    for (char c : target) {
      if (!authorityByte(c) || c == '@') return Error("invalid URI for request");
    }
    url.host = std::string(target);
    return Error();
  }
  // Absolute-form: scheme ":" ["//" authority] path-abempty ["?" query].
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !((target[0] >= 'a' && target[0] <= 'z') || (target[0] >= 'A' && target[0] <= 'Z'))) {
    return Error("invalid URI for request");
  }
  for (size_t i = 1; i < colon; ++i) {
    char c = target[i];
    if (!isAlnum(c) && c != '+' && c != '-' && c != '.') return Error("invalid URI for request");
  }
  for (size_t i = 0; i < colon; ++i) {
    char c = target[i];
    url.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  std::string_view rest = target.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    for (char c : authority) {
      if (!authorityByte(c)) return Error("invalid URI for request");
    }
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    url.host = std::string(authority);
  } else if (!rest.starts_with("/")) {
    // Opaque forms ("mailto:x") name no resource on this server.
    return Error("invalid URI for request");
  }
  return finishPathAndQuery(url, rest);
}

Result<Url> parseRequestTarget(std::string_view target, bool isConnect) {
  Url url;
  if (Error e = parseRequestTarget(target, isConnect, url)) return e;
  return url;
}

}  // namespace kodaru::http
