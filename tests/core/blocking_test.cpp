// The blocking pool: work runs off the runtime's threads and the awaiting
// coroutine resumes on its own executor with the result.

#include "core/blocking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quillon::core {
namespace {

TEST(BlockingPoolTest, RunsOffTheRuntimeAndResumesOnIt) {
  asio::io_context io;
  std::thread::id runtime_thread;
  std::thread::id job_thread;
  std::thread::id resumed_thread;
  auto task = [&]() -> asio::awaitable<std::string> {
    runtime_thread = std::this_thread::get_id();
    std::string r = co_await run_blocking([&] {
      job_thread = std::this_thread::get_id();
      return std::string("done");
    });
    resumed_thread = std::this_thread::get_id();
    co_return r;
  };
  auto result = asio::co_spawn(io, task(), asio::use_future);
  std::thread runner([&] { io.run(); });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  runner.join();
  EXPECT_EQ(result.get(), "done");
  EXPECT_NE(job_thread, runtime_thread);
  EXPECT_EQ(resumed_thread, runtime_thread);
}

}  // namespace
}  // namespace quillon::core
