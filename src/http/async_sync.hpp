// Waiting between tasks that share one thread (one io_context worker): a one-shot event that
// can be awaited with or without a time limit, and a mutex that can be held across awaits.
// Neither is thread-safe; all users run on the same executor.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <optional>

namespace kodaru::http {

class AsyncEvent {
 public:
  // The timer a wait needs is made by the first wait: most events are set, or never looked
  // at, without anyone waiting, and making a timer looks its service up under the
  // io_context's registry lock.
  explicit AsyncEvent(const boost::asio::any_io_executor& ex) : executor_(ex) {}

  bool isSet() const { return set_; }
  void set() {
    set_ = true;
    if (timer_) timer_->cancel();
  }
  boost::asio::awaitable<void> wait() {
    while (!set_) {
      timer().expires_at(boost::asio::steady_timer::time_point::max());
      co_await timer().async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
  // Returns whether the event was set within d.
  boost::asio::awaitable<bool> waitFor(std::chrono::steady_clock::duration d) {
    if (!set_) {
      timer().expires_after(d);
      co_await timer().async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return set_;
  }

 private:
  boost::asio::steady_timer& timer() {
    if (!timer_) timer_.emplace(executor_, boost::asio::steady_timer::time_point::max());
    return *timer_;
  }

  boost::asio::any_io_executor executor_;
  std::optional<boost::asio::steady_timer> timer_;
  bool set_ = false;
};

class AsyncMutex {
 public:
  boost::asio::awaitable<void> lock() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    AsyncEvent turn(executor);
    waiters_.push_back(&turn);
    // unlock() hands the lock over by setting our event; it stays locked meanwhile.
    co_await turn.wait();
  }
  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    AsyncEvent* next = waiters_.front();
    waiters_.pop_front();
    next->set();
  }

 private:
  bool locked_ = false;
  std::deque<AsyncEvent*> waiters_;
};

}  // namespace kodaru::http
