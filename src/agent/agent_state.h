#pragma once
// The agent's records and its shared handle.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.h"
#include "core/result.h"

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

// The most files a listing holds; a larger workspace lists the first ones
// the walk meets.
inline constexpr std::size_t kMaxListedFiles = 20000;

// Every file under `root`, recursively, as relative paths with "/"
// separators, sorted by bytes, at most kMaxListedFiles. Links are followed
// only where they lead to a place inside the root, and each folder is
// entered once. Never fails: unreadable parts are skipped, an unreadable
// root gives an empty list.
std::vector<std::string> list_workspace_files(const fs::path& root);

// The record's JSON forms: the pretty one of latest_run.json (fields in
// declared order, absent optionals and non-finite figures as null).
std::string agent_state_to_pretty_json(const AgentState& state);
// The strict reading of that file: one value and nothing but white space
// around it, unknown keys ignored, every non-optional field required.
Result<AgentState> parse_agent_state(std::string_view text);

// The record of runs/latest_run.json over `fallback`: the file's record, with
// `running` false and a status that begins with "Step" or is "Running" read
// as "Interrupted (ready)"; `fallback` when the file is missing, unreadable,
// not UTF-8 or does not parse. Never fails, never writes.
AgentState load_latest_run(const fs::path& data_dir, AgentState fallback);

// Writes `state` to runs_dir/latest_run.json through latest_run.json.tmp and
// a rename. Failures are silent: a failed write leaves the old file, a failed
// rename leaves the temporary file beside it. Callers hold the state's lock.
void save_latest_run(const fs::path& runs_dir, const AgentState& state);

// A one-value watch of a boolean with one sender: receivers see the current
// value whenever they look, and the sender can tell whether any receiver
// exists. Thread-safe.
class StopWatch {
  struct Shared {
    std::mutex mutex;
    bool value = false;
    std::size_t receivers = 0;
  };

 public:
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      std::lock_guard g(shared_->mutex);
      ++shared_->receivers;
    }
    Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard g(shared_->mutex);
      --shared_->receivers;
    }
    // The current value.
    bool stopped() const {
      std::lock_guard g(shared_->mutex);
      return shared_->value;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  // Sets the value, listened to or not.
  void set(bool value) {
    std::lock_guard g(shared_->mutex);
    shared_->value = value;
  }
  // Sets the value only while a receiver exists; true when it did.
  bool set_if_listening(bool value) {
    std::lock_guard g(shared_->mutex);
    if (shared_->receivers == 0) return false;
    shared_->value = value;
    return true;
  }
  Receiver subscribe() { return Receiver(shared_); }
  bool load() const {
    std::lock_guard g(shared_->mutex);
    return shared_->value;
  }

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct AgentManager {
  AgentManager(AgentState initial, fs::path runs_dir)
      : state(std::make_shared<core::AsyncLocked<AgentState>>(std::move(initial))),
        runs_dir(std::move(runs_dir)) {}

  std::shared_ptr<core::AsyncLocked<AgentState>> state;
  fs::path runs_dir;
  // True asks the running agent to stop at its next check; false after
  // every start.
  StopWatch stop;
};

}  // namespace quillon::agent
