// Read buffers and their per-thread pool of common-size blocks.
#include "http/read_buffer.hpp"

#include <cstring>
#include <vector>

namespace kodaru::http {

namespace {

// Idle blocks kept per thread; beyond this they go back to the allocator.
constexpr size_t kMaxPooledBlocks = 256;

struct BlockPool {
  std::vector<char*> blocks;
  ~BlockPool() {
    for (char* b : blocks) delete[] b;
  }
};

thread_local BlockPool pool;

// Pooled strings larger than this go back to the allocator.
constexpr size_t kMaxPooledString = 16384;
constexpr size_t kMaxPooledStrings = 256;
thread_local std::vector<std::string> stringPool;

char* allocate(size_t size) {
  if (size == ReadBuffer::kBlockSize && !pool.blocks.empty()) {
    char* b = pool.blocks.back();
    pool.blocks.pop_back();
    return b;
  }
  return new char[size];
}

void deallocate(char* p, size_t size) {
  if (size == ReadBuffer::kBlockSize && pool.blocks.size() < kMaxPooledBlocks) {
    pool.blocks.push_back(p);
    return;
  }
  delete[] p;
}

}  // namespace

void ReadBuffer::free() {
  if (data_) deallocate(data_, cap_);
  data_ = nullptr;
  cap_ = begin_ = end_ = 0;
}

void ReadBuffer::consume(size_t n) {
  begin_ += n;
  if (begin_ >= end_) begin_ = end_ = 0;
}

void ReadBuffer::shrink() {
  size_t used = end_ - begin_;
  if (used == 0) {
    free();
    return;
  }
  size_t newCap = kBlockSize;
  while (newCap < used) newCap *= 2;
  if (newCap * 2 > cap_) return;  // most of the room is in use
  moveTo(newCap);
}

void ReadBuffer::moveTo(size_t newCap) {
  size_t used = end_ - begin_;
  char* block = allocate(newCap);
  std::memcpy(block, data_ + begin_, used);
  deallocate(data_, cap_);
  data_ = block;
  cap_ = newCap;
  begin_ = 0;
  end_ = used;
}

std::span<char> ReadBuffer::space(size_t min) {
  if (!data_) {
    cap_ = min <= kBlockSize ? kBlockSize : min;
    data_ = allocate(cap_);
  } else if (cap_ - end_ < min) {
    size_t used = end_ - begin_;
    if (cap_ - used >= min && begin_ > 0) {
      std::memmove(data_, data_ + begin_, used);
      begin_ = 0;
      end_ = used;
    } else {
      size_t newCap = cap_ * 2;
      while (newCap - used < min) newCap *= 2;
      moveTo(newCap);
    }
  }
  return {data_ + end_, cap_ - end_};
}

ScratchString::ScratchString() {
  if (!stringPool.empty()) {
    s_ = std::move(stringPool.back());
    stringPool.pop_back();
  }
}

void ScratchString::take() {
  if (stringPool.empty()) return;
  std::string pooled = std::move(stringPool.back());
  stringPool.pop_back();
  pooled.assign(s_);
  s_.swap(pooled);
}

ScratchString::~ScratchString() {
  // A string that never left its own inline room has nothing worth pooling.
  if (s_.capacity() <= std::string().capacity() || s_.capacity() > kMaxPooledString ||
      stringPool.size() >= kMaxPooledStrings) {
    return;
  }
  s_.clear();
  stringPool.push_back(std::move(s_));
}

std::string ReadBuffer::take() {
  std::string out(view());
  free();
  return out;
}

}  // namespace kodaru::http
