#pragma once
// The agent's records and its shared handle.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"

namespace quillon::agent {

namespace fs = std::filesystem;

struct PlanStepState {
  std::string title;
  std::string status;  // "pending", "in_progress" or "done"
};

struct AgentLogEntry {
  std::uint32_t step = 0;
  std::string tool_name;
  std::string args_preview;
  std::string result_preview;
  bool ok = false;
  std::optional<double> tps;
};

struct AgentState {
  bool running = false;
  std::string goal;
  std::string workspace_dir;
  std::string status = "Idle";
  std::uint32_t current_step = 0;
  std::uint32_t max_steps = 12;
  std::vector<PlanStepState> plan;
  std::vector<std::string> files;
  std::vector<AgentLogEntry> logs;
  std::optional<std::string> summary;
  std::optional<std::string> error;
};

// The default record for a workspace folder and its listing.
AgentState default_agent_state(const fs::path& workspace_dir, std::vector<std::string> files);

// Every file under `root`, recursively, as relative paths with "/"
// separators, sorted by bytes. Never fails: unreadable parts are skipped, an
// unreadable root gives an empty list.
std::vector<std::string> list_workspace_files(const fs::path& root);

struct AgentManager {
  AgentManager(AgentState initial, fs::path runs_dir)
      : state(std::make_shared<core::AsyncLocked<AgentState>>(std::move(initial))),
        runs_dir(std::move(runs_dir)) {}

  std::shared_ptr<core::AsyncLocked<AgentState>> state;
  fs::path runs_dir;
  // The stop signal: true asks the running agent to stop at its next check.
  std::atomic<bool> stop{false};
};

}  // namespace quillon::agent
