#pragma once
// The blocking pool: a few threads of their own for long blocking work (curl
// transfers, archive extraction, waits for processes), so that the runtime's
// workers, which serve the requests, never stall on it.

#include <functional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillon::core {

namespace asio = boost::asio;

// Queues `job` on the blocking pool. The pool is made at first use, lives
// as long as the process and is never joined, so a transfer still running at
// exit cannot hold the exit up. Thread-safe.
void post_blocking(std::function<void()> job);

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its
// own executor with fn's result. `fn` must be copyable and must not throw.
template <typename F, typename T = std::invoke_result_t<F>>
asio::awaitable<T> run_blocking(F fn) {
  static_assert(!std::is_void_v<T>, "return a value, for example Ok");
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [](auto handler, F fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        // std::function needs a copyable callable: the move-only handler is
        // kept behind a shared pointer.
        auto state = std::make_shared<std::pair<decltype(handler), decltype(work)>>(std::move(handler),
                                                                                   std::move(work));
        post_blocking([state, fn = std::move(fn)]() mutable {
          T result = fn();
          auto executor = state->second.get_executor();
          asio::dispatch(executor, [state, result = std::move(result)]() mutable {
            std::move(state->first)(std::move(result));
            state->second.reset();
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace quillon::core
