/*
 * Lets plain test bodies drive the coroutine functions of Workers and wait for their results.
 * SetUp starts threads on one io_context, make() builds the Workers object, and run() spawns a
 * coroutine on those threads while the test thread blocks on a future. The fake program's start
 * records supply the process ids that TearDown waits for. A test must call make() before share()
 * or share_on(), which dereference workers_.
 */
#pragma once
// A temporary data folder with a Workers record over it, an io_context run by
// several threads, and the fake inference server as rpc-server. Teardown
// stops sharing and checks that no rpc-server is left running.

#include <gtest/gtest.h>

#include "support/test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_install.h"
#include "workers/reachability.h"
#include "workers/workers.h"

namespace quillon::workers::testing {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using test_support::process_alive;
using test_support::read_file;
using test_support::wait_until;
using test_support::write_file;

// A listening loopback socket on a port of the system's choice.
struct Listener {
  boost::asio::io_context io;
  // Port 0 asks the system for a free port. The acceptor is built from io, so io has to be
  // declared first. Nothing calls accept; the system completes connections from the listen
  // backlog.
  ip::tcp::acceptor acceptor{io, ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// A loopback port that nothing listens on (bound, read back, closed).
inline std::uint16_t closed_port() {
  // The port is free only from the moment probe is destroyed, and another process could still take
  // it before the test uses it.
  Listener probe;
  return probe.port();
}

class WorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "engine");
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // Stopping is itself a coroutine, so it has to run while the io_context threads are still
    // alive.
    if (workers_) run(stop_share(*workers_));
    for (long pid : rpc_pids()) {
      EXPECT_TRUE(wait_until([pid] { return !process_alive(pid); }, 5s)) << "rpc-server still runs: " << pid;
    }
    work_.reset();
    io_.stop();
    // Destroying a thread that was not joined would terminate the test program.
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<Workers> make(std::vector<std::string> entries = {}) {
    WorkerTimings timings;
    timings.check_interval = 100ms;
    timings.share_ready_deadline = 10s;
    timings.share_poll = 20ms;
    workers_ = std::make_shared<Workers>(dir_.path(), std::move(entries), timings);
    return workers_;
  }

  // A link to the fake, or a copy where links cannot be made.
  void install_fake_rpc_server() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which leaves room for the copy.
    fs::create_symlink(QUILLON_FAKE_LLAMA_SERVER, engine::rpc_server_exe_path(dir_.path()), ec);
    if (ec) fs::copy_file(QUILLON_FAKE_LLAMA_SERVER, engine::rpc_server_exe_path(dir_.path()));
  }

  std::vector<nlohmann::json> rpc_starts() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(dir_.path() / "engine" / "fake_rpc_starts.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  std::vector<long> rpc_pids() const {
    std::vector<long> out;
    for (const auto& start : rpc_starts()) out.push_back(start["pid"].get<long>());
    return out;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(io_, wrap(std::move(work)), boost::asio::use_future);
    // A coroutine that hangs becomes a test failure after 60 seconds. Calling this from an io_
    // thread would block one of the threads that has to do the work.
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("did not finish in time");
    return std::move(*future.get());
  }
  void run(boost::asio::awaitable<void> work) {
    auto future = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("did not finish in time");
    future.get();
  }

  ShareStatus share() { return run(share_status(*workers_)); }
  // The port is 32 bits wide so that a value such as 70000 reaches the check intact; in 16 bits it
  // would wrap to 4464.
  Status share_on(std::string host, std::uint32_t port, bool confirmed = false) {
    ShareRequest request;
    request.enabled = true;
    request.host = std::move(host);
    request.port = port;
    request.confirmed = confirmed;
    return run(set_share(*workers_, request));
  }

  // Members are destroyed in reverse order, so workers_ goes before io_, and dir_ goes last.
  test_support::TempDir dir_{"quillon-workers-test-"};
  boost::asio::io_context io_{4};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<Workers> workers_;

 private:
  // Status has no default value, which use_future needs; optional has one.
  template <typename T>
  static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> work) {
    // The awaitable is taken by value, so the coroutine frame owns it until it finishes.
    co_return co_await std::move(work);
  }
};

}  // namespace quillon::workers::testing
