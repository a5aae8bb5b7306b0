// The forwarding engine.
#include "http/reverse_proxy.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "base/format.hpp"
#include "base/log.hpp"
#include "http/async_sync.hpp"
#include "http/field_rules.hpp"
#include "http/proxy_error.hpp"
#include "http/splice.hpp"
#include "http/upgrade.hpp"

namespace kodaru::http {

namespace {

constexpr size_t kCopyBufferSize = 32768;

// Interim responses are relayed on the exchange's reading task. The lock keeps them from
// running beside the forwarding task's own use of the response, and once the exchange is
// over they no longer touch it: the writer may be gone by then, so this lives apart.
// The lock is made by the first interim response: most exchanges have none, and then ending
// the relay needs no lock.
struct InterimRelay {
  explicit InterimRelay(ResponseWriter& writer) : w(&writer) {}
  ResponseWriter* w;
  std::optional<AsyncMutex> lock;
  bool over = false;
};

awaitable<void> relayInterim(std::shared_ptr<InterimRelay> relay, ResponseHead head) {
  if (!relay->lock) relay->lock.emplace();
  co_await relay->lock->lock();
  if (!relay->over) {
    Header& h = relay->w->header();
    h.merge(std::move(head.header));
    co_await relay->w->writeHeader(head.status);
    h.clear();
  }
  relay->lock->unlock();
}

awaitable<void> endInterimRelay(std::shared_ptr<InterimRelay> relay) {
  co_await relay->lock->lock();
  relay->over = true;
  relay->lock->unlock();
}

bool isEventStream(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!media.empty() && space(media.front())) media.remove_prefix(1);
  while (!media.empty() && space(media.back())) media.remove_suffix(1);
  return equalsIgnoreCase(media, "text/event-stream");
}

Error writeErrorOf(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return Error::eof();
  return Error::fromErrno(ec.value());
}

enum class DirectStep { kNotYet, kNever, kDone, kFailed };

// One attempt at moving the rest of the body straight from the upstream socket to the client's.
awaitable<DirectStep> spliceBody(DirectBodyWriter& direct, UpstreamResponse& res,
                                 SplicePipe& pipe) {
  UpstreamResponse::SocketBody from = res.socketBody();
  if (!from.socket) co_return DirectStep::kNotYet;
  if (from.remaining < kSpliceMinimum) co_return DirectStep::kNever;
  DirectBody to = co_await direct.beginDirectBody();
  if (!to.socket) co_return to.later ? DirectStep::kNotYet : DirectStep::kNever;
  uint64_t n = static_cast<uint64_t>(std::min(from.remaining, to.room));
  SpliceOutcome moved = co_await spliceExactly(*from.socket, *to.socket, n, pipe);
  direct.endDirectBody(moved.moved, moved.writeError ? writeErrorOf(moved.writeError) : Error{});
  Error readErr = res.socketBodyTaken(moved.moved, moved.readError);
  if (moved.unsupported) co_return DirectStep::kNever;
  if (moved.writeError) co_return DirectStep::kFailed;
  if (readErr) {
    // As a failed read through the body reader would be reported.
    if (!readErr.is(Error::Kind::kEof) && !readErr.is(Error::Kind::kCanceled)) {
      logDiagnostic("http: forwarder read error during body copy: " + readErr.text());
    }
    co_return DirectStep::kFailed;
  }
  co_return DirectStep::kDone;
}

// The body bytes already received, as a read of up to max bytes would give them (their end
// coming with them rather than from one more read), in place: where they are, or null when
// there are none to take that way. Apart from the coroutine below so that its frame stays
// small (a frame above about 1 KiB misses Asio's per-thread frame cache).
const char* takeReceived(UpstreamResponse& res, size_t max, IoResult& r) {
  UpstreamResponse::Buffered held = res.takeBuffered(max);
  if (held.bytes.empty()) return nullptr;
  r.n = held.bytes.size();
  if (held.end) r.err = Error::eof();
  return held.bytes.data();
}

// The response's fields, hop-by-hop ones left out, go over to the writer's set (moved rather
// than copied: nothing reads them after this), with the announced trailer names. Returns how
// many names were announced; tells whether the body is an event stream. Apart from the
// coroutine below so that its frame stays small.
size_t takeResponseFields(UpstreamResponse& res, Header& to, bool& eventStream) {
  Header& from = res.head.header;
  removeHopByHopFields(from);
  eventStream = isEventStream(from.getRaw("Content-Type"));
  if (to.empty()) {
    to.fields() = std::move(from.fields());
  } else {
    to.merge(std::move(from));
  }
  from.clear();
  size_t announced = res.trailer.size();
  if (announced > 0) {
    std::string names;
    for (const Header::Field& f : res.trailer) {
      if (!names.empty()) names += ", ";
      names += f.name;
    }
    to.add("Trailer", std::move(names));
  }
  return announced;
}

// The trailer fields received after the body, moved to the writer's set: under their own
// names when they are the ones announced, under kTrailerPrefix otherwise.
void addTrailerFields(Header& trailer, size_t announced, Header& to) {
  if (trailer.empty()) return;  // nearly every response
  std::vector<Header::Field>& fields = trailer.fields();
  // A field received but not announced puts all of them under the prefix.
  bool prefixed = fields.size() != announced;
  // Announced, never received: nothing to add.
  std::erase_if(fields, [](const Header::Field& f) { return f.values.empty(); });
  if (prefixed) {
    // One prefix before names in order keeps them in order.
    for (Header::Field& f : fields) f.name.insert(0, kTrailerPrefix);
  }
  to.merge(std::move(trailer));
}

// The final response, other than 101.
// GCC 12 reports a false -Wmismatched-new-delete at the end of this coroutine, depending on
// what it inlines (the frame's own operator delete against an inlined operator new).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<HandlerResult> relayResponse(ResponseWriter& w, UpstreamResponse& res) {
  bool eventStream = false;
  size_t announced = takeResponseFields(res, w.header(), eventStream);
  Header& to = w.header();
  // Nothing below reads the set again; only trailer values are added to it.
  if (HeaderHandover* handover = w.headerHandover()) {
    if (!handover->writeHeaderHandingOverNow(res.head.status)) {
      co_await handover->writeHeaderHandingOver(res.head.status);
    }
  } else {
    co_await w.writeHeader(res.head.status);
  }

  bool immediate = eventStream || res.contentLength == -1;
  // Only a body that goes out as it comes is flushed (trailers come with chunked bodies only).
  Flusher* flusher = immediate ? findFacility<Flusher>(&w) : nullptr;
  // The head goes out before the first body bytes, which may be long in coming.
  if (immediate && flusher) co_await flusher->flush();

  // A short declared body needs no more room than its length: the reads, and so the writes,
  // come out the same. Never zero-filled, since every byte used is read into first.
  size_t bufSize = kCopyBufferSize;
  if (res.contentLength >= 0 && res.contentLength < static_cast<int64_t>(kCopyBufferSize)) {
    bufSize = std::max<size_t>(static_cast<size_t>(res.contentLength), 1);
  }
  // Made by the first read that needs it: a short body has mostly come in with the head and
  // goes out from where it was received.
  std::unique_ptr<char[]> buf;
  bool failed = false;
  // A declared-length body that goes out as it comes moves from socket to socket in the
  // kernel, once the bytes already received (and, for type sniffing, the body's start) have
  // gone the ordinary way.
  DirectBodyWriter* direct = !immediate && res.contentLength >= kSpliceMinimum
                                 ? findFacility<DirectBodyWriter>(&w)
                                 : nullptr;
  SplicePipe pipe;
  while (true) {
    if (direct) {
      DirectStep step = co_await spliceBody(*direct, res, pipe);
      if (step == DirectStep::kFailed) {
        failed = true;
        break;
      }
      if (step != DirectStep::kNotYet) direct = nullptr;
    }
    IoResult r;
    const char* data = takeReceived(res, bufSize, r);
    if (!data) {
      if (!buf) buf = std::make_unique_for_overwrite<char[]>(bufSize);
      r = co_await res.body().read(std::span<char>(buf.get(), bufSize));
      data = buf.get();
    }
    bool end = r.err.is(Error::Kind::kEof);
    if (r.err && !end && !r.err.is(Error::Kind::kCanceled)) {
      logDiagnostic("http: forwarder read error during body copy: " + r.err.text());
    }
    if (r.n > 0) {
      IoResult wr;
      if (!w.writeNow(std::span<const char>(data, r.n), wr)) {
        wr = co_await w.write(std::span<const char>(data, r.n));
      }
      if (immediate && flusher) co_await flusher->flush();
      if (wr.err || wr.n != r.n) {
        failed = true;
        break;
      }
    }
    if (r.err) {
      failed = !end;
      break;
    }
  }
  // After a failed relay the connection is not reused, even when its body had ended. Ended
  // in place unless a request writer still has to be waited for.
  if (!res.closeNow(!failed)) co_await res.close(!failed);
  if (failed) co_return HandlerResult::kAborted;

  if (!res.trailer.empty() && flusher) co_await flusher->flush();
  addTrailerFields(res.trailer, announced, to);
  co_return HandlerResult::kReturned;
}
#pragma GCC diagnostic pop

}  // namespace

namespace {

// True when s holds '[', ']' or ':' (a plain loop: a host is a few bytes, and find_first_of
// walks the set for each of them).
bool hasBracketOrColon(std::string_view s) {
  for (char c : s) {
    if (c == '[' || c == ']' || c == ':') return true;
  }
  return false;
}

std::optional<std::pair<std::string_view, std::string_view>> splitHostPortView(
    std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = addr.substr(1, close - 1);
    std::string_view port = addr.substr(close + 2);
    if (hasBracketOrColon(port)) return std::nullopt;
    return std::make_pair(host, port);
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (hasBracketOrColon(host)) return std::nullopt;
  return std::make_pair(host, addr.substr(colon + 1));
}

}  // namespace

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  auto parts = splitHostPortView(addr);
  if (!parts) return std::nullopt;
  return std::make_pair(std::string(parts->first), std::string(parts->second));
}

namespace {

bool asksForTrailers(const Header& h) {
  const auto* te = h.valuesRaw("Te");
  return te && valuesHaveToken(*te, "trailers");
}

// `markAgent` adds the empty User-Agent that marks the absent one. The request writer sends no
// line for either, so the forwarder itself leaves it out (it would cost a field of its own on
// every request without one).
Result<std::string> applyOutgoingRules(bool teTrailers, std::string_view remoteAddr, Request& out,
                                       bool markAgent) {
  Header& h = out.header;
  std::string upType = upgradeType(h);
  if (!isPrintableAscii(upType)) {
    return Error("client tried to switch to invalid protocol " + quote(upType));
  }
  removeHopByHopFields(h);
  if (teTrailers) h.set("Te", "trailers");
  if (!upType.empty()) {
    h.set("Connection", "Upgrade");
    h.set("Upgrade", upType);
  }
  if (auto client = splitHostPortView(remoteAddr)) {
    std::string forwarded;
    FieldValues* prior = h.valuesRaw("X-Forwarded-For");
    if (prior) {
      for (const std::string& v : *prior) {
        forwarded += v;
        forwarded += ", ";
      }
    }
    forwarded += client->first;
    // As set() would, without looking the name up again: the one value replaces the others.
    if (prior) {
      prior->clear();
      prior->push_back(std::move(forwarded));
    } else {
      h.addRaw("X-Forwarded-For", std::move(forwarded));
    }
  }
  // Present but empty: the request goes out with no User-Agent line at all.
  if (markAgent && !h.hasRaw("User-Agent")) h.set("User-Agent", "");
  return upType;
}

}  // namespace

Result<std::string> prepareOutgoingHeader(const Request& in, Request& out) {
  return applyOutgoingRules(asksForTrailers(in.header), in.remoteAddr, out, true);
}

awaitable<HandlerResult> ReverseProxy::serve(ResponseWriter& w, Request& in) {
  // The outgoing request takes over the incoming one's fields, target and addresses rather
  // than copying them: once "Te" has been looked at, nothing reads them from `in` any more
  // (the server goes on using its method, version, framing, trailer and cancellation only).
  bool teTrailers = asksForTrailers(in.header);
  Request out;
  out.method = in.method;
  out.requestUri = std::move(in.requestUri);
  out.url = std::move(in.url);
  out.protoMajor = in.protoMajor;
  out.protoMinor = in.protoMinor;
  out.header = std::move(in.header);
  in.header.clear();
  out.host = std::move(in.host);
  out.contentLength = in.contentLength;
  out.chunked = in.chunked;
  // The body's trailer reaches the writer through requestTrailer, filled once the body ends.
  if (!in.trailer.empty()) out.trailer = in.trailer;
  out.remoteAddr = std::move(in.remoteAddr);
  out.body = in.contentLength == 0 ? nullptr : in.body;
  out.cancel = in.cancel;
  director_(out);
  out.close = false;
  auto upType = applyOutgoingRules(teTrailers, out.remoteAddr, out, false);
  if (!upType) {
    co_await writeProxyError(w, upType.error());
    co_return HandlerResult::kReturned;
  }

  // Made by the first interim head: most exchanges have none.
  std::shared_ptr<InterimRelay> relay;
  RoundTripOptions opts;
  // Interim heads are relayed only while roundTrip runs, so serve's own locals outlive every
  // call: a lambda of two pointers fits std::function's inline storage, where one that holds
  // a shared_ptr would cost an allocation per request.
  opts.onInterim = [relay = &relay, w = &w](const ResponseHead& head) {
    if (!*relay) *relay = std::make_shared<InterimRelay>(*w);
    return relayInterim(*relay, head);
  };
  opts.requestTrailer = &in.trailer;
  auto res = co_await transport_.roundTrip(out, std::move(opts));
  if (relay) {
    if (relay->lock) {
      co_await endInterimRelay(relay);
    } else {
      relay->over = true;
    }
  }
  if (!res) {
    co_await writeProxyError(w, res.error());
    co_return HandlerResult::kReturned;
  }
  if ((*res)->head.status == 101) {
    co_await serveUpgrade(w, in, *upType, **res);
    co_return HandlerResult::kReturned;
  }
  if (opensTunnel(in.method, (*res)->head.status)) {
    co_await serveTunnel(w, in, **res);
    co_return HandlerResult::kReturned;
  }
  co_return co_await relayResponse(w, **res);
}

}  // namespace kodaru::http
