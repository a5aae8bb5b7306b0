// The request number and the internal header names.
#include "front_service.hpp"

#include <gtest/gtest.h>

namespace kodaru {
namespace {

// Zero stands for an empty or malformed value, with no sign, separator or base prefix accepted, so
// it can't be told from a literal 0. Values past 64 bits stick at the maximum. With twenty nines
// and an x, the twentieth digit overflows and the maximum is returned before the x is looked at.
TEST(RequestNumber, ScannedAsUnsignedDecimal) {
  struct Case {
    const char* value;
    uint64_t want;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"-1", 0},
      {"+5", 0},
      {"1_000", 0},
      {"0x10", 0},
      {"12a", 0},
      {"007", 7},
      {"42", 42},
      {"1 2", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 18446744073709551615ULL},
      {"99999999999999999999x", 18446744073709551615ULL},  // overflow ends the scan first
      {"1844674407370955161a", 0},                         // 19 digits, then a letter
  };
  for (const auto& c : cases) EXPECT_EQ(parseRequestNumber(c.value), c.want) << c.value;
}

// The closing dash belongs to the prefix: the bare prefix with it matches, while the same name
// without it, or with another letter there, is kept.
TEST(InternalHeaders, RemovedByPrefixLetterCaseAside) {
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {"x-kodaru-internal-foo", true},
      {"X-KODARU-INTERNAL-BAR", true},
      {"X-Kodaru-Internal-", true},
      {"X-Kodaru-Internal-Invocation-Id", true},
      {"X-Kodaru-Internal-Request-Id", true},
      {"X-Kodaru-Internal", false},
      {"X-Kodaru-Internalx", false},
      {"X-Kodaru-Interna-Foo", false},
      {"Content-Type", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isInternalHeaderName(c.name), c.removed) << c.name;
    http::Header h;
    // Two values under one name check that removal drops the entire field, as one leftover value
    // would still make has() true. Accept checks that unrelated fields survive.
    h.add(c.name, "1");
    h.add(c.name, "2");
    h.add("Accept", "*/*");
    removeInternalHeaders(h);
    EXPECT_EQ(h.has(c.name), !c.removed) << c.name;
    EXPECT_EQ(h.get("Accept"), "*/*");
  }
}

}  // namespace
}  // namespace kodaru
