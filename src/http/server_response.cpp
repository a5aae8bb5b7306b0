// The response writer of the front server.
#include "http/server_response.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/format.hpp"
#include "base/log.hpp"
#include "http/connection.hpp"
#include "http/date.hpp"
#include "http/field_line.hpp"
#include "http/request_body.hpp"
#include "http/sniff.hpp"
#include "http/status.hpp"

namespace kodaru::http {

namespace asio = boost::asio;

namespace {

const Error& hijackedError() {
  static const Error e("http: connection has been hijacked");
  return e;
}

// "ns::Type::method" out of a compiler's full signature: no return type, no parameters.
std::string routineName(const char* signature) {
  std::string_view s(signature);
  size_t paren = s.find('(');
  if (paren != std::string_view::npos) s = s.substr(0, paren);
  int depth = 0;
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == '>') ++depth;
    if (s[i] == '<') --depth;
    if (s[i] == ' ' && depth == 0) return std::string(s.substr(i + 1));
  }
  return std::string(s);
}

std::string placeOf(const std::source_location& where) {
  std::string_view file(where.file_name());
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return routineName(where.function_name()) + " (" + std::string(file) + ":" +
         std::to_string(where.line()) + ")";
}

bool parseLength(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

void appendStatusLine(std::string& out, int status) {
  if (status == 200) {
    // Most answers: the line whole, at once.
    out.append("HTTP/1.1 200 OK\r\n", 17);
    return;
  }
  char code[12];
  auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  std::string_view text = statusText(status);
  out.append("HTTP/1.1 ", 9).append(code, end).append(" ", 1).append(text).append("\r\n", 2);
}

// Short pieces copied into a buffer on the stack and appended to `out` in one go (when full,
// and at the end): one capacity check and one copy into the string instead of one per piece.
class PiecedLines {
 public:
  explicit PiecedLines(std::string& out) : out_(out) {}
  PiecedLines(const PiecedLines&) = delete;
  PiecedLines& operator=(const PiecedLines&) = delete;
  ~PiecedLines() { flush(); }

  [[gnu::always_inline]] void put(std::string_view s) {
    if (s.size() > sizeof buf_ - n_) {
      flush();
      if (s.size() > sizeof buf_) {
        out_.append(s);
        return;
      }
    }
    std::memcpy(buf_ + n_, s.data(), s.size());
    n_ += s.size();
  }

 private:
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

  std::string& out_;
  size_t n_ = 0;
  char buf_[256];
};

// Lookups in a set that is often empty (a handler that set no field), settled then without a
// search.
const FieldValues* findValues(const Header& h, std::string_view name) {
  return h.empty() ? nullptr : h.valuesRaw(name);
}
std::string_view findValue(const Header& h, std::string_view name) {
  return h.empty() ? std::string_view() : h.getRaw(name);
}
bool holds(const Header& h, std::string_view name) {
  return !h.empty() && h.hasRaw(name);
}
void drop(Header& h, std::string_view name) {
  if (!h.empty()) h.delRaw(name);
}

// Whether a word holds a byte below 0x0e: every line break does (so do tabs and a few other
// control bytes, which only cost a closer look).
inline bool lowByteInWord(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t x;
  std::memcpy(&x, p, 8);
  return ((x - 0x0e * kOnes) & ~x & kHigh) != 0;
}

// Every "Name: value" line of the set in one step: the size of all lines first (values
// untrimmed, so an upper bound), then one resize of `out`, each line copied into place and the
// string cut to what was written, instead of four appends per line. Names that are not tokens
// (the trailer convention's "Trailer:" keys among them) are skipped; line breaks in values
// become spaces.
void appendFields(std::string& out, const Header& h, bool withFraming) {
  auto wanted = [&](const Header::Field& f) {
    if (!isTokenName(f.name)) return false;
    return withFraming || (f.name != "Content-Length" && f.name != "Transfer-Encoding");
  };
  // Which fields go out, for the first 64, so the second pass does not ask again.
  uint64_t skipped = 0;
  size_t total = 0;
  size_t i = 0;
  for (const Header::Field& f : h) {
    if (wanted(f)) {
      for (const std::string& v : f.values) total += f.name.size() + v.size() + 4;
    } else if (i < 64) {
      skipped |= uint64_t{1} << i;
    }
    ++i;
  }
  if (total == 0) return;
  size_t start = out.size();
  out.resize(start + total);
  const char* begin = out.data();
  char* p = out.data() + start;
  i = 0;
  for (const Header::Field& f : h) {
    bool send = i < 64 ? !(skipped >> i & 1) : wanted(f);
    ++i;
    if (!send) continue;
    for (const std::string& v : f.values) {
      copyShort(p, f.name.data(), f.name.size());
      p += f.name.size();
      *p++ = ':';
      *p++ = ' ';
      std::string_view value = trimSpaceTab(v);
      copyShort(p, value.data(), value.size());
      char* end = p + value.size();
      // The copy looked at word by word; a short value as the last word written, whose bytes
      // before it are the name, the colon and the space, none of them low.
      const char* from = value.size() >= 8 || end - begin < 8 ? p : end - 8;
      bool low = false;
      const char* w = from;
      for (; !low && end - w >= 8; w += 8) low = lowByteInWord(w);
      if (!low && w < end) {
        if (end - from >= 8) {
          low = lowByteInWord(end - 8);
        } else {
          for (; !low && w < end; ++w) low = *w < 0x0e;
        }
      }
      if (low) {
        for (char* c = p; c < end; ++c) {
          if (*c == '\r' || *c == '\n') *c = ' ';
        }
      }
      p = end;
      *p++ = '\r';
      *p++ = '\n';
    }
  }
  out.resize(static_cast<size_t>(p - begin));
}

void appendHex(std::string& out, size_t n) {
  char tmp[20];
  auto [end, ec] = std::to_chars(tmp, tmp + sizeof tmp, n, 16);
  out.append(tmp, end);
}

// The names a "Trailer" field announces, each once, in canonical form and in order: the fields
// they name are then picked from a set in one pass, however many there are. The names lie
// side by side in one string, which costs a few bytes per name rather than a string each.
struct AnnouncedNames {
  std::string text;
  std::vector<std::string_view> names;  // into text
};

AnnouncedNames announcedNames(const FieldValues& announced) {
  AnnouncedNames out;
  size_t bytes = 0;
  for (const std::string& v : announced) bytes += v.size();
  out.text.reserve(bytes);
  std::vector<std::pair<uint32_t, uint32_t>> at;  // where each name starts, its length
  for (const std::string& v : announced) {
    std::string_view rest(v);
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view name = trimSpaceTab(rest.substr(0, comma));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      if (name.empty()) continue;
      at.emplace_back(static_cast<uint32_t>(out.text.size()), static_cast<uint32_t>(name.size()));
      out.text += canonicalHeaderKey(name);
    }
  }
  out.names.reserve(at.size());
  for (auto [start, size] : at) out.names.emplace_back(out.text.data() + start, size);
  std::sort(out.names.begin(), out.names.end());
  out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
  return out;
}

// Fields that frame the message and must never travel as trailers.
bool framingField(std::string_view name) {
  return name == "Transfer-Encoding" || name == "Content-Length" || name == "Trailer";
}

}  // namespace

ServerResponse::ServerResponse(Connection& conn, Request& req, RequestBody& body,
                               const ParsedHead& parsed)
    : conn_(conn), req_(req), body_(body), parsed_(parsed) {}

void ServerResponse::setFinalStatus(int status, bool handOver) {
  status_ = status;
  if (const FieldValues* cl = findValues(header_, "Content-Length")) {
    std::string_view value = cl->empty() ? std::string_view() : std::string_view((*cl)[0]);
    int64_t n = 0;
    if (parseLength(value, n)) {
      declared_ = n;
    } else {
      logDiagnostic("http: invalid Content-Length of " + quote(value));
      header_.delRaw("Content-Length");
    }
  }
  if (handOver) {
    keepTrailerSources();
  } else {
    sent_ = header_;
  }
  bodyAllowed_ = statusAllowsBody(status) && std::string_view(req_.method) != "HEAD";
}

// The handler's set moves over whole; renderTrailers and hasTrailers find what they read from
// it (the announced names' values, the prefixed names) in it as before.
void ServerResponse::keepTrailerSources() {
  sent_ = std::move(header_);
  header_.clear();
  if (const FieldValues* announced = sent_.valuesRaw("Trailer")) {
    for (std::string_view name : announcedNames(*announced).names) {
      if (const FieldValues* values = sent_.valuesRaw(name)) {
        header_.fields().push_back(Header::Field{std::string(name), *values});
      }
    }
  }
  // The prefixed fields lie together in the sorted set, in order.
  Header prefixed;
  for (const Header::Field& f : sent_) {
    if (f.name.starts_with(kTrailerPrefix) && !f.values.empty()) prefixed.fields().push_back(f);
  }
  header_.merge(std::move(prefixed));
}

awaitable<void> ServerResponse::writeHeader(int status, std::source_location where) {
  return writeStatus(status, where, false);
}

awaitable<void> ServerResponse::writeHeaderHandingOver(int status) {
  return writeStatus(status, std::source_location::current(), true);
}

bool ServerResponse::writeHeaderHandingOverNow(int status) {
  // writeStatus's way for a final status with the gate free; anything it would log, send or
  // wait for is left to it.
  bool final = status >= 100 && status <= 999 && (status >= 200 || status == 101);
  if (!final || hijacked_ || status_ != 0) return false;
  AsyncGate::Guard guard = conn_.writeGate().tryAcquire();
  if (!guard) return false;
  setFinalStatus(status, true);
  return true;
}

awaitable<void> ServerResponse::writeStatus(int status, std::source_location where, bool handOver) {
  AsyncGate::Guard guard = conn_.writeGate().tryAcquire();
  if (!guard) guard = co_await conn_.writeGate().acquire();
  if (hijacked_) {
    logDiagnostic("http: response.WriteHeader on hijacked connection from " + placeOf(where));
    co_return;
  }
  if (status_ != 0) {
    logDiagnostic("http: superfluous response.WriteHeader call from " + placeOf(where));
    co_return;
  }
  if (status < 100 || status > 999) {
    logDiagnostic("http: invalid WriteHeader code " + std::to_string(status) + " from " +
                  placeOf(where));
    co_return;
  }
  if (status >= 100 && status <= 199 && status != 101) {
    // An HTTP/1.0 client would take an interim response for the final one.
    if (req_.protoMajor == 1 && req_.protoMinor == 0) co_return;
    if (status == 100) continueHandled_ = true;
    std::string head;
    appendStatusLine(head, status);
    appendFields(head, header_, false);
    head += "\r\n";
    asio::const_buffer b(head.data(), head.size());
    co_await conn_.send(std::span(&b, 1));
    co_return;
  }
  setFinalStatus(status, handOver);
}

awaitable<void> ServerResponse::sendContinueIfExpected() {
  if (!parsed_.expectContinue || continueHandled_) co_return;
  AsyncGate::Guard guard = conn_.writeGate().tryAcquire();
  if (!guard) guard = co_await conn_.writeGate().acquire();
  if (continueHandled_ || headSent_ || hijacked_) co_return;
  continueHandled_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::const_buffer b(kContinue.data(), kContinue.size());
  co_await conn_.send(std::span(&b, 1));
}

bool ServerResponse::hasTrailers() const {
  if (holds(sent_, "Trailer")) return true;
  for (const Header::Field& f : header_) {
    if (f.name.starts_with(kTrailerPrefix)) return true;
  }
  return false;
}

bool ServerResponse::decideClose() {
  const FieldValues* connValues = findValues(sent_, "Connection");
  handlerClose_ = connValues && valuesHaveToken(*connValues, "close");
  if (req_.close || handlerClose_ || status_ == 101) closeAfter_ = true;

  // What the handler left of the request body decides whether the connection can go on.
  if (!closeAfter_ && body_.present() && !body_.sawEof()) {
    if (parsed_.expectContinue && !continueHandled_) {
      // The client is still waiting for a go-ahead that will not come; its body may never
      // arrive, so it cannot be read past.
      closeAfter_ = true;
      return false;
    }
    return true;
  }
  if (body_.failed()) closeAfter_ = true;
  return false;
}

awaitable<void> ServerResponse::dropUnreadBody() {
  bool drained = co_await body_.discard(kMaxUnreadBody);
  if (!drained) {
    closeAfter_ = true;
    // Too much body left unread, rather than a broken body: the head says that the
    // connection ends, to HTTP/1.0 clients as well.
    bodyTooBig_ = !body_.failed();
  }
}

void ServerResponse::renderHead(std::string_view first, bool done) {
  Header& h = sent_;
  bool isHead = std::string_view(req_.method) == "HEAD";
  bool statusBody = statusAllowsBody(status_);
  bool atLeast11 = req_.protoMajor > 1 || (req_.protoMajor == 1 && req_.protoMinor >= 1);
  bool handlerClose = handlerClose_;
  bool bodyTooBig = bodyTooBig_;

  // Whether the field is there at all, kept: dropping an absent one would search the set again.
  const FieldValues* teValues = findValues(h, "Transfer-Encoding");
  std::string_view te = teValues && !teValues->empty() ? std::string_view((*teValues)[0]) : "";
  bool trailers = hasTrailers();
  int64_t addLength = -1;
  if (done && !trailers && te.empty() && statusBody && declared_ < 0 &&
      (!isHead || !first.empty())) {
    addLength = static_cast<int64_t>(first.size());
  }
  if (done && declared_ >= 0 && declared_ != written_ && bodyAllowed_) closeAfter_ = true;
  bool addType = !holds(h, "Content-Type") && findValue(h, "Content-Encoding").empty() &&
                 te.empty() && statusBody && !first.empty();
  std::string_view type = addType ? detectContentType(first) : std::string_view();

  bool addChunked = false;
  if (isHead || !statusBody) {
    if (status_ == 204 && teValues) drop(h, "Transfer-Encoding");
  } else if (declared_ >= 0 || addLength >= 0) {
    if (teValues) drop(h, "Transfer-Encoding");
  } else if (atLeast11) {
    if (equalsIgnoreCase(te, "identity")) {
      closeAfter_ = true;
    } else {
      chunking_ = true;
      addChunked = true;
    }
    if (teValues) drop(h, "Transfer-Encoding");
  } else {
    // HTTP/1.0 cannot carry chunks: the end of the body is the end of the connection.
    closeAfter_ = true;
    if (teValues) drop(h, "Transfer-Encoding");
  }

  std::string_view addConnection;
  if (closeAfter_) {
    if (!handlerClose) {
      drop(h, "Connection");
      if (atLeast11 || bodyTooBig) addConnection = "close";
    }
  } else if (req_.protoMajor == 1 && req_.protoMinor == 0 && !holds(h, "Connection")) {
    addConnection = "keep-alive";
  }

  head_.clear();
  appendStatusLine(head_, status_);
  appendFields(head_, h, true);
  // The lines added here, and the empty line, gathered on the stack and appended at once.
  PiecedLines tail(head_);
  if (!holds(h, "Date")) tail.put(currentHttpDateLine());
  if (addLength >= 0) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, addLength);
    tail.put("Content-Length: ");
    tail.put(std::string_view(digits, end - digits));
    tail.put("\r\n");
  }
  if (addType) {
    tail.put("Content-Type: ");
    tail.put(type);
    tail.put("\r\n");
  }
  if (!addConnection.empty()) {
    tail.put("Connection: ");
    tail.put(addConnection);
    tail.put("\r\n");
  }
  if (addChunked) tail.put("Transfer-Encoding: chunked\r\n");
  tail.put("\r\n");
}

// The set is read for the last time here: values move out of it rather than being copied (each
// name is taken once; a prefixed one announced as it is is read twice).
void ServerResponse::renderTrailers(std::string& out) {
  Header t;
  if (const FieldValues* announced = sent_.valuesRaw("Trailer")) {
    for (std::string_view name : announcedNames(*announced).names) {
      if (framingField(name)) continue;
      FieldValues* values = header_.valuesRaw(name);
      if (values && !values->empty()) {
        bool readAgain = name.starts_with(kTrailerPrefix);
        t.fields().push_back(
            Header::Field{std::string(name), readAgain ? *values : std::move(*values)});
      }
    }
  }
  // The prefixed fields, renamed where they lie, become a set of their own (the rest go); once
  // the prefix is gone and the rest cased, their names may fall out of order.
  Header prefixed;
  std::vector<Header::Field>& fields = header_.fields();
  size_t kept = 0;
  for (Header::Field& f : fields) {
    if (!f.name.starts_with(kTrailerPrefix) || f.values.empty()) continue;
    std::string name = canonicalHeaderKey(std::string_view(f.name).substr(kTrailerPrefix.size()));
    if (!isTokenName(name) || framingField(name)) continue;
    f.name = std::move(name);
    Header::Field& to = fields[kept++];
    if (&to != &f) to = std::move(f);
  }
  fields.resize(kept);
  prefixed.fields() = std::move(fields);
  header_.clear();
  prefixed.sortAppended();
  t.merge(std::move(prefixed));
  appendFields(out, t, true);
}

size_t ServerResponse::frameBody(std::span<const char> extra, bool last,
                                 std::array<asio::const_buffer, 4>& parts) {
  if (!headSent_) {
    // The body's first bytes, for sniffing, may straddle the buffer and the new bytes.
    std::string_view first = buf_;
    std::string joined;
    if (!extra.empty() && buf_.size() < kSniffLength) {
      joined = buf_;
      joined.append(extra.data(), std::min(extra.size(), kSniffLength - buf_.size()));
      first = joined;
    }
    renderHead(first, last);
  } else {
    head_.clear();
  }
  size_t bodyLen = buf_.size() + extra.size();
  if (!bodyAllowed_) bodyLen = 0;
  if (chunking_ && bodyLen > 0) {
    appendHex(head_, bodyLen);
    head_ += "\r\n";
  }
  size_t chunkLineEnd = head_.size();
  if (chunking_ && bodyLen > 0) head_ += "\r\n";
  if (chunking_ && last) {
    head_ += "0\r\n";
    renderTrailers(head_);
    head_ += "\r\n";
  }
  // head and chunk size | buffered body | new body | chunk end, last chunk, trailers
  size_t n = 0;
  parts[n++] = asio::const_buffer(head_.data(), chunkLineEnd);
  if (bodyLen > 0) {
    if (!buf_.empty()) parts[n++] = asio::const_buffer(buf_.data(), buf_.size());
    if (!extra.empty()) parts[n++] = asio::const_buffer(extra.data(), extra.size());
  }
  if (head_.size() > chunkLineEnd) {
    parts[n++] = asio::const_buffer(head_.data() + chunkLineEnd, head_.size() - chunkLineEnd);
  }
  headSent_ = true;
  return n;
}

awaitable<Error> ServerResponse::sendBody(std::span<const char> extra, bool last) {
  if (conn_.writeError()) co_return conn_.writeError();
  if (!headSent_ && decideClose()) co_await dropUnreadBody();
  std::array<asio::const_buffer, 4> parts;
  std::span<const asio::const_buffer> pieces(parts.data(), frameBody(extra, last, parts));
  size_t sent = 0;
  Error e;
  if (!conn_.sendNow(pieces, sent, e)) e = co_await conn_.sendRest(pieces, sent);
  buf_.clear();
  co_return e;
}

bool ServerResponse::writeNow(std::span<const char> data, IoResult& r) {
  // write()'s way when the status is out and the data fits in the buffer with the gate free;
  // every other case (an error to report included) is left to it.
  if (hijacked_ || status_ == 0 || !statusAllowsBody(status_) || conn_.writeError()) return false;
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) return false;
  if (buf_.size() + data.size() > kBufferSize) return false;
  AsyncGate::Guard guard = conn_.writeGate().tryAcquire();
  if (!guard) return false;
  written_ += static_cast<int64_t>(data.size());
  if (buf_.size() + data.size() > buf_.capacity()) {
    bufStore_.take();
    if (buf_.capacity() < kBufferSize) buf_.reserve(kBufferSize);
  }
  buf_.append(data.data(), data.size());
  r = IoResult{data.size(), {}};
  return true;
}

awaitable<IoResult> ServerResponse::write(std::span<const char> data) {
  AsyncGate::Guard guard = conn_.writeGate().tryAcquire();
  if (!guard) guard = co_await conn_.writeGate().acquire();
  if (hijacked_) co_return IoResult{0, hijackedError()};
  if (status_ == 0) setFinalStatus(200);
  if (!statusAllowsBody(status_)) {
    co_return IoResult{0,
                       Error("http: request method or response status code does not allow body")};
  }
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
    co_return IoResult{0, Error("http: wrote more than the declared Content-Length")};
  }
  if (conn_.writeError()) co_return IoResult{0, conn_.writeError()};
  written_ += static_cast<int64_t>(data.size());
  if (buf_.size() + data.size() <= kBufferSize) {
    if (buf_.size() + data.size() > buf_.capacity()) {
      bufStore_.take();
      if (buf_.capacity() < kBufferSize) buf_.reserve(kBufferSize);
    }
    buf_.append(data.data(), data.size());
    co_return IoResult{data.size(), {}};
  }
  Error e = co_await sendBody(data, false);
  if (e) co_return IoResult{0, e};
  co_return IoResult{data.size(), {}};
}

awaitable<Error> ServerResponse::flush() {
  AsyncGate::Guard guard = conn_.writeGate().tryAcquire();
  if (!guard) guard = co_await conn_.writeGate().acquire();
  if (hijacked_) co_return hijackedError();
  if (status_ == 0) setFinalStatus(200);
  if (headSent_ && buf_.empty()) co_return conn_.writeError();
  if (!headSent_) co_return co_await sendBody({}, false);
  // sendBody's steps, inline for a stream's flush after each write (an event stream's every
  // event): the head is out, and the socket nearly always takes the chunk at once. That
  // spares a coroutine frame per flush.
  if (conn_.writeError()) co_return conn_.writeError();
  std::array<asio::const_buffer, 4> parts;
  std::span<const asio::const_buffer> pieces(parts.data(), frameBody({}, false, parts));
  size_t sent = 0;
  Error e;
  if (!conn_.sendNow(pieces, sent, e)) e = co_await conn_.sendRest(pieces, sent);
  buf_.clear();
  co_return e;
}

bool ServerResponse::finishNow() {
  // finish()'s steps, up to the first that would wait. Those before it may run again in
  // finish() with the same outcome: nothing runs in between, as finish() is awaited at once.
  AsyncGate::Guard guard = conn_.writeGate().tryAcquire();
  if (!guard) return false;
  if (hijacked_) return true;
  if (status_ == 0) setFinalStatus(200);
  if (headSent_ && declared_ >= 0 && written_ != declared_ && bodyAllowed_) closeAfter_ = true;
  if (headSent_ && buf_.empty() && !chunking_) return true;
  if (conn_.writeError() || (!headSent_ && decideClose())) return false;
  std::array<asio::const_buffer, 4> parts;
  std::span<const asio::const_buffer> pieces(parts.data(), frameBody({}, true, parts));
  size_t sent = 0;
  Error e;
  if (!conn_.sendNow(pieces, sent, e)) {
    restPending_ = true;
    restHeadEnd_ = parts[0].size();
    restSent_ = sent;
    return false;
  }
  buf_.clear();
  return true;
}

awaitable<void> ServerResponse::finish() {
  AsyncGate::Guard guard = conn_.writeGate().tryAcquire();
  if (!guard) guard = co_await conn_.writeGate().acquire();
  if (restPending_) {
    // The pieces finishNow framed (frameBody's, with no new body bytes).
    restPending_ = false;
    std::array<asio::const_buffer, 4> parts;
    size_t n = 0;
    parts[n++] = asio::const_buffer(head_.data(), restHeadEnd_);
    if (bodyAllowed_ && !buf_.empty()) parts[n++] = asio::const_buffer(buf_.data(), buf_.size());
    if (head_.size() > restHeadEnd_) {
      parts[n++] = asio::const_buffer(head_.data() + restHeadEnd_, head_.size() - restHeadEnd_);
    }
    co_await conn_.sendRest(std::span<const asio::const_buffer>(parts.data(), n), restSent_);
    buf_.clear();
    co_return;
  }
  if (hijacked_) co_return;
  if (status_ == 0) setFinalStatus(200);
  if (headSent_ && declared_ >= 0 && written_ != declared_ && bodyAllowed_) closeAfter_ = true;
  if (headSent_ && buf_.empty() && !chunking_) co_return;
  // sendBody's steps, inline for the common end of a response: nothing to wait for before the
  // head, and the socket takes everything at once. That saves the coroutine frames.
  if (conn_.writeError() || (!headSent_ && decideClose())) {
    co_await sendBody({}, true);
    co_return;
  }
  std::array<asio::const_buffer, 4> parts;
  std::span<const asio::const_buffer> pieces(parts.data(), frameBody({}, true, parts));
  size_t sent = 0;
  Error e;
  if (!conn_.sendNow(pieces, sent, e)) co_await conn_.sendRest(pieces, sent);
  buf_.clear();
}

awaitable<DirectBody> ServerResponse::beginDirectBody() {
  AsyncGate::Guard guard = conn_.writeGate().tryAcquire();
  if (!guard) guard = co_await conn_.writeGate().acquire();
  if (hijacked_ || conn_.writeError()) co_return DirectBody{};
  if (status_ == 0) setFinalStatus(200);
  if (!bodyAllowed_ || declared_ < 0) co_return DirectBody{};
  if (!headSent_) {
    // The head may still want the body's start to sniff a type from: only write() has it.
    bool sniffs = !sent_.has("Content-Type") && sent_.get("Content-Encoding").empty() &&
                  sent_.get("Transfer-Encoding").empty() && statusAllowsBody(status_);
    if (sniffs && buf_.size() < kSniffLength) co_return DirectBody{nullptr, 0, true};
  }
  if (!headSent_ || !buf_.empty()) {
    Error e = co_await sendBody({}, false);
    if (e) co_return DirectBody{};
  }
  if (chunking_) co_return DirectBody{};
  co_return DirectBody{&conn_.socket(), declared_ - written_, false};
}

void ServerResponse::endDirectBody(uint64_t n, Error writeErr) {
  written_ += static_cast<int64_t>(n);
  if (writeErr) conn_.failWrites(std::move(writeErr));
}

awaitable<Result<Hijacked>> ServerResponse::hijack() {
  AsyncGate::Guard guard = conn_.writeGate().tryAcquire();
  if (!guard) guard = co_await conn_.writeGate().acquire();
  if (hijacked_) co_return hijackedError();
  // A status already written goes out before the connection changes hands.
  if (status_ != 0 && (!headSent_ || !buf_.empty())) {
    Error e = co_await sendBody({}, false);
    if (e) co_return e;
  }
  conn_.stopWatch();
  hijacked_ = true;
  body_.detach();
  conn_.detach();
  Hijacked h;
  h.socket = std::make_unique<tcp::socket>(std::move(conn_.socket()));
  h.readBuffer = conn_.buffer().take();
  auto raw = std::make_unique<SocketWriter>(*h.socket);
  auto buffered = std::make_unique<BufferedWriter>(*raw, 4096);
  h.writer = buffered.get();
  h.writers.push_back(std::move(raw));
  h.writers.push_back(std::move(buffered));
  co_return h;
}

}  // namespace kodaru::http
