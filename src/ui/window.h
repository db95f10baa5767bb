#pragma once
// The program's native window: one top-level window filled by a browser view
// that shows the page the loopback server serves. This header speaks plain
// types only; the window and browser-view libraries stay inside src/ui.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/version.h"
#include "state/app_state.h"

namespace quillon::ui {

namespace fs = std::filesystem;

inline constexpr const char* kWindowTitle = "Quillon Desktop \u00b7 v" QUILLON_VERSION;
// Client-area sizes in logical pixels.
inline constexpr int kInitialWidth = 1260;
inline constexpr int kInitialHeight = 820;
inline constexpr int kMinimumWidth = 920;
inline constexpr int kMinimumHeight = 620;
// The browser view's own data (cookies, storage, cache), inside the data folder.
inline constexpr const char* kViewDataFolder = "webview2";

inline constexpr const char* kCreateWindowFailedMessage = "Failed creating window";
inline constexpr const char* kInitViewFailedMessage = "Failed initializing WebView2";

// "http://127.0.0.1:<port>/"
std::string start_url(std::uint16_t port);

// The events the loop hands to on_window_event.
enum class WindowEvent {
  kCloseRequested,  // close button, window menu, Alt+F4, taskbar
  kOther,
};

// What the loop does after an event: wait for the next one, or end the
// process with `exit_code`. Once the end is requested it stands.
struct LoopControl {
  bool exit_requested = false;
  int exit_code = 0;
};

// The loop's handler. A close request ends the tracked inference server's
// process tree (blocking until it is gone) and then requests the end with
// exit code 0; every other event changes nothing. Main thread only; takes
// only the tracked-pid lock.
void on_window_event(WindowEvent event, LoopControl& control, state::AppState& state);

// Creates `data_dir`/webview2 (a failure is ignored), the window (title
// kWindowTitle, client area 1260 x 820, at least 920 x 620, no maximum) and
// its browser view on start_url(port), with the view's data kept in that
// folder, then runs the event loop, which waits for events. Call on the main
// thread. Never returns: the close request ends the process with exit code 0;
// a window that cannot be created ends it with core::kStartupFailureExitCode after
// "Failed creating window: <cause>" on standard error, a browser view that
// cannot start with "Failed initializing WebView2: <cause>".
[[noreturn]] void run_window(const fs::path& data_dir, std::uint16_t port,
                             std::shared_ptr<state::AppState> state);

}  // namespace quillon::ui
