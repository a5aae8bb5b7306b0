// The request's cancellation signal: callbacks run once, in registration order, whether kept
// inline or beyond the inline slots; removed ones never run; captures are released.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/cancellation.hpp"

namespace kodaru::http {
namespace {

// Steps: a letter registers a callback that appends it; "-x" removes x's registration.
struct OrderCase {
  std::string name;
  std::vector<std::string> steps;
  std::string expected;
};

class CancellationOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(CancellationOrder, RunsRemainingCallbacksInRegistrationOrder) {
  const OrderCase& c = GetParam();
  Cancellation cancel;
  std::string ran;
  std::array<uint64_t, 26> ids{};
  for (const std::string& step : c.steps) {
    if (step[0] == '-') {
      cancel.remove(ids[step[1] - 'a']);
    } else {
      char letter = step[0];
      ids[letter - 'a'] = cancel.onFire([&ran, letter] { ran += letter; });
      EXPECT_NE(ids[letter - 'a'], 0u);
    }
  }
  EXPECT_FALSE(cancel.fired());
  cancel.fire();
  EXPECT_TRUE(cancel.fired());
  EXPECT_EQ(ran, c.expected);
  cancel.fire();
  EXPECT_EQ(ran, c.expected) << "a second fire runs nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CancellationOrder,
    ::testing::Values(OrderCase{"None", {}, ""}, OrderCase{"One", {"a"}, "a"},
                      OrderCase{"Many", {"a", "b", "c", "d", "e"}, "abcde"},
                      OrderCase{"RemovedFirst", {"a", "b", "-a"}, "b"},
                      OrderCase{"RemovedBeyondInline", {"a", "b", "c", "d", "-c"}, "abd"},
                      // A freed early slot taken by a newer callback still runs after older ones.
                      OrderCase{"FreedSlotReused", {"a", "b", "c", "-a", "d", "e"}, "bcde"},
                      OrderCase{"AllRemoved", {"a", "b", "c", "-b", "-a", "-c"}, ""},
                      OrderCase{"RemovedTwice", {"a", "b", "-a", "-a", "c"}, "bc"}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST(Cancellation, AfterFiringRunsAtOnceAndRegistersNothing) {
  Cancellation cancel;
  cancel.fire();
  int runs = 0;
  EXPECT_EQ(cancel.onFire([&runs] { ++runs; }), 0u);
  EXPECT_EQ(runs, 1);
  cancel.remove(0);
  cancel.fire();
  EXPECT_EQ(runs, 1);
}

TEST(Cancellation, CallbackRegisteringDuringFireRunsItAtOnce) {
  Cancellation cancel;
  std::string ran;
  cancel.onFire([&] {
    ran += 'a';
    cancel.onFire([&ran] { ran += 'b'; });
  });
  cancel.onFire([&ran] { ran += 'c'; });
  cancel.fire();
  EXPECT_EQ(ran, "abc");
}

// Captures of every size and kind (weak and shared pointers, move-only ones, large ones kept
// out of line, std::function) run and are destroyed exactly once: when removed, after
// firing, or with the signal.
TEST(Cancellation, CapturesAreReleased) {
  auto token = std::make_shared<int>(0);
  std::array<char, 200> big{};
  big[199] = 1;
  auto registerAll = [&](Cancellation& cancel, std::vector<uint64_t>& ids) {
    ids.push_back(cancel.onFire([token] { ++*token; }));
    ids.push_back(cancel.onFire([weak = std::weak_ptr<int>(token)] {
      if (auto t = weak.lock()) ++*t;
    }));
    ids.push_back(cancel.onFire([t = token, p = std::make_unique<int>(1)] { *t += *p; }));
    ids.push_back(cancel.onFire([t = token, big] { *t += big[199]; }));
    ids.push_back(cancel.onFire(std::function<void()>([t = token] { ++*t; })));
  };
  {
    Cancellation cancel;
    std::vector<uint64_t> ids;
    registerAll(cancel, ids);
    EXPECT_GT(token.use_count(), 1);
    cancel.fire();
    EXPECT_EQ(*token, 5);
    EXPECT_EQ(token.use_count(), 1) << "callbacks let go once run";
  }
  {
    Cancellation cancel;
    std::vector<uint64_t> ids;
    registerAll(cancel, ids);
    for (uint64_t id : ids) cancel.remove(id);
    EXPECT_EQ(token.use_count(), 1) << "removed callbacks are destroyed";
    cancel.fire();
    EXPECT_EQ(*token, 5);
  }
  {
    Cancellation cancel;
    std::vector<uint64_t> ids;
    registerAll(cancel, ids);
  }
  EXPECT_EQ(token.use_count(), 1) << "a signal that never fired releases its callbacks";
  EXPECT_EQ(*token, 5);
}

}  // namespace
}  // namespace kodaru::http
