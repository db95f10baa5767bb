#include "ui/window.h"

#include "engine/engine.h"
#include "state/app_state.h"
#include "workers/workers.h"

namespace quillon::ui {

std::string start_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

void on_window_event(WindowEvent event, LoopControl& control, state::AppState& state) {
  if (event != WindowEvent::kCloseRequested || control.exit_requested) return;
  // Blocks the loop until the tree is gone, so a second close request cannot
  // interleave. A failed kill is not reported: the window closes anyway.
  if (state.engine) engine::kill_server_tree(*state.engine->tracked_pid);
  if (state.workers) workers::kill_share_tree(*state.workers);
  control.exit_requested = true;
  control.exit_code = 0;
}

}  // namespace quillon::ui
