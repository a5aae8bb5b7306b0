// Streaming gzip decompression of a body: one or more gzip members in a row, inflated as the
// compressed bytes arrive.
#pragma once

#include <zlib.h>

#include <memory>
#include <span>

#include "http/io.hpp"

namespace kodaru::http {

class GzipReader final : public BodyReader {
 public:
  explicit GzipReader(BodyReader& src);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Decompressed bytes. An empty source is an empty body; a source that ends inside a member
  // fails with "unexpected EOF"; corrupt data fails with "gzip: " and zlib's message.
  awaitable<IoResult> read(std::span<char> buf) override;

 private:
  static constexpr size_t kInputSize = 16384;

  BodyReader& src_;
  z_stream zs_{};
  bool zInit_ = false;
  bool inMember_ = false;  // a member has started and not yet ended
  bool srcEof_ = false;
  Error err_;
  std::unique_ptr<char[]> in_;
};

}  // namespace kodaru::http
