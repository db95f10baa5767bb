#include "main/serve.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/json.h"
#include "platform/system.h"
#include "main/args.h"
#include "server/http_server.h"
#include "server/local_api.h"
#include "server/router.h"
#include "ui/window.h"

namespace quillon::app {

namespace asio = boost::asio;

namespace {

// Serves until serving ends; whatever it ends with, a failure included, is
// discarded, and the caller goes on as after a normal end.
asio::awaitable<void> serve_to_end(server::tcp::acceptor acceptor, server::Handler handler) {
  try {
    co_await server::serve(std::move(acceptor), std::move(handler));
  } catch (const std::exception&) {
  }
}

// The local API's service, its listener opened at once when api.json has it
// enabled (a bind failure goes into its status; the page's listener serves on).
std::shared_ptr<server::LocalApiService> start_local_api(const asio::any_io_executor& executor,
                                                         std::shared_ptr<state::AppState> state) {
  server::LocalApiOptions options;
  options.make_key = generate_token;
  auto service = std::make_shared<server::LocalApiService>(std::move(state), executor, std::move(options));
  asio::co_spawn(executor, service->restore(), asio::detached);
  return service;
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
    report_failure(kBindFailedMessage, acceptor.error().message);
    co_return kStartupFailureExitCode;
  }
  auto bound = server::bound_port(*acceptor);
  if (!bound.has_value()) {
    report_failure("Failed reading the bound loopback port", bound.error().message);
    co_return kStartupFailureExitCode;
  }
  if (auto written = write_stdout(serve_only_line(data_dir, *bound)); !written.has_value()) {
    report_failure("Failed writing to standard output", written.error().message);
    co_return kStartupFailureExitCode;
  }
  // The listener is bound already: a client that connects as soon as it has
  // read the line waits in the listen queue until serving starts.
  auto local_api = start_local_api(executor, state);
  auto handler = server::build_server_handler(std::move(state), *bound, std::move(local_api));
  co_await serve_to_end(std::move(acceptor).value(), std::move(handler));
  co_return 0;
}

asio::awaitable<void> serve_gui(PortSender sender, std::shared_ptr<state::AppState> state) {
  auto executor = co_await asio::this_coro::executor;
  auto acceptor = server::bind_loopback(executor, 0);
  if (!acceptor.has_value()) {
    report_failure(kBindFailedMessage, acceptor.error().message);
    co_return;
  }
  auto bound = server::bound_port(*acceptor);
  if (!bound.has_value()) {
    report_failure("Failed reading the bound loopback port", bound.error().message);
    co_return;
  }
  sender.send(*bound);
  // The window may already be opening; its first request waits in the
  // listen queue until serving starts.
  auto local_api = start_local_api(executor, state);
  auto handler = server::build_server_handler(std::move(state), *bound, std::move(local_api));
  co_await serve_to_end(std::move(acceptor).value(), std::move(handler));
}

void run_server_thread(PortSender sender, std::shared_ptr<state::AppState> state) {
  auto result = run_on_runtime([&] { return serve_gui_task(std::move(sender), std::move(state)); });
  if (!result.has_value()) report_failure(kRuntimeFailedMessage, result.error().message);
}

int run_serve_only(const fs::path& data_dir, std::shared_ptr<state::AppState> state,
                   std::uint16_t port) {
  auto result = run_on_runtime([&] { return serve_headless(data_dir, std::move(state), port); });
  if (!result.has_value()) {
    report_failure(kRuntimeFailedMessage, result.error().message);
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
    report_failure("Failed starting the server thread", error.what());
    return kStartupFailureExitCode;
  }
  auto port = handoff.receiver.receive();
  if (!port.has_value()) {
    report_failure(kServerFailedMessage, "the server thread ended before it had a port");
    return kStartupFailureExitCode;
  }

  // The window's close request ends the process inside run_window.
  ui::run_window(data_dir, *port, std::move(state));
}

}  // namespace quillon::app
