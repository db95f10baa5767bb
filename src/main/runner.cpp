/*
 * Reports to the standard streams and drives one coroutine to its end on a pool of threads sharing
 * an io_context. The calling thread joins the pool, and the task's completion handler stops the
 * context, which releases every worker. The result is read only after the other threads are
 * joined.
 */
#include "main/runner.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/system.h"

namespace quillon::app {

namespace asio = boost::asio;

void report_failure(std::string_view message, std::string_view description) {
  std::cerr << message << ": " << description << "\n" << std::flush;
}

Status write_stdout(std::string_view text) {
  // Cleared so that a non-zero value afterwards comes from this write; fflush is needed because a
  // full disk or closed pipe may show only there.
  errno = 0;
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
  const bool flushed = written == text.size() && std::fflush(stdout) == 0;
  if (flushed) return ok();
  const int error = errno;
  std::clearerr(stdout);
  // Without a standard output at all (no descriptor 1, which start-up
  // replaces by the null device where it can) the text is discarded.
  if (error == EBADF) return ok();
  return fail(error != 0 ? std::strerror(error) : "short write");
}

Result<int> run_on_runtime(const std::function<asio::awaitable<int>()>& make_task) {
  const unsigned workers = std::max(1u, platform::logical_processor_count());
  asio::io_context context(static_cast<int>(workers));
  // The workers start before the task is spawned; without this guard run() would find no work and
  // return at once.
  auto work = asio::make_work_guard(context);
  auto run_worker = [&context] {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& error) {
        // A handler that throws must not take the worker with it.
        std::cerr << "Runtime task failed: " << error.what() << "\n";
      }
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(workers - 1);
    // Counts from 1 because the calling thread is a worker too: 8 processors give 7 new threads.
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back(run_worker);
  } catch (const std::system_error& error) {
    // Threads already started must be joined, since destroying a joinable std::thread terminates
    // the process.
    work.reset();
    context.stop();
    for (auto& t : threads) t.join();
    return fail(error.what());
  }

  int code = 0;
  std::exception_ptr failure;
  asio::co_spawn(context, make_task(), [&](std::exception_ptr e, int result) {
    failure = e;
    code = result;
    work.reset();
    context.stop();
  });
  run_worker();
  context.stop();
  for (auto& t : threads) t.join();
  if (failure) {
    report_failure("Runtime task failed", exception_text(failure));
    return kStartupFailureExitCode;
  }
  return code;
}

}  // namespace quillon::app
