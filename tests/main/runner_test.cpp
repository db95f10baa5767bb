// The runtime runner that every mode shares.

#include "main/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/system.h"

namespace quillon::app {
namespace {

namespace asio = boost::asio;

TEST(RunOnRuntime, ReturnsTheTaskValueOrTheFailureCodeForAThrowingTask) {
  auto value = run_on_runtime([]() -> asio::awaitable<int> { co_return 7; });
  ASSERT_TRUE(value.has_value()) << value.error().message;
  EXPECT_EQ(*value, 7);

  ::testing::internal::CaptureStderr();
  auto thrown = run_on_runtime([]() -> asio::awaitable<int> {
    throw std::runtime_error("broken on purpose");
    co_return 0;
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(thrown.has_value()) << thrown.error().message;
  EXPECT_EQ(*thrown, kStartupFailureExitCode);
  EXPECT_NE(err.find("broken on purpose"), std::string::npos) << err;
}

// One worker per logical processor: that many handlers can block at once,
// each on a thread of its own, until all of them have arrived.
TEST(RunOnRuntime, RunsOneWorkerPerLogicalProcessor) {
  const unsigned workers = std::max(1u, platform::logical_processor_count());
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::thread::id> threads;
  bool all_met = true;
  auto ran = run_on_runtime([&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    for (unsigned i = 0; i < workers; ++i) {
      asio::post(executor, [&] {
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        arrived.notify_all();
        if (!arrived.wait_for(lock, std::chrono::seconds(30), [&] { return threads.size() >= workers; })) {
          all_met = false;
        }
      });
    }
    // The task itself waits for the handlers by posting behind them until
    // every one has been seen.
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (threads.size() >= workers || !all_met) break;
      }
      co_await asio::post(executor, asio::use_awaitable);
    }
    co_return 0;
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_TRUE(all_met) << threads.size() << " of " << workers << " workers met";
  EXPECT_EQ(threads.size(), workers);
}

}  // namespace
}  // namespace quillon::app
