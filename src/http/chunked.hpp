// Incremental decoder of the chunked transfer coding. Pure: it sees bytes, never a socket, so
// the front server (request bodies) and the upstream client (response bodies) share it, and
// tests can feed it any split of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/header.hpp"

namespace kodaru::http {

class ChunkedDecoder {
 public:
  // Upper bound on the bytes of one chunk-size line (size and extensions).
  static constexpr size_t kMaxSizeLine = 4096;
  // Default upper bound on the trailer section, terminators included.
  static constexpr size_t kDefaultMaxTrailerBytes = 1048576 + 4096;

  explicit ChunkedDecoder(size_t maxTrailerBytes = kDefaultMaxTrailerBytes)
      : maxTrailerBytes_(maxTrailerBytes) {}

  struct Step {
    size_t consumed = 0;    // input bytes used, framing and data alike
    std::string_view data;  // body bytes found: a view into the input, inside `consumed`
  };

  // Decodes from the start of `in`. Returns after the first run of body bytes, at the end of
  // the body (done() turns true) or when `in` is used up; partial framing is remembered, so
  // the caller never keeps consumed bytes. Memory stays bounded: extensions are skipped as
  // they pass and only the trailer section is kept (up to its limit).
  // At most maxData body bytes are returned per call.
  Result<Step> decode(std::string_view in, size_t maxData = SIZE_MAX);

  // The final chunk and the trailer section have been read.
  bool done() const { return state_ == State::kDone && !failed_; }
  // Trailer fields received so far (canonical names); complete once done().
  // Collected in arrival order and put in order here.
  Header& trailer() {
    trailer_.sortAppended();
    return trailer_;
  }

 private:
  enum class State {
    kSize,       // hex digits of the chunk size
    kSizeBlank,  // blanks after the size, before ";" or the line end
    kExtension,  // ";" and the rest of the size line, ignored
    kSizeLf,     // the LF after the CR of the size line
    kData,
    kDataCr,
    kDataLf,
    kTrailer,  // a trailer line, collected in line_
    kDone,
  };

  Error fail(std::string text);

  State state_ = State::kSize;
  uint64_t size_ = 0;        // the size being read, then the data left in the chunk
  size_t digits_ = 0;        // hex digits seen in the current size line
  size_t lineBytes_ = 0;     // bytes of the current size line
  size_t trailerBytes_ = 0;  // bytes of the trailer section so far
  size_t maxTrailerBytes_;
  std::string line_;
  Header trailer_;
  Error failed_;
};

}  // namespace kodaru::http
