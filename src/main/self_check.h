#pragma once
// The self-check mode.

#include <filesystem>
#include <memory>
#include <string>

#include "state/app_state.h"

namespace quillon::app {

// The pretty JSON report (eight keys, alphabetical, two-space indent) without
// the final line feed.
std::string self_check_report(const state::AppState& state, bool engine_installed);

// Builds the state, asks the engine whether the server is installed, prints
// the report and a line feed. Returns the exit code (0, or 101 with a message
// on standard error when the runtime cannot be built or stdout fails).
int run_self_check(const std::filesystem::path& data_dir);

}  // namespace quillon::app
