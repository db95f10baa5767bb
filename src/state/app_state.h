#pragma once
// The one shared application state of the process.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_state.h"
#include "chats/chat_store.h"
#include "core/async.h"
#include "downloader/downloader.h"
#include "engine/engine_manager.h"
#include "config/config.h"
#include "workers/workers.h"

namespace quillon::state {

namespace fs = std::filesystem;

// What the program may set when the state is built; the defaults are the
// product's values, tests shorten them.
struct AppOptions {
  engine::EngineTimings engine_timings;
  // A silent chat stream gets a keep-alive comment this often.
  std::chrono::milliseconds chat_keep_alive{15'000};
  workers::WorkerTimings worker_timings;
};

// The environment's say in the options, read once at start:
// QUILLON_CHAT_KEEPALIVE_MS, a positive whole number of milliseconds,
// replaces the chat keep-alive interval; any other value is ignored.
AppOptions app_options_from_environment();

// The keep-alive interval a QUILLON_CHAT_KEEPALIVE_MS value gives; nullopt
// for anything but a positive whole number.
std::optional<std::chrono::milliseconds> parse_keep_alive_ms(std::string_view text);

struct AppState {
  std::string token;
  fs::path data_dir;
  std::string recommended_model_id;
  double total_ram_gb = 0.0;  // rounded to one decimal
  core::AsyncLocked<config::InferenceConfig> config;
  std::shared_ptr<engine::EngineManager> engine;
  std::shared_ptr<downloader::Downloader> downloader;
  std::shared_ptr<agent::AgentManager> agent;
  std::chrono::milliseconds chat_keep_alive{15'000};
  // The RPC workers (workers.json) and the sharing of this machine.
  std::shared_ptr<workers::Workers> workers;
  // The saved conversations, chats/ in the data folder (made at the first save).
  std::shared_ptr<chats::ChatStore> chats;
};

// Builds the state in the documented order: creates the data folder, reads
// the memory size and picks the recommendation, loads config.json, builds the
// clients and the three records, creates models, workspace and runs, lists the
// workspace and reloads the last agent run, reads workers.json. Never fails;
// writes no file. Call
// once, on the main thread, before any runtime exists.
std::shared_ptr<AppState> build_app_state(fs::path data_dir, std::string token,
                                          AppOptions options = {});

// round(gib * 10) / 10, halves away from zero.
double round_one_decimal(double value);

}  // namespace quillon::state
