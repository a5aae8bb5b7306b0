// Request heads: the end of the head, the request line, header fields, body framing and the
// requests the server refuses. Everything here works on bytes already received.
#include "http/request_parser.hpp"

#include <array>
#include <cstring>

#include "http/field_line.hpp"

namespace kodaru::http {

namespace {

#define KODARU_REFUSAL(status, body)                            \
  "HTTP/1.1 " status                                            \
  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: " \
  "close\r\n\r\n" body

// A detailed refusal repeats its status line, without the version, as the body.
#define KODARU_DETAILED(status) KODARU_REFUSAL(status, status)

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// "HTTP/<major>.<minor>", each part one to seven digits.
bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v == "HTTP/1.1") {  // nearly every request
    major = 1;
    minor = 1;
    return true;
  }
  if (!v.starts_with("HTTP/")) return false;
  v.remove_prefix(5);
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  auto number = [](std::string_view s, int& out) {
    if (s.empty() || s.size() > 7) return false;
    out = 0;
    for (char c : s) {
      if (!isDigit(c)) return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  return number(v.substr(0, dot), major) && number(v.substr(dot + 1), minor);
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!kTokenBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Next line of the head, without its LF and the CR before it.
std::string_view nextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "Host" in any case, settled inline: every request's fields are tested for it.
bool isHostName(std::string_view n) {
  // Setting the 0x20 bit folds exactly the upper-case letter onto its lower-case one here.
  return n.size() == 4 && (n[0] | 0x20) == 'h' && (n[1] | 0x20) == 'o' && (n[2] | 0x20) == 's' &&
         (n[3] | 0x20) == 't';
}

// A decimal Content-Length, digits only.
bool parseContentLength(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    if (out > (INT64_MAX - 9) / 10) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

ParsedHead refuse(Refusal r) {
  ParsedHead p;
  p.refusal = r;
  return p;
}

}  // namespace

HeadScanner::Status HeadScanner::scan(std::string_view buf) {
  if (!started_) {
    while (true) {
      if (start_ < buf.size() && buf[start_] == '\n') {
        ++start_;
      } else if (start_ + 1 < buf.size() && buf[start_] == '\r' && buf[start_ + 1] == '\n') {
        start_ += 2;
      } else {
        break;
      }
    }
    if (start_ >= limit_) return Status::kTooLarge;
    if (start_ >= buf.size() || (buf[start_] == '\r' && start_ + 1 == buf.size())) {
      return Status::kNeedMore;
    }
    started_ = true;
    pos_ = start_;
  }
  size_t searchEnd = buf.size() < limit_ ? buf.size() : limit_;
  while (pos_ < searchEnd) {
    const void* hit = std::memchr(buf.data() + pos_, '\n', searchEnd - pos_);
    if (!hit) {
      pos_ = searchEnd;
      break;
    }
    size_t i = static_cast<size_t>(static_cast<const char*>(hit) - buf.data());
    // Decide whether the line after this LF is empty, once enough bytes are here.
    if (i + 1 >= buf.size() || (buf[i + 1] == '\r' && i + 2 >= buf.size())) {
      pos_ = i;
      return buf.size() >= limit_ ? Status::kTooLarge : Status::kNeedMore;
    }
    size_t end = 0;
    if (buf[i + 1] == '\n') {
      end = i + 2;
    } else if (buf[i + 1] == '\r' && buf[i + 2] == '\n') {
      end = i + 3;
    }
    if (end != 0) {
      if (end > limit_) return Status::kTooLarge;
      end_ = end;
      return Status::kComplete;
    }
    pos_ = i + 1;
  }
  return buf.size() >= limit_ ? Status::kTooLarge : Status::kNeedMore;
}

std::string_view refusalResponse(Refusal r) {
  switch (r) {
    case Refusal::kNone:
      return "";
    case Refusal::kHeadTooLarge:
      return KODARU_REFUSAL("431 Request Header Fields Too Large",
                            "431 Request Header Fields Too Large");
    case Refusal::kBadRequest:
      return KODARU_REFUSAL("400 Bad Request", "400 Bad Request");
    case Refusal::kMissingHost:
      return KODARU_DETAILED("400 Bad Request: missing required Host header");
    case Refusal::kMalformedHost:
      return KODARU_DETAILED("400 Bad Request: malformed Host header");
    case Refusal::kInvalidHeaderName:
      return KODARU_DETAILED("400 Bad Request: invalid header name");
    case Refusal::kUnsupportedVersion:
      return KODARU_DETAILED("505 HTTP Version Not Supported: unsupported protocol version");
    case Refusal::kUnsupportedTransferEncoding:
      return KODARU_REFUSAL("501 Not Implemented", "Unsupported transfer encoding");
  }
  return "";
}

namespace {

constexpr std::array<bool, 256> makeHostTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kHostByte = makeHostTable();

}  // namespace

bool validHostHeader(std::string_view host) {
  for (char ch : host) {
    if (!kHostByte[static_cast<unsigned char>(ch)]) return false;
  }
  return true;
}

ParsedHead parseRequestHead(std::string_view head, Request& req) {
  std::string_view rest = head;
  std::string_view requestLine = nextLine(rest);

  // method SP target SP version, single spaces, no control bytes anywhere.
  size_t sp1 = requestLine.find(' ');
  if (sp1 == std::string_view::npos) return refuse(Refusal::kBadRequest);
  size_t sp2 = requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refuse(Refusal::kBadRequest);
  std::string_view method = requestLine.substr(0, sp1);
  std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = requestLine.substr(sp2 + 1);
  int major = 0;
  int minor = 0;
  if (!isToken(method) || target.empty() || !parseVersion(version, major, minor)) {
    return refuse(Refusal::kBadRequest);
  }
  ParsedHead parsed;
  parsed.http2Preface = method == "PRI" && target == "*" && major == 2 && minor == 0;

  bool isConnect = method == "CONNECT";
  // A fresh request's Url is empty already (the server's always is): no temporary to move in.
  if (!req.url.isEmpty()) req.url = Url();
  if (parseRequestTarget(target, isConnect, req.url)) return refuse(Refusal::kBadRequest);

  req.method.assign(method);
  req.requestUri.assign(target);
  req.protoMajor = major;
  req.protoMinor = minor;
  req.header.clear();

  bool invalidName = false;
  // A large head's set is made at its full size at once (an ordinary one's never needs to
  // grow, or grows once or twice).
  constexpr size_t kLargeHead = 4096;
  if (rest.size() > kLargeHead) req.header.fields().reserve(fieldLinesBound(rest));
  // Host never stays among the fields: its values are only looked at here, in place.
  std::string_view firstHost;
  size_t hostCount = 0;
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    if (line.empty()) break;  // the final empty line
    FieldLine field;
    switch (parseFieldLine(line, field)) {
      case FieldLineStatus::kOk:
        if (isHostName(field.name)) {
          if (hostCount++ == 0) firstHost = field.value;
        } else {
          req.header.append(canonicalHeaderKey(field.name), std::string(field.value));
        }
        break;
      case FieldLineStatus::kInvalidName:
        invalidName = true;
        break;
      case FieldLineStatus::kMalformed:
        return refuse(Refusal::kBadRequest);
    }
  }

  req.header.sortAppended();

  if (major != 1 && !parsed.http2Preface) return refuse(Refusal::kUnsupportedVersion);

  if (hostCount > 1) return refuse(Refusal::kBadRequest);
  bool atLeast11 = major > 1 || minor >= 1;
  if (major == 1 && atLeast11 && hostCount == 0 && !isConnect) {
    return refuse(Refusal::kMissingHost);
  }
  if (hostCount == 1 && !validHostHeader(firstHost)) return refuse(Refusal::kMalformedHost);
  if (invalidName) return refuse(Refusal::kInvalidHeaderName);

  // The authority of an absolute-form target wins over the Host field.
  if (!req.url.host.empty()) {
    req.host = req.url.host;
  } else {
    req.host.assign(firstHost);
  }

  // Body framing: chunked, else Content-Length, else none. A chunked request's
  // Content-Length is dropped, so the body can only ever be read one way.
  req.chunked = false;
  req.contentLength = 0;
  // A length beside the coding means some hop on the way may have framed this request by the
  // length: the bytes after it cannot be trusted as a next request, so the connection ends.
  bool conflictingFraming = false;
  // Many requests carry no field but Host: nothing to look up then.
  const bool noFields = req.header.empty();
  const FieldValues* te = noFields ? nullptr : req.header.valuesRaw("Transfer-Encoding");
  // HTTP/1.0 has no transfer codings: a hop that takes the coding and one that takes the
  // length (or nothing) would each find a different end of this body, and a request hidden in
  // it. Nothing of such a request can be trusted, nor anything after it on the connection.
  if (te && major == 1 && !atLeast11) return refuse(Refusal::kBadRequest);
  if (te && major == 1) {
    if (te->size() != 1 || !equalsIgnoreCase((*te)[0], "chunked")) {
      return refuse(Refusal::kUnsupportedTransferEncoding);
    }
    req.chunked = true;
    req.contentLength = -1;
    conflictingFraming = req.header.hasRaw("Content-Length");
    req.header.delRaw("Transfer-Encoding");
    req.header.delRaw("Content-Length");
  } else if (FieldValues* cl = noFields ? nullptr : req.header.valuesRaw("Content-Length")) {
    int64_t n = 0;
    if (!parseContentLength((*cl)[0], n)) return refuse(Refusal::kBadRequest);
    for (const std::string& v : *cl) {
      if (v != (*cl)[0]) return refuse(Refusal::kBadRequest);
    }
    if (cl->size() > 1) cl->resize(1);
    req.contentLength = n;
  }

  // Persistence: HTTP/1.1 unless "close"; HTTP/1.0 only with "keep-alive".
  const FieldValues* conn = noFields ? nullptr : req.header.valuesRaw("Connection");
  bool hasClose = conn && valuesHaveToken(*conn, "close");
  if (major == 1 && minor == 0) {
    req.close = hasClose || !conn || !valuesHaveToken(*conn, "keep-alive");
  } else {
    req.close = hasClose || parsed.http2Preface;
  }
  req.close = req.close || conflictingFraming;

  if (const FieldValues* expect = noFields ? nullptr : req.header.valuesRaw("Expect")) {
    if (valuesHaveToken(*expect, "100-continue")) {
      parsed.expectContinue = major == 1 && atLeast11 && req.contentLength != 0;
    } else {
      for (const std::string& v : *expect) {
        if (!v.empty()) parsed.expectationFailed = true;
      }
    }
  }
  return parsed;
}

}  // namespace kodaru::http
