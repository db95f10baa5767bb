/*
 * Drives the coroutine primitives on real io_context instances and checks what their users see:
 * mutual exclusion, one-time delivery, wake-ups, channel order, timeouts and cancelled waits. A
 * test hands a coroutine body to run_to_end, which runs the context until the body ends or the
 * deadline passes. Inside the body, further coroutines are spawned detached and report through
 * counters and flags captured by reference, so the body waits for them with eventually before it
 * returns. Where a test must show that something does not happen, yield_a_few first gives the
 * other handlers their chance to run.
 */
#include "core/async.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quillon::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;

// Channels in these tests carry text: one of a trivially copyable type such as
// int trips a g++ 12 -Wmaybe-uninitialized false positive inside the channel's
// std::optional<std::variant<...>>.
using Channel = EventChannel<std::string>;

// Runs `body` on `io` with `threads` threads until it finishes, or fails the
// test when it has not finished by the deadline.
void run_to_end(asio::io_context& io, int threads, std::function<asio::awaitable<void>()> body) {
  // The handlers below capture these locals by reference, which works because the pool is joined
  // before the function returns. `body` is held by value for a like reason: a lambda coroutine
  // reaches its captures through the closure, so the closure must outlive the coroutine.
  std::atomic<bool> finished{false};
  std::exception_ptr failure;
  // The exception is stored before the flag is set, and stopping the context makes run() return on
  // all threads even if detached coroutines are still waiting.
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    io.stop();
  });
  asio::steady_timer deadline(io, kDeadline);
  // A cancelled timer also calls its handler, with an error code, and that must not count as a
  // missed deadline.
  deadline.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread runs the context too: 8 threads means 7 in the
  // pool plus this one.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  // A failed ASSERT returns from this helper alone, so the expectations after run_to_end in a test
  // still run.
  ASSERT_TRUE(finished.load()) << "did not finish before the deadline";
  if (failure) std::rethrow_exception(failure);
}

// Lets every handler that is ready run once more.
asio::awaitable<void> yield_a_few(int rounds = 20) {
  auto ex = co_await asio::this_coro::executor;
  // Posting puts the continuation behind the handlers already queued, so on one thread those run
  // first. With several threads this is a chance for others to run, not an ordering guarantee.
  for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Waits until `cond` holds, yielding in between; gives up after many rounds.
asio::awaitable<bool> eventually(std::function<bool()> cond) {
  // The condition is tested before the first yield, so one that already holds costs nothing. The
  // bound is a number of rounds, not a time.
  for (int i = 0; i < 100000; ++i) {
    if (cond()) co_return true;
    co_await yield_a_few(1);
  }
  co_return cond();
}

TEST(AsyncMutex, ExcludesAcrossEightThreads) {
  asio::io_context io(8);
  AsyncMutex mutex;
  int counter = 0;  // plain int: only the lock protects it
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  std::atomic<int> done{0};
  constexpr int kTasks = 64;
  constexpr int kRounds = 50;

  run_to_end(io, 8, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int t = 0; t < kTasks; ++t) {
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto inner = co_await asio::this_coro::executor;
            for (int r = 0; r < kRounds; ++r) {
              auto guard = co_await mutex.lock();
              // fetch_add returns the value before the addition, so anything but 0 means another
              // task is between lock and unlock.
              if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
              // The read and the write lie on either side of a suspension. If two tasks got in
              // together, both could read 7 and both write 8, and the final count would fall short
              // of 64 * 50 = 3200.
              const int seen = counter;
              // Suspend inside the critical section so other threads get a chance.
              co_await asio::post(inner, asio::use_awaitable);
              counter = seen + 1;
              inside.fetch_sub(1);
            }
            done.fetch_add(1);
          },
          asio::detached);
    }
    // The tasks are detached and use this test's locals, so the body must not end before all 64
    // have reported.
    EXPECT_TRUE(co_await eventually([&] { return done.load() == kTasks; }));
  });
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(AsyncMutex, ACancelledWaitLeavesTheQueueAndLosesNoHandOver) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io(4);
  AsyncMutex mutex;
  run_to_end(io, 4, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await mutex.lock();
    // Waits that lose a race against a timer are cancelled while queued.
    for (int i = 0; i < 3; ++i) {
      asio::steady_timer timer(ex, 5ms);
      bool cancelled = false;
      try {
        // The operator finishes with the first operation that succeeds and cancels the other;
        // index 0 is the lock and index 1 the timer.
        auto which = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(which.index(), 1u) << "the lock is held: the timer must win";
      } catch (const boost::system::system_error&) {
        cancelled = true;  // the cancelled lock may also report itself
      }
      (void)cancelled;
    }
    // A real waiter behind the cancelled ones still gets the lock.
    std::atomic<bool> got{false};
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto g = co_await mutex.lock();
          got = true;
        },
        asio::detached);
    // Gives the new waiter time to queue, so that the check below shows it waiting behind `held`
    // rather than not yet started.
    co_await yield_a_few();
    EXPECT_FALSE(got.load());
    held.unlock();
    EXPECT_TRUE(co_await eventually([&] { return got.load(); }));
    // And the lock is free again afterwards.
    asio::steady_timer timer(ex, 5s);
    // The waiter's guard goes when its coroutine ends, which may be shortly after `got` is set, so
    // this lock may have to wait. The timer turns a lost hand-over into a failed check instead of
    // a hang.
    auto which = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(which.index(), 0u);
  });
}

TEST(OneShot, CarriesOneValueToItsReceiverWhateverTheOrder) {
  asio::io_context io(2);
  run_to_end(io, 2, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    OneShot<std::string> early(ex);
    EXPECT_TRUE(early.send("first"));
    // The first value stays: a second send is refused and does not replace it.
    EXPECT_FALSE(early.send("second"));
    EXPECT_EQ(co_await early.receive(), "first");

    auto late = std::make_shared<OneShot<std::string>>(ex);
    std::thread sender([late] {
      // The pause makes it likely that the receiver is already waiting when the value comes, the
      // opposite order to `early`.
      std::this_thread::sleep_for(10ms);
      late->send("from another thread");
    });
    EXPECT_EQ(co_await late->receive(), "from another thread");
    sender.join();
  });
}

TEST(OneShot, AReceiverThatGivesUpLeavesTheSenderAlone) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  run_to_end(io, 1, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto shot = std::make_shared<OneShot<std::string>>(ex);
    asio::steady_timer timer(ex, 5ms);
    auto which = co_await (shot->receive() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(which.index(), 1u);
    // A true result means the value was accepted, not that anyone received it.
    EXPECT_TRUE(shot->send("nobody takes it"));
  });
}

TEST(AsyncLocked, GetAndSetCopyUnderTheLock) {
  asio::io_context io;
  AsyncLocked<std::string> value("a");
  run_to_end(io, 1, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await value.get(), "a");
    co_await value.set("b");
    {
      // The guard must go at the end of this scope: the get() below takes the same lock and would
      // otherwise wait for its own coroutine.
      auto g = co_await value.lock();
      g->append("c");
    }
    EXPECT_EQ(co_await value.get(), "bc");
  });
}

TEST(WakeAll, WakesOnlyTheCurrentWaiters) {
  asio::io_context io;
  WakeAll wake;
  std::atomic<int> woken{0};
  run_to_end(io, 1, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto waiter = [&]() -> asio::awaitable<void> {
      co_await wake.wait();
      woken.fetch_add(1);
    };
    asio::co_spawn(ex, waiter(), asio::detached);
    asio::co_spawn(ex, waiter(), asio::detached);
    // Spawning does not mean waiting yet. Notifying before both are registered would miss one, as
    // a notification is not kept.
    EXPECT_TRUE(co_await eventually([&] { return wake.waiter_count() == 2; }));
    wake.notify_all();
    EXPECT_TRUE(co_await eventually([&] { return woken.load() == 2; }));
    EXPECT_EQ(wake.waiter_count(), 0u);

    // A waiter that starts after the notification is not woken by it.
    asio::co_spawn(ex, waiter(), asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return wake.waiter_count() == 1; }));
    co_await yield_a_few();
    EXPECT_EQ(woken.load(), 2);
    // Releases the last waiter, which still refers to locals of this body.
    wake.notify_all();
    EXPECT_TRUE(co_await eventually([&] { return woken.load() == 3; }));
  });
}

TEST(WakeAll, ANotificationWithNoWaiterIsLost) {
  asio::io_context io;
  WakeAll wake;
  std::atomic<bool> woken{false};
  run_to_end(io, 1, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    wake.notify_all();  // nobody listens
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await wake.wait();
          woken = true;
        },
        asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return wake.waiter_count() == 1; }));
    co_await yield_a_few();
    EXPECT_FALSE(woken.load());
    wake.notify_all();
    EXPECT_TRUE(co_await eventually([&] { return woken.load(); }));
  });
}

TEST(EventChannel, DeliversInOrderThenClosed) {
  asio::io_context io;
  run_to_end(io, 1, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(ex);
    EXPECT_TRUE(channel->send("1"));
    EXPECT_TRUE(channel->send("2"));
    EXPECT_TRUE(channel->send("3"));
    channel->finish();  // buffered items still come first
    std::vector<std::string> got;
    for (;;) {
      auto r = co_await channel->receive_for(kDeadline);
      if (std::holds_alternative<std::string>(r)) {
        got.push_back(std::get<std::string>(r));
        continue;
      }
      // Anything but an item ends the loop, so a timeout fails here instead of looping on.
      EXPECT_TRUE(std::holds_alternative<Channel::Closed>(r));
      break;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(co_await channel->receive(), std::nullopt);
  });
}

TEST(EventChannel, AWaitingReceiverIsWokenBySendFromAnotherThread) {
  asio::io_context io(2);
  run_to_end(io, 2, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(ex);
    std::thread sender([channel] {
      channel->send("first");
      channel->send("second");
      channel->finish();
    });
    // The sender may run before, between or after these calls, so an item may be buffered or
    // handed to a waiting receiver; the order must be the same.
    auto a = co_await channel->receive();
    auto b = co_await channel->receive();
    auto c = co_await channel->receive();
    sender.join();
    EXPECT_EQ(a, "first");
    EXPECT_EQ(b, "second");
    EXPECT_EQ(c, std::nullopt);
  });
}

TEST(EventChannel, TimeoutAndClosedReceiver) {
  asio::io_context io;
  run_to_end(io, 1, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(ex);
    auto r = co_await channel->receive_for(10ms);
    EXPECT_TRUE(std::holds_alternative<Channel::Timeout>(r));
    // An item that arrives after a timeout is still delivered.
    EXPECT_TRUE(channel->send("late"));
    auto again = co_await channel->receive_for(kDeadline);
    EXPECT_TRUE(std::holds_alternative<std::string>(again));
    if (std::holds_alternative<std::string>(again)) {
      EXPECT_EQ(std::get<std::string>(again), "late");
    }

    EXPECT_TRUE(channel->send("buffered"));
    channel->close_receiver();  // drops what was buffered, refuses what comes
    EXPECT_FALSE(channel->send("refused"));
  });
}

}  // namespace
}  // namespace quillon::core
