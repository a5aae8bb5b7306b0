// A lock for the tasks of one connection, which all run on the same thread: whoever holds it
// may write to the socket (or read the request body) without another task's bytes landing in
// the middle. Waiters queue in arrival order.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <utility>

#include "http/io.hpp"

namespace kodaru::http {

class AsyncGate {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncGate* gate) : gate_(gate) {}
    Guard(Guard&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        gate_ = std::exchange(o.gate_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    explicit operator bool() const { return gate_ != nullptr; }
    void unlock() {
      if (gate_) std::exchange(gate_, nullptr)->release();
    }

   private:
    AsyncGate* gate_ = nullptr;
  };

  bool held() const { return held_; }

  // Takes the gate when it is free, without the coroutine frame that acquire() costs; an empty
  // guard when it is held, and the caller then waits with acquire(). Taking a free gate at
  // once is what acquire() does too.
  Guard tryAcquire() {
    if (held_) return Guard();
    held_ = true;
    return Guard(this);
  }

  awaitable<Guard> acquire() {
    while (held_) {
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer wake(executor, boost::asio::steady_timer::time_point::max());
      // The entry leaves the queue with this frame, even if the frame is destroyed while
      // waiting.
      Waiter entry(waiters_, &wake);
      co_await wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    held_ = true;
    co_return Guard(this);
  }

 private:
  struct Waiter {
    Waiter(std::list<boost::asio::steady_timer*>& list, boost::asio::steady_timer* t)
        : list_(list), it_(list.insert(list.end(), t)) {}
    ~Waiter() { list_.erase(it_); }
    std::list<boost::asio::steady_timer*>& list_;
    std::list<boost::asio::steady_timer*>::iterator it_;
  };

  void release() {
    held_ = false;
    if (!waiters_.empty()) waiters_.front()->cancel();
  }

  bool held_ = false;
  std::list<boost::asio::steady_timer*> waiters_;
};

}  // namespace kodaru::http
