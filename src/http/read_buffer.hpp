// A connection's read buffer: bytes received and not yet used, kept across requests (pipelined
// bytes must survive) and given back while the connection idles. Blocks of the common size
// come from a per-thread free list, so a busy connection does not allocate per request.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kodaru::http {

class ReadBuffer {
 public:
  static constexpr size_t kBlockSize = 4096;

  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { free(); }

  std::string_view view() const { return {data_ + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  size_t capacity() const { return cap_; }

  void consume(size_t n);
  // Free room at the tail, at least `min` bytes (compacting or growing as needed).
  std::span<char> space(size_t min = 1);
  void commit(size_t n) { end_ += n; }
  // Returns the memory when nothing is buffered.
  void releaseIfEmpty() {
    if (empty()) free();
  }
  // Gives back the room a large head took once it has been used: the bytes behind it (a
  // body's start, pipelined requests) move into a buffer of their own size. Otherwise the
  // room would stay taken while the request is served, beside everything made from the head.
  void shrinkAfterLarge() {
    if (cap_ > kShrunkAbove) shrink();
  }
  static constexpr size_t kShrunkAbove = 16 * kBlockSize;
  // Moves the buffered bytes out (for a take-over) and returns the memory.
  std::string take();

 private:
  void free();
  void shrink();
  // The bytes held move to a new block of newCap bytes, at its start.
  void moveTo(size_t newCap);

  char* data_ = nullptr;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Strings that keep their capacity between uses, pooled per thread: a response's head and
// body buffer come from here instead of the allocator on every request.
class ScratchString {
 public:
  // Taken from the pool at once, or (lazily) left as an empty string until take() is called:
  // short contents stay inside the string itself and never touch the pool.
  struct Lazily {};
  ScratchString();
  explicit ScratchString(Lazily) {}
  ScratchString(const ScratchString&) = delete;
  ScratchString& operator=(const ScratchString&) = delete;
  ~ScratchString();
  std::string& operator*() { return s_; }
  std::string* operator->() { return &s_; }
  // Swaps a pooled string's capacity in (when one is pooled), keeping the contents.
  void take();

 private:
  std::string s_;
};

}  // namespace kodaru::http
