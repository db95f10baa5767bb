#pragma once
// The two serving modes: serve-only (the main thread drives the runtime and
// prints one line) and windowed (a detached server thread hands its port to
// the main thread, which then owns the window).
//
// Start-up failures end with kStartupFailureExitCode after a report on
// standard error: the fixed message, ": " and the system's description.

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "main/runner.h"
#include "state/app_state.h"

namespace quillon::app {

namespace fs = std::filesystem;

inline constexpr const char* kBindFailedMessage = "Failed binding loopback HTTP port";
inline constexpr const char* kServerFailedMessage = "Server failed to start";
inline constexpr const char* kRuntimeFailedMessage = "Failed building the asynchronous runtime";

// The sending end of the one-shot port hand-off. Dropping it unsent closes
// the hand-off, which the receiver sees as "no port".
class PortSender {
 public:
  explicit PortSender(std::promise<std::uint16_t> promise) : promise_(std::move(promise)) {}
  // Sends once; later sends and a receiver that is gone are ignored.
  void send(std::uint16_t port);

 private:
  std::promise<std::uint16_t> promise_;
  bool sent_ = false;
};

class PortReceiver {
 public:
  explicit PortReceiver(std::future<std::uint16_t> future) : future_(std::move(future)) {}
  // Blocks without a time limit until the port arrives; nullopt when the
  // sending end was dropped without sending.
  std::optional<std::uint16_t> receive();

 private:
  std::future<std::uint16_t> future_;
};

struct PortHandoff {
  PortSender sender;
  PortReceiver receiver;
};
PortHandoff make_port_handoff();

// The serve-only line: compact JSON with "data_dir", "ok", "port" and "url"
// (keys alphabetical) and a line feed.
std::string serve_only_line(const fs::path& data_dir, std::uint16_t port);

// Binds 127.0.0.1:`port`, prints serve_only_line for the bound port (and
// flushes it), then builds the router and serves. Returns
// kStartupFailureExitCode after the report when binding, reading the port
// back or printing the line fails (no line printed when the bind failed);
// 0 should serving ever end, whatever it ended with.
boost::asio::awaitable<int> serve_headless(fs::path data_dir, std::shared_ptr<state::AppState> state,
                                           std::uint16_t port);

// Binds 127.0.0.1:0, sends the bound port, builds the router and serves. On a
// bind failure it writes the report and ends without sending. Should serving
// ever end, its outcome is discarded.
boost::asio::awaitable<void> serve_gui(PortSender sender, std::shared_ptr<state::AppState> state);

// The windowed mode's server thread: builds the runtime, drives serve_gui on
// it to its end, then releases the runtime. A runtime that cannot be built
// ends the thread with its report, the port unsent.
void run_server_thread(PortSender sender, std::shared_ptr<state::AppState> state);

// Serve-only mode: the runtime on the main thread (and one worker per
// logical processor in all), running serve_headless. Returns the exit code.
int run_serve_only(const fs::path& data_dir, std::shared_ptr<state::AppState> state,
                   std::uint16_t port);

// Windowed mode: starts the detached server thread and waits for its port;
// returns kStartupFailureExitCode with "Server failed to start" when none
// arrives. Otherwise it opens the window (ui::run_window) and does not
// return: the window's close request ends the process.
int run_windowed(const fs::path& data_dir, std::shared_ptr<state::AppState> state);

}  // namespace quillon::app
