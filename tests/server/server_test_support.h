#pragma once
// Helpers for the server tests: running a coroutine to its end, a state with
// a known token, and requests built in memory.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/http_types.h"
#include "state/app_state.h"

namespace quillon::server::testing {

inline constexpr const char* kToken = "Tok3nTok3nTok3nTok3nTok3nTok3n12";
inline constexpr std::uint16_t kPort = 48123;

template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs `task` on a private io_context until it ends; rethrows its exception.
template <typename T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, store_result(std::move(task), &out), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// The shared records point into a data folder that does not exist: every
// handler finds nothing loaded, nothing downloaded and an empty workspace.
inline std::shared_ptr<state::AppState> test_state() {
  auto s = std::make_shared<state::AppState>();
  s->token = kToken;
  s->data_dir = "/nonexistent/quillon-test";
  s->engine = std::make_shared<engine::EngineManager>(s->data_dir, net::build_loopback_client(), nullptr);
  s->downloader = std::make_shared<downloader::Downloader>(s->data_dir / "models", nullptr);
  s->agent = std::make_shared<agent::AgentManager>(
      agent::default_agent_state(s->data_dir / "workspace", {}), s->data_dir / "runs");
  s->workers = std::make_shared<workers::Workers>(s->data_dir, std::vector<std::string>{});
  s->chats = std::make_shared<chats::ChatStore>(s->data_dir / "chats");
  return s;
}

inline Header token_header(std::string value = kToken) { return {"X-Quillon-Token", std::move(value)}; }
inline Header json_type() { return {"Content-Type", "application/json"}; }

// A body source that remembers whether anyone read it.
class TrackingBody final : public BodySource {
 public:
  explicit TrackingBody(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<Result<std::string, BodyError>> read_all(std::size_t limit) override {
    read_ = true;
    if (bytes_.size() > limit) co_return BodyError{BodyError::Kind::kTooLarge, {}};
    co_return bytes_;
  }
  bool read() const { return read_; }

 private:
  std::string bytes_;
  bool read_ = false;
};

// A body whose reading fails like a broken connection.
class BrokenBody final : public BodySource {
 public:
  asio::awaitable<Result<std::string, BodyError>> read_all(std::size_t) override {
    co_return BodyError{BodyError::Kind::kBroken, "Connection reset by peer"};
  }
};

}  // namespace quillon::server::testing
