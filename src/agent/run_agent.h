#pragma once
// The agent's run: one background task that works through one goal step by
// step with the loaded model and the workspace tools.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/agent_state.h"
#include "config/config.h"
#include "engine/engine_manager.h"

namespace quillon::agent {

// The run's fixed system prompt (14 lines, no final line feed), which names
// the system the program runs on (platform::platform_texts). Thread-safe.
std::string_view agent_system_prompt();

// The run's step budget from the requested steps: 0 reads as 1, above 24 as 24.
std::uint32_t clamp_max_steps(std::uint32_t requested);

// x * 10 rounded with halves away from zero, divided by 10.
double round_tenth(double value);

struct AgentRun {
  std::string goal;                // trimmed
  std::uint32_t requested_steps;   // not yet clamped
  config::InferenceConfig settings;
  fs::path runs_dir;
  fs::path workspace_root;
  StopWatch::Receiver stop;
  std::shared_ptr<core::AsyncLocked<AgentState>> state;
  std::shared_ptr<engine::EngineManager> engine;
};

// The run's task body. Writes everything it produces into `run.state` and
// latest_run.json (saved after every recorded step and at every end); always
// ends with `running` false. Cannot fail.
boost::asio::awaitable<void> run_agent(AgentRun run);

}  // namespace quillon::agent
