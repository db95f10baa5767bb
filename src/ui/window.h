#pragma once
// The program's native window: one top-level window filled by a browser view
// that shows the page the loopback server serves. This header speaks plain
// types only; the window and browser-view libraries stay inside src/ui.
//
// The window itself lives in a module of its own (libquillon-window.so
// beside the executable), which the program loads only when the windowed
// mode starts, so that the other modes never map the toolkit's libraries.
// The module and the program meet only at the C entry below.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/version.h"

extern "C" {

// What the program hands the module. Every pointer stays valid for the
// whole call.
struct QuillonWindowSpec {
  const char* title;             // UTF-8
  std::int32_t width;            // client area at creation, logical pixels
  std::int32_t height;
  std::int32_t min_width;        // minimum client area; no maximum
  std::int32_t min_height;
  const char* url;               // the page the browser view loads
  const char* view_data_folder;  // the view's cookies, storage and cache (exists already)
  // Called on the main thread for each close request, inside the loop;
  // returns nonzero when the loop must end, with the process's exit code in
  // *exit_code.
  int (*on_close_request)(void* context, int* exit_code);
  void* context;
};

// How the module's loop ended.
enum QuillonWindowOutcome : std::int32_t {
  kQuillonWindowClosed = 0,        // the close request ended the loop; exit_code holds the code
  kQuillonWindowNoDisplay = 1,     // the toolkit could open no display
  kQuillonWindowCreateFailed = 2,  // the window could not be created; message says why
  kQuillonWindowViewFailed = 3,    // the browser view could not start; message says why
};

struct QuillonWindowResult {
  std::int32_t outcome;  // a QuillonWindowOutcome
  std::int32_t exit_code;
  char message[1024];    // NUL-terminated cause for the failures, UTF-8
};

// The module's one entry: creates the window and its browser view from
// `spec` and runs the event loop, which waits for events, until the close
// request ends it or a failure stops it; then fills `result` and returns.
// Main thread only; called at most once per process. The versioned name is
// the interface's version: a module built for another one has no such
// symbol and is refused at load.
using QuillonWindowRunFunction = void (*)(const QuillonWindowSpec* spec, QuillonWindowResult* result);
inline constexpr const char* kQuillonWindowRunSymbol = "quillon_window_run_v1";

}  // extern "C"

namespace quillon::state {
struct AppState;
}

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
// The window module's library name, without the platform's prefix and suffix.
inline constexpr const char* kWindowModuleName = "quillon-window";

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

// Creates `data_dir`/webview2 (a failure is ignored), loads the window
// module from beside the executable, and through it creates the window
// (title kWindowTitle, client area 1260 x 820, at least 920 x 620, no
// maximum) and its browser view on start_url(port), with the view's data kept
// in that folder, then runs the event loop, which waits for events. Call on
// the main thread. Never returns: the close request ends the process with
// exit code 0; a window module that is missing or cannot be loaded, or a
// window that cannot be created, ends it with core::kStartupFailureExitCode
// after "Failed creating window: <cause>" (the loader's text for the module)
// on standard error, a browser view that cannot start with "Failed
// initializing WebView2: <cause>".
[[noreturn]] void run_window(const fs::path& data_dir, std::uint16_t port,
                             std::shared_ptr<state::AppState> state);

}  // namespace quillon::ui
