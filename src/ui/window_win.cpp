// Windows without the WebView2 window: the page opens in the user's default
// browser and the program serves until its console is closed or Ctrl+C,
// which end the inference server's tree as the window's close button does.

#include "ui/window.h"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/exit_code.h"

namespace quillon::ui {

namespace {

std::atomic<state::AppState*> g_state{nullptr};

BOOL WINAPI on_console_event(DWORD) {
  // Runs on a thread of the system's; the process ends when this returns
  // for a close event, so the tree is ended first.
  LoopControl control;
  if (state::AppState* state = g_state.load()) on_window_event(WindowEvent::kCloseRequested, control, *state);
  std::fflush(nullptr);
  std::_Exit(control.exit_code);
}

std::wstring widen_ascii(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

void run_window(const fs::path& data_dir, std::uint16_t port, std::shared_ptr<state::AppState> state) {
  (void)data_dir;
  g_state.store(state.get());
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  const std::string url = start_url(port);
  std::cout << "Quillon Desktop is serving " << url << " (close this window or press Ctrl+C to end it)\n";
  std::cout.flush();
  const auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", widen_ascii(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) std::cerr << "Could not open the default browser; open " << url << " in a browser\n";
  std::cerr.flush();
  // The state outlives the process: nothing below returns.
  static std::shared_ptr<state::AppState> kept = std::move(state);
  for (;;) ::Sleep(INFINITE);
}

}  // namespace quillon::ui
