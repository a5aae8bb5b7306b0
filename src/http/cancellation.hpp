// A one-shot signal that a request is over from the client's side: the client went away or
// the exchange ended. Lives on the connection's worker thread; not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace kodaru::http {

class Cancellation {
 public:
  bool fired() const { return fired_; }
  // Runs fn when the signal fires (at once if it already has). Returns an id for remove().
  uint64_t onFire(std::function<void()> fn) {
    if (fired_) {
      fn();
      return 0;
    }
    callbacks_.emplace_back(++nextId_, std::move(fn));
    return nextId_;
  }
  void remove(uint64_t id) {
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
      if (it->first == id) {
        callbacks_.erase(it);
        return;
      }
    }
  }
  void fire() {
    if (fired_) return;
    fired_ = true;
    auto callbacks = std::move(callbacks_);
    callbacks_.clear();
    for (auto& [id, fn] : callbacks) fn();
  }

 private:
  bool fired_ = false;
  uint64_t nextId_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
};

}  // namespace kodaru::http
