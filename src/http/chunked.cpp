// Chunked transfer coding: chunk sizes in hex, extensions skipped, CRLF required everywhere,
// trailer fields parsed like header fields.
#include "http/chunked.hpp"

#include <algorithm>

#include "http/field_line.hpp"

namespace kodaru::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tab is exempt because it may appear inside an extension. LF counts as a control, so a bare LF
// cannot end an extension.
bool isCtl(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

}  // namespace

Error ChunkedDecoder::fail(std::string text) {
  // Stay failed: a caller that retries gets nothing more out of a broken stream.
  state_ = State::kDone;
  trailer_.clear();
  failed_ = Error(std::move(text));
  return failed_;
}

// All progress lives in members, so the input may break at any byte. A call eats framing until it
// has one piece of data, the input runs out or the body ends. For "5\r\nhel" it consumes 6 bytes,
// yields "hel" and leaves size_ at 2 for the next call.
Result<ChunkedDecoder::Step> ChunkedDecoder::decode(std::string_view in, size_t maxData) {
  if (failed_) return failed_;
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    switch (state_) {
      case State::kSize: {
        if (++lineBytes_ > kMaxSizeLine) return fail("chunk size line too long");
        int v = hexValue(c);
        if (v >= 0) {
          // Sizes stay below 2^60: far beyond any real body, and int64 arithmetic stays safe.
          if (size_ >> 56) return fail("chunk length too large");
          // "1a" gives 1, then 1 * 16 + 10 = 26. Leading zeros leave size_ at 0 but still count
          // towards the line limit.
          size_ = size_ * 16 + static_cast<uint64_t>(v);
          ++digits_;
        } else if (digits_ == 0) {
          return fail("invalid byte in chunk length");
        } else if (c == ';') {
          state_ = State::kExtension;
        } else if (c == ' ' || c == '\t') {
          state_ = State::kSizeBlank;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else {
          return fail("invalid byte in chunk length");
        }
        ++i;
        break;
      }
      // No digit may follow a blank, so "5 5" fails instead of being read as 0x55.
      case State::kSizeBlank:
        if (++lineBytes_ > kMaxSizeLine) return fail("chunk size line too long");
        if (c == ';') {
          state_ = State::kExtension;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c != ' ' && c != '\t') {
          return fail("invalid byte in chunk length");
        }
        ++i;
        break;
      case State::kExtension: {
        // Skip to the CR in one go: extension floods cost time in proportion, never memory.
        size_t end = i;
        while (end < in.size() && in[end] != '\r' && !isCtl(static_cast<unsigned char>(in[end]))) {
          ++end;
        }
        lineBytes_ += end - i;
        if (lineBytes_ > kMaxSizeLine) return fail("chunk size line too long");
        i = end;
        if (i < in.size()) {
          if (in[i] != '\r') return fail("invalid byte in chunk extension");
          ++lineBytes_;
          state_ = State::kSizeLf;
          ++i;
        }
        break;
      }
      case State::kSizeLf:
        if (c != '\n') return fail("malformed chunked encoding");
        ++i;
        // size_ needs no reset: kData counts it down to 0 before the next size line can start.
        digits_ = 0;
        lineBytes_ = 0;
        // A zero-size chunk has no data and no CRLF of its own, so the trailer section follows
        // directly.
        if (size_ == 0) {
          state_ = State::kTrailer;
        } else {
          state_ = State::kData;
        }
        break;
      case State::kData: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(size_, in.size() - i));
        if (take > maxData) take = maxData;
        // Reached only when maxData is 0. Returning here keeps the loop from spinning, and the
        // framing already passed still counts as consumed.
        if (take == 0) return Step{i, {}};
        Step step;
        step.data = in.substr(i, take);
        size_ -= take;
        // A chunk of 5 with maxData 2 comes out as 2, 2 and 1 bytes, and only the last piece moves
        // on to the closing CRLF.
        if (size_ == 0) state_ = State::kDataCr;
        step.consumed = i + take;
        return step;
      }
      case State::kDataCr:
        if (c != '\r') return fail("malformed chunked encoding");
        state_ = State::kDataLf;
        ++i;
        break;
      case State::kDataLf:
        if (c != '\n') return fail("malformed chunked encoding");
        state_ = State::kSize;
        ++i;
        break;
      case State::kTrailer: {
        size_t nl = in.find('\n', i);
        size_t end = nl == std::string_view::npos ? in.size() : nl + 1;
        // The count runs over the whole section, line ends included, and is checked before the
        // append, so line_ cannot grow past the limit.
        trailerBytes_ += end - i;
        if (trailerBytes_ > maxTrailerBytes_) return fail("trailer section too large");
        line_.append(in.substr(i, end - i));
        i = end;
        // The partial line waits in line_ for the next call to complete it.
        if (nl == std::string_view::npos) break;
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
          return fail("malformed chunked encoding");
        }
        std::string_view line(line_.data(), line_.size() - 2);
        if (line.empty()) {
          state_ = State::kDone;
          line_ = std::string();
          // Bytes after the blank line stay unconsumed, as they are not part of this body.
          return Step{i, {}};
        }
        FieldLine field;
        if (parseFieldLine(line, field) != FieldLineStatus::kOk) {
          return fail("malformed trailer line");
        }
        trailer_.append(canonicalHeaderKey(field.name), std::string(field.value));
        line_.clear();
        break;
      }
      case State::kDone:
        return Step{i, {}};
    }
  }
  // Empty data here means that more input is needed; a finished body returns empty data too.
  return Step{i, {}};
}

}  // namespace kodaru::http
