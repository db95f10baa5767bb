#pragma once
// The one shared application state of the process.

#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent_state.h"
#include "core/async.h"
#include "downloader/downloader.h"
#include "engine/engine_manager.h"
#include "config/config.h"

namespace quillon::state {

namespace fs = std::filesystem;

struct AppState {
  std::string token;
  fs::path data_dir;
  std::string recommended_model_id;
  double total_ram_gb = 0.0;  // rounded to one decimal
  core::AsyncLocked<config::InferenceConfig> config;
  std::shared_ptr<engine::EngineManager> engine;
  std::shared_ptr<downloader::Downloader> downloader;
  std::shared_ptr<agent::AgentManager> agent;
};

// Builds the state in the documented order: creates the data folder, reads
// the memory size and picks the recommendation, loads config.json, builds the
// clients and the three records, creates models, workspace and runs, lists the
// workspace and reloads the last agent run. Never fails; writes no file. Call
// once, on the main thread, before any runtime exists.
std::shared_ptr<AppState> build_app_state(fs::path data_dir, std::string token);

// round(gib * 10) / 10, halves away from zero.
double round_one_decimal(double value);

}  // namespace quillon::state
