// gzip bodies through zlib.
#include "http/gzip.hpp"

#include <string>

namespace kodaru::http {

// Only a reference to src is kept, so it must outlive the reader.
GzipReader::GzipReader(BodyReader& src) : src_(src) {}

GzipReader::~GzipReader() {
  if (zInit_) inflateEnd(&zs_);
}

awaitable<IoResult> GzipReader::read(std::span<char> buf) {
  // Errors stick, end of body included: every later read returns the same one.
  if (err_) co_return IoResult{0, err_};
  // Without output room inflate would make no progress and the loop below would spin.
  if (buf.empty()) co_return IoResult{};
  if (!zInit_) {
    // 16 + MAX_WBITS: gzip wrapper only.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) {
      err_ = Error("gzip: cannot initialise zlib");
      co_return IoResult{0, err_};
    }
    zInit_ = true;
    in_ = std::make_unique<char[]>(kInputSize);
  }
  while (true) {
    if (zs_.avail_in == 0 && !srcEof_) {
      IoResult r = co_await src_.read(std::span<char>(in_.get(), kInputSize));
      if (r.err) {
        if (!r.err.is(Error::Kind::kEof)) {
          err_ = r.err;
          co_return IoResult{0, err_};
        }
        srcEof_ = true;
      } else {
        zs_.next_in = reinterpret_cast<Bytef*>(in_.get());
        zs_.avail_in = static_cast<uInt>(r.n);
      }
    }
    if (zs_.avail_in == 0 && srcEof_) {
      // Between members the body may end; inside one it may not.
      err_ = inMember_ ? Error("unexpected EOF") : Error::eof();
      co_return IoResult{0, err_};
    }
    // Set only once there is input, so an empty source ends as plain EOF.
    inMember_ = true;
    zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs_.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t produced = buf.size() - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      // Another member may follow.
      inMember_ = false;
      // The reset leaves next_in and avail_in alone, so input left after this member starts the
      // next.
      inflateReset(&zs_);
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err_ = Error(std::string("gzip: ") + (zs_.msg ? zs_.msg : "invalid data"));
      // Bytes decoded ahead of the corruption go out first; the next read reports err_.
      if (produced == 0) co_return IoResult{0, err_};
    }
    // Input holding just a gzip header yields nothing, so the loop reads on.
    if (produced > 0) co_return IoResult{produced, {}};
  }
}

}  // namespace kodaru::http
