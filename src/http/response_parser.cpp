// Response head parsing and body framing.
#include "http/response_parser.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/format.hpp"
#include "http/field_rules.hpp"

namespace kodaru::http {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Field values and reason phrases: visible bytes, blanks and obs-text; no control bytes.
bool validTextByte(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Result<bool> parseStatusLine(std::string_view line, ResponseHead& h) {
  auto bad = [&] { return Error("malformed status line " + quote(line)); };
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return bad();
  std::string_view proto = line.substr(0, sp);
  if (proto.size() != 8 || proto.substr(0, 5) != "HTTP/" || !isDigit(proto[5]) || proto[6] != '.' ||
      !isDigit(proto[7])) {
    return Error("malformed protocol version " + quote(proto));
  }
  h.protoMajor = proto[5] - '0';
  h.protoMinor = proto[7] - '0';
  if (h.protoMajor != 1) return Error("unsupported protocol version " + quote(proto));
  std::string_view rest = line.substr(sp + 1);
  std::string_view code = rest.substr(0, 3);
  if (code.size() != 3 || !isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2]) ||
      (rest.size() > 3 && rest[3] != ' ')) {
    return Error("malformed status code " + quote(rest.substr(0, rest.find(' '))));
  }
  h.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (h.status < 100) return Error("malformed status code " + quote(code));
  std::string_view reason = rest.size() > 4 ? rest.substr(4) : std::string_view();
  for (char c : reason) {
    if (!validTextByte(static_cast<unsigned char>(c))) return bad();
  }
  h.reason = std::string(reason);
  return true;
}

// Splits every element of every value at commas, trimming blanks, dropping empty ones.
std::vector<std::string_view> listElements(const std::vector<std::string>& values) {
  std::vector<std::string_view> out;
  for (const std::string& v : values) {
    std::string_view rest(v);
    while (true) {
      size_t comma = rest.find(',');
      std::string_view e = trimBlanks(rest.substr(0, comma));
      if (!e.empty()) out.push_back(e);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

Result<int64_t> parseContentLength(std::string_view v) {
  if (v.empty() || v.size() > 18) return Error("invalid Content-Length " + quote(v));
  int64_t n = 0;
  for (char c : v) {
    if (!isDigit(c)) return Error("invalid Content-Length " + quote(v));
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

size_t findHeadEnd(std::string_view buf, size_t& scanned) {
  size_t i = scanned;
  while (i < buf.size()) {
    const void* hit = std::memchr(buf.data() + i, '\n', buf.size() - i);
    if (!hit) {
      scanned = buf.size();
      return 0;
    }
    i = static_cast<size_t>(static_cast<const char*>(hit) - buf.data());
    // An empty line follows this line feed: "\n\n" or "\n\r\n".
    if (i + 1 >= buf.size()) break;
    if (buf[i + 1] == '\n') return i + 2;
    if (buf[i + 1] == '\r') {
      if (i + 2 >= buf.size()) break;
      if (buf[i + 2] == '\n') return i + 3;
    }
    ++i;
  }
  // Resume at the undecided line feed next time.
  scanned = i;
  return 0;
}

Result<ResponseHead> parseResponseHead(std::string_view head) {
  ResponseHead h;
  // One field per line at most, so the field list rarely grows in steps; a huge head of
  // repeated names does not reserve room for every line.
  size_t lines = static_cast<size_t>(std::count(head.begin(), head.end(), '\n'));
  h.header.fields().reserve(std::min<size_t>(lines, 32));
  bool first = true;
  std::string_view lastName;  // the field a folded line continues, as the line spelt it
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      auto ok = parseStatusLine(line, h);
      if (!ok) return ok.error();
      first = false;
      continue;
    }
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded continuation of the previous field's value.
      if (lastName.empty()) return Error("continuation line before any field: " + quote(line));
      std::string_view more = trimBlanks(line);
      for (char c : more) {
        if (!validTextByte(static_cast<unsigned char>(c))) {
          return Error("malformed header line " + quote(line));
        }
      }
      if (!more.empty()) {
        std::string& last = h.header.values(canonicalHeaderKey(lastName))->back();
        if (!last.empty()) last.push_back(' ');
        last.append(more);
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Error("header line without a colon: " + quote(line));
    }
    std::string_view name = line.substr(0, colon);
    bool nameOk = !name.empty();
    for (char c : name) nameOk = nameOk && isTokenChar(static_cast<unsigned char>(c));
    std::string_view value = trimBlanks(line.substr(colon + 1));
    bool valueOk = true;
    for (char c : value) valueOk = valueOk && validTextByte(static_cast<unsigned char>(c));
    if (!nameOk || !valueOk) return Error("malformed header line " + quote(line));
    lastName = name;
    h.header.addRaw(canonicalHeaderKey(name), std::string(value));
  }
  if (first) return Error("malformed status line \"\"");
  return h;
}

Result<BodyFraming> responseFraming(ResponseHead& head, bool headRequest) {
  BodyFraming f;
  Header& hdr = head.header;
  if (const auto* conn = hdr.values("Connection")) {
    f.closeAfter = head.protoMinor == 0 ? !valuesHaveToken(*conn, "keep-alive")
                                        : valuesHaveToken(*conn, "close");
  } else {
    f.closeAfter = head.protoMinor == 0;
  }

  bool chunked = false;
  if (const auto* te = hdr.values("Transfer-Encoding")) {
    auto codings = listElements(*te);
    if (codings.size() != 1 || !equalsIgnoreCase(codings[0], "chunked")) {
      std::string all;
      for (const std::string& v : *te) all += (all.empty() ? "" : ", ") + v;
      return Error("unsupported transfer coding " + quote(all));
    }
    chunked = true;
  }

  std::optional<int64_t> length;
  if (const auto* cl = hdr.values("Content-Length")) {
    if (chunked) {
      // Chunked coding wins; a stale length must not travel on.
      hdr.del("Content-Length");
    } else {
      std::string_view firstValue = trimBlanks((*cl)[0]);
      for (const std::string& v : *cl) {
        if (trimBlanks(v) != firstValue) {
          return Error("conflicting Content-Length values");
        }
      }
      auto n = parseContentLength(firstValue);
      if (!n) return n.error();
      length = *n;
      // Repeats of the same length collapse into one value.
      if (cl->size() != 1 || (*cl)[0].size() != firstValue.size()) {
        hdr.set("Content-Length", std::string(firstValue));
      }
    }
  }

  if (chunked) {
    if (const auto* tr = hdr.values("Trailer")) {
      for (std::string_view name : listElements(*tr)) {
        std::string key = canonicalHeaderKey(name);
        if (fieldFlags(key) & kNotATrailer)
          return Error("field not allowed as a trailer: " + quote(key));
        if (!f.trailer.has(key)) f.trailer.setValues(key, {});
      }
    }
  }

  bool noBodyStatus =
      (head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304;
  if (noBodyStatus) {
    f.kind = BodyKind::kNone;
    f.declared = 0;
    f.trailer.clear();
  } else if (headRequest) {
    f.kind = BodyKind::kNone;
    f.declared = length.value_or(-1);
    f.trailer.clear();
  } else if (chunked) {
    f.kind = BodyKind::kChunked;
    f.declared = -1;
  } else if (length) {
    f.kind = *length == 0 ? BodyKind::kNone : BodyKind::kLength;
    f.length = *length;
    f.declared = *length;
  } else {
    f.kind = BodyKind::kUntilClose;
    f.declared = -1;
    f.closeAfter = true;
  }
  return f;
}

}  // namespace kodaru::http
