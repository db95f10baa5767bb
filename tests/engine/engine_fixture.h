#pragma once
// A temporary data folder with the fake inference server installed as
// engine/llama-server (llama-server.exe on Windows), an engine record over it, and an io_context run by
// several threads (as in the product). Teardown stops the engine and checks
// that no process the fake started is left running.

#include <gtest/gtest.h>

#include "support/test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "engine/engine.h"
#include "platform/system.h"

namespace quillon::engine::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Numbered lines "<prefix> 1" .. "<prefix> n".
inline std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(prefix + " " + std::to_string(i));
  return out;
}

inline std::string join(const std::vector<std::string>& lines, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

using test_support::process_alive;

using test_support::wait_until;

class EngineFixture : public ::testing::Test {
 protected:
  static constexpr int kThreads = 4;

  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = platform::temp_dir() /
           ("quillon-engine-test-" + std::to_string(quillon::platform::current_process_id()) + "-" +
            std::to_string(counter++) + "-" + std::to_string(platform::secure_random_u32()));
    fs::create_directories(dir_ / "engine");
    model_ = dir_ / "models" / "tiny.gguf";
    write_text(model_, "GGUF fake model");
    use_timings(EngineTimings{20s, 50ms});
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (engine_) run(engine_stop(*engine_));
    for (long pid : fake_pids()) {
      EXPECT_TRUE(wait_until([pid] { return !process_alive(pid); }, 10s))
          << "a process of the fake is still running: " << pid;
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    engine_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A fresh engine record with these timings (call before anything runs).
  void use_timings(EngineTimings timings) {
    engine_ = std::make_shared<EngineManager>(dir_, net::build_loopback_client(), nullptr, timings);
  }

  fs::path engine_dir() const { return dir_ / "engine"; }

  // A link to the fake where the system makes links, else a copy of it (Wine
  // makes none); the fake reads its behaviour from its working folder.
  void install_fake() {
    std::error_code ec;
    fs::create_symlink(QUILLON_FAKE_LLAMA_SERVER, server_exe_path(dir_), ec);
    if (ec) fs::copy_file(QUILLON_FAKE_LLAMA_SERVER, server_exe_path(dir_));
  }

  // How the exit text names a process ended by the engine's stop.
  static std::string killed_text() { return test_support::killed_exit_text(QUILLON_FAKE_LLAMA_SERVER, {"--sleep-child"}); }

  // Writes the fake's behaviour file (see tests/fakes/fake_llama_server.cpp).
  void configure_fake(const std::string& json) { write_text(engine_dir() / "fake_llama.json", json); }

  // The argument lists of every start of the fake, in order, as JSON text
  // lines ({"args":[...],"pid":N}).
  std::vector<std::string> fake_start_records() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(engine_dir() / "fake_starts.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

  static long pid_of_record(const std::string& record) {
    auto at = record.rfind("\"pid\":");
    return at == std::string::npos ? 0 : std::stol(record.substr(at + 6));
  }

  std::vector<long> child_pids() const {
    std::vector<long> out;
    std::istringstream in(read_text(engine_dir() / "fake_children.txt"));
    for (long pid; in >> pid;) out.push_back(pid);
    return out;
  }

  // Every process the fake ran as or started.
  std::vector<long> fake_pids() const {
    std::vector<long> out = child_pids();
    for (const auto& record : fake_start_records()) out.push_back(pid_of_record(record));
    return out;
  }

  LoadRequest load_request(std::int32_t gpu_layers = 99, std::string label = "Foo") const {
    LoadRequest request;
    request.model_id = "tiny";
    request.label = std::move(label);
    request.model_path = model_;
    request.settings.gpu_layers = gpu_layers;
    return request;
  }

  std::string log_tail(std::size_t n) const { return tail_log(server_log_path(dir_), n); }

  // Runs a coroutine on the pool and waits for its result (60 s at most).
  template <typename T>
  T run(asio::awaitable<T> work, std::chrono::seconds limit = 60s) {
    auto future = asio::co_spawn(io_, wrap(std::move(work)), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("the operation did not finish in time");
    }
    return std::move(*future.get());
  }
  void run(asio::awaitable<void> work, std::chrono::seconds limit = 60s) {
    auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("the operation did not finish in time");
    }
    future.get();
  }

  // Starts a coroutine on the pool; its result arrives in the future.
  template <typename T>
  std::future<std::optional<T>> start(asio::awaitable<T> work) {
    return asio::co_spawn(io_, wrap(std::move(work)), asio::use_future);
  }

  template <typename T>
  static T await_future(std::future<std::optional<T>>& future, std::chrono::seconds limit = 60s) {
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("the operation did not finish in time");
    }
    return std::move(*future.get());
  }

  EngineStatus status() { return run(engine_status(*engine_)); }

  asio::io_context io_{kThreads};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  fs::path dir_;
  fs::path model_;
  std::shared_ptr<EngineManager> engine_;

 private:
  // Status has no default value, which use_future needs; optional has one.
  template <typename T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> work) {
    co_return co_await std::move(work);
  }
};

}  // namespace quillon::engine::testing
