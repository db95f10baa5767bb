#pragma once
// The state document that the page polls (GET /api/state): everything the
// page draws, built afresh for every request from copies and from the disk.
// Nothing here writes a shared record or a file, and nothing fails: every
// disk failure becomes a quiet value.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/agent_state.h"
#include "catalog/catalog.h"
#include "core/version.h"
#include "downloader/downloader.h"
#include "engine/engine.h"
#include "server/local_api.h"
#include "state/app_state.h"
#include "config/config.h"
#include "workers/workers.h"

namespace quillon::server {


// One catalog row as the page sees it: the row unchanged, then its two marks.
struct ModelView {
  catalog::CatalogModel model;
  bool downloaded = false;   // the row's files are complete enough to load
  bool recommended = false;  // the row is the recommended one
};

// A GGUF file of the models folder that belongs to no catalog row.
struct CustomModel {
  std::string filename;         // as on disk, letter case kept
  std::uint64_t size_bytes = 0;  // 0 when its attributes cannot be read

  bool operator==(const CustomModel&) const = default;
};

// The document's fields, in the order in which they are written.
struct StateSnapshot {
  std::string app_version = kVersion;
  double total_ram_gb = 0.0;
  std::string recommended_model_id;
  config::InferenceConfig config;
  engine::EngineStatus engine;
  downloader::DownloadStatus download;
  std::vector<ModelView> models;
  std::vector<CustomModel> custom_models;
  agent::AgentState agent;
  std::string models_dir;
  std::string data_dir;
  workers::WorkersStatus workers;
  LocalApiStatus local_api;
};

// The GGUF files directly inside `models_dir` (no sub-folders) that no row of
// `catalog` names as its file or auxiliary file (ASCII letter case ignored):
// regular files (links followed) with a valid UTF-8 name ending in ".gguf" in
// any letter case that pass is_valid_gguf with 1024 bytes. Sorted by name,
// byte order. An unlistable folder gives an empty list.
std::vector<CustomModel> scan_custom_models(const std::filesystem::path& models_dir,
                                            const std::vector<catalog::CatalogModel>& catalog);

// One view per row, in order: "downloaded" when the file passes is_valid_gguf
// with the row's presence threshold and, for a row with an auxiliary file,
// that file passes with its own threshold too (looked at only when the main
// file passed); "recommended" when the id equals `recommended_id` exactly.
std::vector<ModelView> build_model_views(const std::filesystem::path& models_dir,
                                         const std::vector<catalog::CatalogModel>& catalog,
                                         std::string_view recommended_id);

// Takes the copies one lock at a time (settings, engine status, download
// status, agent state), then lists the workspace afresh into the agent copy
// and scans the models folder, with no lock held.
boost::asio::awaitable<StateSnapshot> collect_state(state::AppState& state);

// The compact JSON text: records in their declared field order, 32-bit floats
// in their own shortest form, other floats null when not finite, absent
// optional values null.
std::string state_snapshot_json(const StateSnapshot& snapshot);

}  // namespace quillon::server
