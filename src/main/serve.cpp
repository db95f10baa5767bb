#include "main/serve.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/json.h"
#include "platform/system.h"
#include "server/http_server.h"
#include "server/router.h"
#include "ui/window.h"

namespace quillon::app {

namespace asio = boost::asio;

namespace {

void report(const std::string& message, const std::string& description) {
  std::cerr << message << ": " << description << "\n";
}

// Writes and flushes. A process without standard output discards the text
// silently; any other failure is reported to the caller.
bool write_stdout(const std::string& text) {
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  if (ok) return true;
  if (errno == EBADF) {
    std::clearerr(stdout);
    return true;
  }
  return false;
}

// Runs the task made by `make_task` on a fresh multi-threaded runtime: one
// worker per logical processor (at least one), the calling thread being one
// of them, until the task ends; then the runtime is stopped and released.
// The error names why the runtime could not be built.
Result<int> run_on_runtime(const std::function<asio::awaitable<int>()>& make_task) {
  unsigned workers = std::max(1u, platform::logical_processor_count());
  asio::io_context context(static_cast<int>(workers));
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
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back(run_worker);
  } catch (const std::system_error& error) {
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
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      report("Serving failed", error.what());
    } catch (...) {
      report("Serving failed", "unknown failure");
    }
    return kStartupFailureExitCode;
  }
  return code;
}

asio::awaitable<int> serve_gui_task(PortSender sender, std::shared_ptr<state::AppState> state) {
  co_await serve_gui(std::move(sender), std::move(state));
  co_return 0;
}

}  // namespace

void PortSender::send(std::uint16_t port) {
  if (sent_) return;
  sent_ = true;
  try {
    promise_.set_value(port);
  } catch (const std::future_error&) {
    // Nobody waits any more: nothing to tell.
  }
}

std::optional<std::uint16_t> PortReceiver::receive() {
  try {
    return future_.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

PortHandoff make_port_handoff() {
  std::promise<std::uint16_t> promise;
  auto future = promise.get_future();
  return PortHandoff{PortSender(std::move(promise)), PortReceiver(std::move(future))};
}

std::string serve_only_line(const fs::path& data_dir, std::uint16_t port) {
  core::Json line = core::Json::object();
  line["data_dir"] = platform::path_to_text(data_dir);
  line["ok"] = true;
  line["port"] = port;
  line["url"] = "http://127.0.0.1:" + std::to_string(port) + "/";
  return core::dump_compact(line) + "\n";
}

asio::awaitable<int> serve_headless(fs::path data_dir, std::shared_ptr<state::AppState> state,
                                    std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto acceptor = server::bind_loopback(executor, port);
  if (!acceptor.has_value()) {
    report(kBindFailedMessage, acceptor.error().message);
    co_return kStartupFailureExitCode;
  }
  auto bound = server::bound_port(*acceptor);
  if (!bound.has_value()) {
    report("Failed reading the bound loopback port", bound.error().message);
    co_return kStartupFailureExitCode;
  }
  if (!write_stdout(serve_only_line(data_dir, *bound))) {
    report("Failed writing to standard output", std::generic_category().message(errno));
    co_return kStartupFailureExitCode;
  }
  // The listener is bound already: a client that connects as soon as it has
  // read the line waits in the listen queue until serving starts.
  auto handler = server::build_server_handler(std::move(state), *bound);
  co_await server::serve(std::move(acceptor).value(), std::move(handler));
  co_return 0;
}

asio::awaitable<void> serve_gui(PortSender sender, std::shared_ptr<state::AppState> state) {
  auto executor = co_await asio::this_coro::executor;
  auto acceptor = server::bind_loopback(executor, 0);
  if (!acceptor.has_value()) {
    report(kBindFailedMessage, acceptor.error().message);
    co_return;
  }
  auto bound = server::bound_port(*acceptor);
  if (!bound.has_value()) {
    report("Failed reading the bound loopback port", bound.error().message);
    co_return;
  }
  sender.send(*bound);
  // The window may already be opening; its first request waits in the
  // listen queue until serving starts.
  auto handler = server::build_server_handler(std::move(state), *bound);
  co_await server::serve(std::move(acceptor).value(), std::move(handler));
}

void run_server_thread(PortSender sender, std::shared_ptr<state::AppState> state) {
  auto result = run_on_runtime([&] { return serve_gui_task(std::move(sender), std::move(state)); });
  if (!result.has_value()) report(kRuntimeFailedMessage, result.error().message);
}

int run_serve_only(const fs::path& data_dir, std::shared_ptr<state::AppState> state,
                   std::uint16_t port) {
  auto result = run_on_runtime([&] { return serve_headless(data_dir, std::move(state), port); });
  if (!result.has_value()) {
    report(kRuntimeFailedMessage, result.error().message);
    return kStartupFailureExitCode;
  }
  return *result;
}

int run_windowed(const fs::path& data_dir, std::shared_ptr<state::AppState> state) {
  auto handoff = make_port_handoff();
  std::shared_ptr<state::AppState> server_state = state;
  try {
    std::thread(run_server_thread, std::move(handoff.sender), std::move(server_state)).detach();
  } catch (const std::system_error& error) {
    report("Failed starting the server thread", error.what());
    return kStartupFailureExitCode;
  }
  auto port = handoff.receiver.receive();
  if (!port.has_value()) {
    report(kServerFailedMessage, "the server thread ended before it had a port");
    return kStartupFailureExitCode;
  }

  // The window's close request ends the process inside run_window.
  ui::run_window(data_dir, *port, std::move(state));
}

}  // namespace quillon::app
