// A connection's read buffer after a large head: the room the head took goes back once the
// head is used, and the bytes behind it are kept as they were.
#include "http/read_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kodaru::http {
namespace {

void put(ReadBuffer& b, std::string_view bytes) {
  auto room = b.space(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  b.commit(bytes.size());
}

TEST(ReadBuffer, RoomOfALargeHeadGoesBackOnceUsed) {
  struct Case {
    size_t head;
    std::string behind;
    size_t maxCapacityAfter;
  };
  const std::string pipelined = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
  const Case cases[] = {
      {1 << 20, "", 0},                                                // nothing behind: all goes
      {1 << 20, pipelined, ReadBuffer::kBlockSize},                    // a request behind it
      {1 << 20, std::string(10000, 'b'), 4 * ReadBuffer::kBlockSize},  // a body's start
      {1 << 20, std::string(900000, 'b'), 2u << 20},                   // most still in use: kept
      {2000, pipelined, ReadBuffer::kBlockSize},                       // a small head: as it was
  };
  for (const Case& c : cases) {
    ReadBuffer b;
    std::string head(c.head, 'h');
    put(b, head);
    put(b, c.behind);
    size_t before = b.capacity();
    b.consume(c.head);
    b.shrinkAfterLarge();
    EXPECT_EQ(b.view(), c.behind) << c.head << " " << c.behind.size();
    EXPECT_LE(b.capacity(), c.maxCapacityAfter) << c.head << " " << c.behind.size();
    if (c.head < ReadBuffer::kShrunkAbove) {
      EXPECT_EQ(b.capacity(), before);
    }
    // The buffer goes on as before: more arrives behind what is kept.
    put(b, "tail");
    EXPECT_EQ(b.view(), c.behind + "tail");
  }
}

}  // namespace
}  // namespace kodaru::http
