// A one-shot signal that a request is over from the client's side: the client went away or
// the exchange ended. Lives on the connection's worker thread; not thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kodaru::http {

class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  bool fired() const { return fired_; }

  // Runs fn when the signal fires (at once if it already has). Returns an id for remove().
  // A request registers one or two callbacks with small captures: those take no allocation.
  template <class F>
  uint64_t onFire(F&& fn) {
    if (fired_) {
      fn();
      return 0;
    }
    uint64_t id = ++nextId_;
    for (Slot& s : inline_) {
      if (s.empty()) {
        s.emplace(id, std::forward<F>(fn));
        return id;
      }
    }
    overflow_.emplace_back().emplace(id, std::forward<F>(fn));
    return id;
  }

  void remove(uint64_t id) {
    if (id == 0) return;
    for (Slot& s : inline_) {
      if (s.id() == id) {
        s.reset();
        return;
      }
    }
    for (auto it = overflow_.begin(); it != overflow_.end(); ++it) {
      if (it->id() == id) {
        overflow_.erase(it);
        return;
      }
    }
  }

  // Runs every registered callback once, in the order they were registered. The callbacks
  // are taken out first: one that registers or removes another does not touch this round.
  void fire() {
    if (fired_) return;
    fired_ = true;
    // Most exchanges end with nothing registered.
    if (overflow_.empty() &&
        std::all_of(inline_.begin(), inline_.end(), [](const Slot& s) { return s.empty(); })) {
      return;
    }
    std::array<Slot, kInline> first;
    for (size_t i = 0; i < kInline; ++i) first[i].takeFrom(inline_[i]);
    std::sort(first.begin(), first.end(),
              [](const Slot& a, const Slot& b) { return a.order() < b.order(); });
    std::vector<Slot> rest = std::move(overflow_);
    overflow_.clear();
    // Both runs are in id order; overflow entries are only made while every inline slot is
    // taken, but an inline slot freed later can take a newer id, so the two are merged.
    size_t i = 0;
    size_t j = 0;
    while (i < kInline || j < rest.size()) {
      bool takeFirst = j == rest.size() || (i < kInline && first[i].order() < rest[j].id());
      Slot& s = takeFirst ? first[i++] : rest[j++];
      if (!s.empty()) s.invoke();
    }
  }

 private:
  static constexpr size_t kInline = 2;
  // Room for a callable of up to four pointers (a shared_ptr or weak_ptr and two more) or a
  // std::function: larger callables are boxed, at one allocation.
  static constexpr size_t kStorage = 4 * sizeof(void*);

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept { takeFrom(o); }
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        reset();
        takeFrom(o);
      }
      return *this;
    }
    ~Slot() { reset(); }

    bool empty() const { return ops_ == nullptr; }
    uint64_t id() const { return id_; }
    // Empty slots sort after every callback.
    uint64_t order() const { return empty() ? UINT64_MAX : id_; }

    template <class F>
    void emplace(uint64_t id, F&& fn) {
      using Fn = std::decay_t<F>;
      if constexpr (fitsInline<Fn>()) {
        ::new (static_cast<void*>(store_)) Fn(std::forward<F>(fn));
        ops_ = &kOps<Fn>;
      } else {
        using Box = std::unique_ptr<Fn>;
        ::new (static_cast<void*>(store_)) Box(std::make_unique<Fn>(std::forward<F>(fn)));
        ops_ = &kBoxedOps<Fn>;
      }
      id_ = id;
    }

    void invoke() { ops_->invoke(store_); }

    void reset() {
      if (!ops_) return;
      ops_->destroy(store_);
      ops_ = nullptr;
      id_ = 0;
    }

    // Leaves o empty; this slot must be empty.
    void takeFrom(Slot& o) {
      if (!o.ops_) return;
      o.ops_->move(o.store_, store_);
      ops_ = std::exchange(o.ops_, nullptr);
      id_ = std::exchange(o.id_, 0);
    }

   private:
    struct Ops {
      void (*invoke)(void*);
      void (*move)(void* from, void* to);  // move-constructs into to, destroys from
      void (*destroy)(void*);
    };

    template <class Fn>
    static constexpr bool fitsInline() {
      return sizeof(Fn) <= kStorage && alignof(Fn) <= alignof(std::max_align_t) &&
             std::is_nothrow_move_constructible_v<Fn>;
    }

    template <class Fn>
    static constexpr Ops kOps{
        [](void* p) { (*static_cast<Fn*>(p))(); },
        [](void* from, void* to) {
          ::new (to) Fn(std::move(*static_cast<Fn*>(from)));
          static_cast<Fn*>(from)->~Fn();
        },
        [](void* p) { static_cast<Fn*>(p)->~Fn(); },
    };

    template <class Fn>
    static constexpr Ops kBoxedOps{
        [](void* p) { (**static_cast<std::unique_ptr<Fn>*>(p))(); },
        [](void* from, void* to) {
          using Box = std::unique_ptr<Fn>;
          ::new (to) Box(std::move(*static_cast<Box*>(from)));
          static_cast<Box*>(from)->~Box();
        },
        [](void* p) {
          using Box = std::unique_ptr<Fn>;
          static_cast<Box*>(p)->~Box();
        },
    };

    alignas(std::max_align_t) unsigned char store_[kStorage];
    const Ops* ops_ = nullptr;
    uint64_t id_ = 0;
  };

  bool fired_ = false;
  uint64_t nextId_ = 0;
  std::array<Slot, kInline> inline_;
  std::vector<Slot> overflow_;
};

}  // namespace kodaru::http
