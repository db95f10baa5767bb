// The program's side of the window: loads the window module from beside the
// executable and runs its loop. Nothing here links the toolkit.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>

#include "ui/window.h"

#include "core/exit_code.h"
#include "platform/shared_library.h"
#include "platform/system.h"
#include "state/app_state.h"

namespace quillon::ui {

namespace {

// The process ends without running static destructors: the detached server
// thread and its workers are still running and must not see their globals
// torn down under them.
[[noreturn]] void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

[[noreturn]] void fail(const char* message, const std::string& cause) {
  std::cerr << message << ": " << cause << "\n";
  end_process(core::kStartupFailureExitCode);
}

std::string env_text(const char* name) { return platform::env(name).value_or(""); }

// Why the toolkit could not open a display, as far as the environment tells.
std::string display_problem() {
  std::string x11 = env_text("DISPLAY");
  std::string wayland = env_text("WAYLAND_DISPLAY");
  if (x11.empty() && wayland.empty()) return "no display available (DISPLAY and WAYLAND_DISPLAY are not set)";
  std::string names;
  if (!wayland.empty()) names = "Wayland display '" + wayland + "'";
  if (!x11.empty()) names += (names.empty() ? "" : " or ") + std::string("X display '") + x11 + "'";
  return "cannot open " + names;
}

// The module beside the executable, never one found along the library
// search path; the error is the loader's text.
Result<QuillonWindowRunFunction> load_window_module() {
  auto self = platform::executable_path();
  if (!self.has_value()) return std::move(self).error();
  auto library = platform::SharedLibrary::open(self->parent_path() /
                                               platform::shared_library_file_name(kWindowModuleName));
  if (!library.has_value()) return std::move(library).error();
  auto entry = library->symbol(kQuillonWindowRunSymbol);
  if (!entry.has_value()) return std::move(entry).error();
  // Kept open until the process ends: the loop runs inside it.
  static platform::SharedLibrary kept = std::move(library).value();
  return reinterpret_cast<QuillonWindowRunFunction>(*entry);
}

struct CloseHandler {
  std::shared_ptr<state::AppState> state;
  LoopControl control;
};

int on_close_request(void* context, int* exit_code) {
  auto* handler = static_cast<CloseHandler*>(context);
  on_window_event(WindowEvent::kCloseRequested, handler->control, *handler->state);
  *exit_code = handler->control.exit_code;
  return handler->control.exit_requested ? 1 : 0;
}

}  // namespace

void run_window(const fs::path& data_dir, std::uint16_t port, std::shared_ptr<state::AppState> state) {
  const std::string url = start_url(port);
  const fs::path view_folder = data_dir / kViewDataFolder;
  std::error_code ignored;
  fs::create_directories(view_folder, ignored);

  auto run = load_window_module();
  if (!run.has_value()) fail(kCreateWindowFailedMessage, run.error().message);

  // Lives until the process ends.
  static CloseHandler handler;
  handler.state = std::move(state);
  const std::string folder = view_folder.string();
  QuillonWindowSpec spec{};
  spec.title = kWindowTitle;
  spec.width = kInitialWidth;
  spec.height = kInitialHeight;
  spec.min_width = kMinimumWidth;
  spec.min_height = kMinimumHeight;
  spec.url = url.c_str();
  spec.view_data_folder = folder.c_str();
  spec.on_close_request = &on_close_request;
  spec.context = &handler;

  QuillonWindowResult result{};
  (*run)(&spec, &result);
  result.message[sizeof result.message - 1] = '\0';
  switch (result.outcome) {
    case kQuillonWindowClosed:
      end_process(result.exit_code);
    case kQuillonWindowNoDisplay:
      fail(kCreateWindowFailedMessage, display_problem());
    case kQuillonWindowViewFailed:
      fail(kInitViewFailedMessage, result.message);
    case kQuillonWindowCreateFailed:
    default:
      fail(kCreateWindowFailedMessage, result.message);
  }
}

}  // namespace quillon::ui
