// Test helper: a small HTTP/1.1 message reader of the tests' own, written from the message
// grammar and the framing rules alone and sharing no code with the launcher's parsers, so that
// what the launcher sends (and what a client sent it) can be checked against an independent
// reading. Pure functions over bytes, linear in their input.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kodaru::testing::strict {

struct Field {
  std::string name;
  std::string value;
};

struct Message {
  // Requests.
  std::string method;
  std::string target;
  // Responses.
  int status = 0;
  int minorVersion = 1;
  std::vector<Field> fields;
  std::string body;  // decoded from chunks when chunked
  std::vector<Field> trailers;
  bool chunked = false;
  // Nothing after this message on its stream is another message of the same kind: the
  // connection closes (or becomes a tunnel) after it.
  bool last = false;

  // The values of every field of that name (any letter case), in order.
  std::vector<std::string_view> values(std::string_view name) const;
  bool hasToken(std::string_view name, std::string_view token) const;
};

// What a reader accepts beyond the exact grammar. The launcher's own output is read with none;
// what clients send is read with the leniencies the RFC lets a server allow.
struct Leniency {
  bool bareLf = false;             // lines ending in LF alone
  bool leadingEmptyLines = false;  // empty lines before a request line
  bool obsFold = false;            // field values continued on lines that start with SP/HTAB
  bool longVersion = false;        // version numbers of up to seven digits (HTTP/01.1, HTTP/1.10)
};

enum class Status { kComplete, kNeedMore, kInvalid };

// One request from the front of `in`; `used` is how many bytes it took when complete.
Status readRequest(std::string_view in, size_t& used, Message& m, Leniency lenient = {});

// One response from the front of `in`, to a request of `requestMethod`; `atEnd` when no byte
// follows `in` (a body delimited by the close is then complete).
Status readResponse(std::string_view in, bool atEnd, std::string_view requestMethod, size_t& used,
                    Message& m, Leniency lenient = {});

// ---- Implementation ----

namespace detail {

inline bool isTchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTchar(c)) return false;
  }
  return true;
}

// field-vchar, SP and HTAB: no other control byte.
inline bool isValueByte(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

inline char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

inline bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

inline std::string_view trimOws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Splits a comma-separated list into its trimmed, non-empty elements.
inline std::vector<std::string_view> listElements(std::string_view v) {
  std::vector<std::string_view> out;
  while (true) {
    size_t comma = v.find(',');
    std::string_view e = trimOws(v.substr(0, comma));
    if (!e.empty()) out.push_back(e);
    if (comma == std::string_view::npos) return out;
    v.remove_prefix(comma + 1);
  }
}

// Reads lines from a position; a line without its terminator.
class Lines {
 public:
  Lines(std::string_view in, size_t pos, bool bareLf) : in_(in), pos_(pos), bareLf_(bareLf) {}
  // kComplete with the line, kNeedMore when no terminator yet, kInvalid for a bare LF or a CR
  // elsewhere than before the LF.
  Status next(std::string_view& line) {
    size_t nl = in_.find('\n', pos_);
    if (nl == std::string_view::npos) return Status::kNeedMore;
    size_t end = nl;
    if (end > pos_ && in_[end - 1] == '\r') {
      --end;
    } else if (!bareLf_) {
      return Status::kInvalid;
    }
    line = in_.substr(pos_, end - pos_);
    if (line.find('\r') != std::string_view::npos) return Status::kInvalid;
    pos_ = nl + 1;
    return Status::kComplete;
  }
  // The next byte, or -1 when none has arrived.
  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  size_t pos() const { return pos_; }

 private:
  std::string_view in_;
  size_t pos_;
  bool bareLf_;
};

// Field lines up to and including the empty line.
inline Status readFields(Lines& lines, std::vector<Field>& out, Leniency lenient) {
  while (true) {
    std::string_view line;
    if (Status s = lines.next(line); s != Status::kComplete) return s;
    if (line.empty()) return Status::kComplete;
    if (line.front() == ' ' || line.front() == '\t') {
      if (!lenient.obsFold || out.empty()) return Status::kInvalid;
      for (unsigned char c : line) {
        if (!isValueByte(c)) return Status::kInvalid;
      }
      std::string_view more = trimOws(line);
      if (!more.empty()) {
        if (!out.back().value.empty()) out.back().value += ' ';
        out.back().value += more;
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return Status::kInvalid;
    }
    std::string_view value = line.substr(colon + 1);
    for (unsigned char c : value) {
      if (!isValueByte(c)) return Status::kInvalid;
    }
    out.push_back({std::string(line.substr(0, colon)), std::string(trimOws(value))});
  }
}

inline bool parseDecimal(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// chunk *( chunk ) last-chunk trailer-section CRLF, from pos.
inline Status readChunked(std::string_view in, size_t& pos, Message& m, Leniency lenient) {
  while (true) {
    Lines lines(in, pos, lenient.bareLf);
    std::string_view line;
    if (Status s = lines.next(line); s != Status::kComplete) return s;
    size_t digits = 0;
    uint64_t size = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
      if (digits == 15) return Status::kInvalid;
      char c = lower(line[digits]);
      size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++digits;
    }
    if (digits == 0) return Status::kInvalid;
    // chunk-ext: ";" name ["=" value], with optional whitespace around; no control bytes.
    std::string_view ext = trimOws(line.substr(digits));
    if (!ext.empty() && ext.front() != ';') return Status::kInvalid;
    for (unsigned char c : ext) {
      if (!isValueByte(c)) return Status::kInvalid;
    }
    if (size == 0) {
      if (Status s = readFields(lines, m.trailers, Leniency{lenient.bareLf, false, false});
          s != Status::kComplete) {
        return s;
      }
      pos = lines.pos();
      return Status::kComplete;
    }
    size_t data = lines.pos();
    if (in.size() - data < size) return Status::kNeedMore;
    m.body.append(in.substr(data, size));
    size_t after = data + size;
    if (in.size() - after < 2) {
      if (in.size() - after == 1 && in[after] == '\n' && lenient.bareLf) {
        pos = after + 1;
        continue;
      }
      return in.size() == after || in[after] == '\r' ? Status::kNeedMore : Status::kInvalid;
    }
    if (in.substr(after, 2) == "\r\n") {
      pos = after + 2;
    } else if (lenient.bareLf && in[after] == '\n') {
      pos = after + 1;
    } else {
      return Status::kInvalid;
    }
  }
}

// Content-Length values: one or more identical decimal values, in one field or several.
inline Status contentLength(const Message& m, bool& present, uint64_t& length) {
  present = false;
  for (std::string_view v : m.values("Content-Length")) {
    for (std::string_view e : listElements(v)) {
      uint64_t n = 0;
      if (!parseDecimal(e, n)) return Status::kInvalid;
      if (present && n != length) return Status::kInvalid;
      present = true;
      length = n;
    }
    if (listElements(v).empty()) return Status::kInvalid;
  }
  return Status::kComplete;
}

}  // namespace detail

inline std::vector<std::string_view> Message::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields) {
    if (detail::equalsNoCase(f.name, name)) out.push_back(f.value);
  }
  return out;
}

inline bool Message::hasToken(std::string_view name, std::string_view token) const {
  for (std::string_view v : values(name)) {
    for (std::string_view e : detail::listElements(v)) {
      if (detail::equalsNoCase(e, token)) return true;
    }
  }
  return false;
}

// "HTTP/" DIGIT "." DIGIT; when lenient, each number of one to seven digits.
inline bool readVersion(std::string_view v, bool lenient, int& major, int& minor) {
  if (!v.starts_with("HTTP/")) return false;
  v.remove_prefix(5);
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  auto number = [&](std::string_view d, int& out) {
    if (d.empty() || d.size() > (lenient ? 7u : 1u)) return false;
    out = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  return number(v.substr(0, dot), major) && number(v.substr(dot + 1), minor);
}

inline Status readRequest(std::string_view in, size_t& used, Message& m, Leniency lenient) {
  using namespace detail;
  m = Message();
  size_t start = 0;
  while (lenient.leadingEmptyLines && start < in.size()) {
    if (in[start] == '\n' && lenient.bareLf) {
      ++start;
    } else if (in.substr(start, 2) == "\r\n") {
      start += 2;
    } else {
      break;
    }
  }
  Lines lines(in, start, lenient.bareLf);
  std::string_view line;
  if (Status s = lines.next(line); s != Status::kComplete) return s;
  // method SP request-target SP HTTP-version
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Status::kInvalid;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return Status::kInvalid;
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return Status::kInvalid;
  }
  // HTTP/1.x: a later minor version is read as 1.1.
  int major = 0;
  int minor = 0;
  if (!readVersion(version, lenient.longVersion, major, minor) || major != 1) {
    return Status::kInvalid;
  }
  m.method = method;
  m.target = target;
  m.minorVersion = minor == 0 ? 0 : 1;
  if (Status s = readFields(lines, m.fields, lenient); s != Status::kComplete) return s;
  // One Host in HTTP/1.1; a CONNECT, whose target names the host, may come without one (the
  // front server takes it so, as its rules say).
  const size_t hosts = m.values("Host").size();
  if (m.minorVersion == 1 && hosts != 1 && !(hosts == 0 && method == "CONNECT")) {
    return Status::kInvalid;
  }

  // Framing: chunked when Transfer-Encoding is present (and then nothing may follow, as with
  // Content-Length beside it or an HTTP/1.0 sender: such framing is suspect); else
  // Content-Length; else no body.
  size_t pos = lines.pos();
  std::vector<std::string_view> codings;
  for (std::string_view v : m.values("Transfer-Encoding")) {
    for (std::string_view e : listElements(v)) codings.push_back(e);
  }
  bool clPresent = false;
  uint64_t length = 0;
  if (!m.values("Transfer-Encoding").empty()) {
    // Content-Length beside it is ignored, whatever its value.
    if (codings.size() != 1 || !equalsNoCase(codings[0], "chunked")) return Status::kInvalid;
    m.chunked = true;
    if (!m.values("Content-Length").empty() || m.minorVersion == 0) m.last = true;
    if (Status s = readChunked(in, pos, m, lenient); s != Status::kComplete) return s;
  } else if (contentLength(m, clPresent, length) != Status::kComplete) {
    return Status::kInvalid;
  } else if (clPresent) {
    if (in.size() - pos < length) return Status::kNeedMore;
    m.body = in.substr(pos, length);
    pos += length;
  }
  // Persistence. (After CONNECT or an upgrade the stream may turn into a tunnel: that depends
  // on the answer, which is the caller's to know.)
  if (m.hasToken("Connection", "close")) m.last = true;
  if (m.minorVersion == 0 && !m.hasToken("Connection", "keep-alive")) m.last = true;
  used = pos;
  return Status::kComplete;
}

inline Status readResponse(std::string_view in, bool atEnd, std::string_view requestMethod,
                           size_t& used, Message& m, Leniency lenient) {
  using namespace detail;
  m = Message();
  Lines lines(in, 0, lenient.bareLf);
  std::string_view line;
  if (Status s = lines.next(line); s != Status::kComplete) {
    return s == Status::kNeedMore && atEnd ? Status::kInvalid : s;
  }
  // HTTP-version SP 3DIGIT SP [ reason-phrase ]
  if (line.size() < 13 || (line.substr(0, 9) != "HTTP/1.1 " && line.substr(0, 9) != "HTTP/1.0 ") ||
      line[12] != ' ') {
    return Status::kInvalid;
  }
  m.minorVersion = line[7] - '0';
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return Status::kInvalid;
    m.status = m.status * 10 + (line[i] - '0');
  }
  if (m.status < 100) return Status::kInvalid;
  for (unsigned char c : line.substr(13)) {
    if (!isValueByte(c)) return Status::kInvalid;
  }
  if (Status s = readFields(lines, m.fields, Leniency{lenient.bareLf, false, lenient.obsFold});
      s != Status::kComplete) {
    return s == Status::kNeedMore && atEnd ? Status::kInvalid : s;
  }
  size_t pos = lines.pos();
  // Methods are case-sensitive. After a switch, or a success for a CONNECT, the rest is a
  // tunnel: framing fields of such an answer mean nothing and are ignored.
  if (m.status == 101 || (requestMethod == "CONNECT" && m.status / 100 == 2)) {
    m.last = true;
    used = pos;
    return Status::kComplete;
  }
  bool clPresent = false;
  uint64_t length = 0;
  if (contentLength(m, clPresent, length) != Status::kComplete) return Status::kInvalid;
  bool te = !m.values("Transfer-Encoding").empty();
  if (te && clPresent) return Status::kInvalid;
  if (requestMethod == "HEAD" || m.status < 200 || m.status == 204 || m.status == 304) {
    // no body
  } else if (te) {
    std::vector<std::string_view> codings;
    for (std::string_view v : m.values("Transfer-Encoding")) {
      for (std::string_view e : listElements(v)) codings.push_back(e);
    }
    if (codings.empty() || !equalsNoCase(codings.back(), "chunked")) {
      m.body = in.substr(pos);
      pos = in.size();
      m.last = true;
      if (!atEnd) return Status::kNeedMore;
    } else {
      m.chunked = true;
      if (Status s = readChunked(in, pos, m, {}); s != Status::kComplete) {
        return s == Status::kNeedMore && atEnd ? Status::kInvalid : s;
      }
    }
  } else if (clPresent) {
    if (in.size() - pos < length) return atEnd ? Status::kInvalid : Status::kNeedMore;
    m.body = in.substr(pos, length);
    pos += length;
  } else {
    m.body = in.substr(pos);
    pos = in.size();
    m.last = true;
    if (!atEnd) return Status::kNeedMore;
  }
  if (m.hasToken("Connection", "close")) m.last = true;
  used = pos;
  return Status::kComplete;
}

}  // namespace kodaru::testing::strict
