#pragma once
// Asynchronous building blocks on Asio C++20 coroutines, safe across the
// threads of one multi-threaded io_context:
//  - AsyncMutex / AsyncLocked<T>: a lock that suspends instead of blocking;
//  - WakeAll: a wake-all notification that only current waiters see;
//  - OneShot<T>: a single value from one task to one awaiting coroutine;
//  - EventChannel<T>: an unbounded channel from one sender to one receiver.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace quillon {
namespace asio = boost::asio;

// `co_await op(..., nothrow)` gives a tuple (error_code, values...) instead of throwing.
inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

namespace core {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// FIFO asynchronous mutex: lock() suspends while another holder has it.
// The guard may be released on any thread. A lock() whose wait is cancelled
// (raced with awaitable operators, say) throws operation_aborted and leaves
// the queue; should the lock have been handed to it at that very moment, it
// passes the lock on, so no hand-over is ever lost.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) { unlock(); m_ = std::exchange(o.m_, nullptr); }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_ != nullptr) { m_->release(); m_ = nullptr; }
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() {
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(ex);
    {
      std::lock_guard g(mu_);
      if (!held_) {
        held_ = true;
        co_return Guard(this);
      }
      waiters_.push_back(waiter);
    }
    // Leaves the queue (or passes on a lock handed over meanwhile) on every
    // way out that does not return the guard: a cancelled wait, or a frame
    // destroyed while suspended.
    struct Pending {
      AsyncMutex* self;
      std::shared_ptr<Waiter> waiter;
      bool taken = false;
      ~Pending() {
        if (!taken) self->abandon(waiter);
      }
    } pending{this, waiter};
    // release() hands the lock over directly to the first waiter.
    co_await waiter->wake.async_receive(nothrow);
    {
      std::lock_guard g(mu_);
      pending.taken = waiter->granted;
    }
    if (!pending.taken) throw boost::system::system_error(asio::error::operation_aborted);
    co_return Guard(this);
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
    Signal wake;
    bool granted = false;  // under mu_
  };

  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard g(mu_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = waiters_.front();
      waiters_.pop_front();
      next->granted = true;
    }
    next->wake.try_send(boost::system::error_code{});
  }

  // A waiter that will not take the lock: out of the queue, or, when the
  // lock was already handed to it, on to the next one.
  void abandon(const std::shared_ptr<Waiter>& waiter) {
    {
      std::lock_guard g(mu_);
      if (!waiter->granted) {
        std::erase(waiters_, waiter);
        return;
      }
    }
    release();
  }

  std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A value behind an AsyncMutex.
template <typename T>
class AsyncLocked {
 public:
  class Guard {
   public:
    Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    void unlock() { g_.unlock(); v_ = nullptr; }

   private:
    AsyncMutex::Guard g_;
    T* v_;
  };

  AsyncLocked() = default;
  explicit AsyncLocked(T v) : value_(std::move(v)) {}

  asio::awaitable<Guard> lock() {
    auto g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
  }
  // Copies the value under the lock.
  asio::awaitable<T> get() {
    auto g = co_await lock();
    co_return *g;
  }
  asio::awaitable<void> set(T v) {
    auto g = co_await lock();
    *g = std::move(v);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

// Wake-all notification: notify_all() completes every wait() that is
// suspended at that moment; a notification with no waiter is lost.
class WakeAll {
 public:
  asio::awaitable<void> wait() {
    auto ex = co_await asio::this_coro::executor;
    auto s = std::make_shared<Signal>(ex, 1);
    {
      std::lock_guard g(mu_);
      waiters_.insert(s);
    }
    struct Unregister {
      WakeAll* self;
      std::shared_ptr<Signal> s;
      ~Unregister() {
        std::lock_guard g(self->mu_);
        self->waiters_.erase(s);
      }
    } unregister{this, s};
    co_await s->async_receive(nothrow);
  }

  void notify_all() {
    std::unordered_set<std::shared_ptr<Signal>> now;
    {
      std::lock_guard g(mu_);
      now.swap(waiters_);
    }
    for (auto& s : now) s->try_send(boost::system::error_code{});
  }

  std::size_t waiter_count() {
    std::lock_guard g(mu_);
    return waiters_.size();
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::shared_ptr<Signal>> waiters_;
};

// A single value from one task to one awaiting coroutine, shared by both
// through a shared_ptr. The first send() keeps its value; later ones are
// dropped. receive() may be cancelled (its coroutine raced and lost): the
// sender is not affected and its value is simply never taken.
template <typename T>
class OneShot {
 public:
  explicit OneShot(asio::any_io_executor ex) : wake_(ex, 1) {}

  // Never waits. False when a value was already sent.
  bool send(T value) {
    {
      std::lock_guard g(mu_);
      if (value_.has_value()) return false;
      value_.emplace(std::move(value));
    }
    wake_.try_send(boost::system::error_code{});
    return true;
  }

  // The value once it is sent. Taken once: a second receive waits for ever.
  asio::awaitable<T> receive() {
    for (;;) {
      {
        std::lock_guard g(mu_);
        if (value_.has_value() && !taken_) {
          taken_ = true;
          co_return std::move(*value_);
        }
      }
      auto [ec] = co_await wake_.async_receive(nothrow);
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    }
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  bool taken_ = false;
  Signal wake_;
};

// Unbounded channel of T from one sender to one receiver, shared by both
// through a shared_ptr. The sender ends the stream with finish(); the receiver
// sees every item sent before it. Once the receiver has gone away
// (close_receiver), send() returns false and drops the item.
template <typename T>
class EventChannel {
 public:
  explicit EventChannel(asio::any_io_executor ex) : wake_(ex, 1) {}

  // Never waits. False when the receiver has gone away.
  bool send(T item) {
    {
      std::lock_guard g(mu_);
      if (receiver_gone_) return false;
      items_.push_back(std::move(item));
    }
    wake_.try_send(boost::system::error_code{});
    return true;
  }
  // Marks the end of the stream, after the items already sent.
  void finish() {
    {
      std::lock_guard g(mu_);
      finished_ = true;
    }
    wake_.try_send(boost::system::error_code{});
  }
  void close_receiver() {
    std::lock_guard g(mu_);
    receiver_gone_ = true;
    items_.clear();
  }

  struct Timeout {};
  struct Closed {};
  using Received = std::variant<T, Timeout, Closed>;

  // The next item, Closed after finish() once every item was taken, or
  // Timeout when nothing arrived within `limit`.
  asio::awaitable<Received> receive_for(std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    for (;;) {
      if (auto r = take()) co_return std::move(*r);
      // A wake lost to the race is harmless: the items stay in the queue.
      auto r = co_await (wake_.async_receive(nothrow) || timer.async_wait(nothrow));
      if (r.index() == 1) {
        if (auto again = take()) co_return std::move(*again);
        co_return Timeout{};
      }
    }
  }

  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto r = take()) {
        if (std::holds_alternative<T>(*r)) co_return std::get<T>(std::move(*r));
        co_return std::nullopt;
      }
      co_await wake_.async_receive(nothrow);
    }
  }

 private:
  std::optional<Received> take() {
    std::lock_guard g(mu_);
    if (!items_.empty()) {
      std::optional<Received> r(std::in_place, std::in_place_index<0>, std::move(items_.front()));
      items_.pop_front();
      return r;
    }
    if (finished_) return Received(Closed{});
    return std::nullopt;
  }

  std::mutex mu_;
  std::deque<T> items_;
  bool finished_ = false;
  bool receiver_gone_ = false;
  Signal wake_;
};

}  // namespace core
}  // namespace quillon
