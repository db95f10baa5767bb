// Builds without the window library: the windowed mode cannot start.

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "ui/window.h"

#include "core/exit_code.h"

namespace quillon::ui {

void run_window(const fs::path&, std::uint16_t, std::shared_ptr<state::AppState>) {
  std::cerr << kCreateWindowFailedMessage << ": this build has no window; start it with --serve-only\n";
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(core::kStartupFailureExitCode);
}

}  // namespace quillon::ui
