#pragma once
// The local OpenAI-compatible API: a second listener on 127.0.0.1 at a fixed
// port, off by default, that other programs use with a key. Its settings
// live in api.json of the data folder; the service starts and stops the
// listener at run time and relays the requests to the running inference
// server (local_api_routes.cpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async.h"
#include "core/result.h"
#include "server/http_server.h"
#include "server/http_types.h"
#include "state/app_state.h"

namespace quillon::server {

namespace fs = std::filesystem;

// Not a port of the well-known local model servers (1234, 1337, 4891, 8080,
// 11434).
inline constexpr std::uint16_t kDefaultLocalApiPort = 39281;
inline constexpr std::size_t kLocalApiKeyLength = 32;
// Request bodies of the local API: larger ones are answered 413.
inline constexpr std::size_t kLocalApiMaxBodyBytes = 8 * 1024 * 1024;

// api.json: {"enabled", "port", "key", "allowed_origins"}.
struct LocalApiSettings {
  bool enabled = false;
  std::uint16_t port = kDefaultLocalApiPort;
  std::string key;  // empty until the service is first turned on
  // Origins ("http://localhost:3000") whose pages may call the API; none by default.
  std::vector<std::string> allowed_origins;

  bool operator==(const LocalApiSettings&) const = default;
};

fs::path local_api_settings_path(const fs::path& data_dir);

// api.json read whole by the file rule, or the defaults when it is missing or
// does not read (a port of 0 counts as unreadable). Never fails.
LocalApiSettings load_local_api_settings(const fs::path& data_dir);

// The pretty written form.
std::string local_api_settings_json(const LocalApiSettings& settings);

// Replaces api.json through a temporary file and a rename, owner-only (0600).
Status save_local_api_settings(const fs::path& data_dir, const LocalApiSettings& settings);

// What the page shows: "local_api" of the state document.
struct LocalApiStatus {
  bool enabled = false;
  std::uint16_t port = kDefaultLocalApiPort;
  bool listening = false;
  std::optional<std::string> error;  // the bind error, or a failed save
  std::string key;
};

// The compact JSON object, keys in alphabetical order.
std::string local_api_status_json(const LocalApiStatus& status);

struct LocalApiOptions {
  // Draws a new key (32 characters A-Z, a-z, 0-9, like the page's token).
  std::function<std::string()> make_key;
  // The listener's deadlines and cap.
  ServeOptions serve;
  // How long a load asked for by a request waits for a running generation.
  std::chrono::milliseconds generation_wait{30'000};
};

class LocalApiService : public std::enable_shared_from_this<LocalApiService> {
 public:
  // Reads api.json; the listener stays closed until restore() or configure().
  // `executor` is the runtime's, on which the listener and its connections run.
  LocalApiService(std::shared_ptr<state::AppState> state, asio::any_io_executor executor,
                  LocalApiOptions options);
  ~LocalApiService();

  // At start: opens the listener when api.json has it enabled (a bind error
  // goes into the status).
  asio::awaitable<LocalApiStatus> restore();

  // Turns the service on or off and sets its port (nullopt keeps the port).
  // Turning it on makes the key when there is none. A port that cannot be
  // bound leaves everything as it was (the old listener included) and puts
  // the system's text into the status's error. Calls are serialized.
  asio::awaitable<LocalApiStatus> configure(bool enabled, std::optional<std::uint16_t> port);

  // Makes and saves a new key, which holds at once for every request.
  asio::awaitable<LocalApiStatus> new_key();

  LocalApiStatus status() const;

  // For the request guards: the key in force and the origins allowed.
  std::string key() const;
  std::vector<std::string> allowed_origins() const;
  // The port the listener is bound to (0 while closed).
  std::uint16_t bound_port() const;

  const std::shared_ptr<state::AppState>& state() const { return state_; }
  const LocalApiOptions& options() const { return options_; }

 private:
  asio::awaitable<LocalApiStatus> apply(LocalApiSettings wanted);
  void stop_listener();
  // Binds `port` and serves it in place of the listener open now; false (the
  // old listener left alone, the bind error kept) when the port cannot be bound.
  bool open_listener(std::uint16_t port);
  void save_locked(const LocalApiSettings& settings);

  std::shared_ptr<state::AppState> state_;
  asio::any_io_executor executor_;
  LocalApiOptions options_;
  core::AsyncMutex changes_;  // one configure or new_key at a time

  mutable std::mutex mutex_;  // guards what follows
  LocalApiSettings settings_;
  std::uint16_t bound_port_ = 0;
  std::optional<std::string> error_;
  std::shared_ptr<ServeControl> control_;
};

// The request handler of the local API's listener bound to `port`: the Host
// check, the cross-origin rule, the key guard and the /v1 routes.
Handler build_local_api_handler(std::shared_ptr<LocalApiService> service, std::uint16_t port);

class Router;

// The page's routes of the service, added to the API router (under "/api"):
// POST /local-api {"enabled": bool, "port": n} answers 200 with the new
// status (400 for a port outside 1 to 65535), POST /local-api/new-key makes a
// new key. Without a service both answer 400.
void add_local_api_page_routes(Router& api, std::shared_ptr<LocalApiService> service);

// An OpenAI-style error reply:
// {"error":{"code":code,"message":message,"param":null,"type":type}}.
Response openai_error(unsigned status, std::string_view message, std::string_view type,
                      std::optional<std::string_view> code = std::nullopt);

}  // namespace quillon::server
