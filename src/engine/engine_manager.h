#pragma once
// The engine's shared record: everything the program knows about the local
// inference server. Built once by build_app_state, shared by reference count,
// changed only through its locks.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/http_client.h"
#include "core/async.h"
#include "platform/child_process.h"

namespace quillon::engine {

namespace fs = std::filesystem;

struct InstallProgress {
  bool active = false;
  std::string variant;
  std::string message;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::string> error;
  // Counts the installs of this run; progress of an earlier one is dropped.
  std::uint64_t attempt = 0;
};

// The live inference server, stored only once it has passed its health check.
struct RunningServer {
  platform::ChildProcess child;  // kill on drop
  std::string model_id;
  std::string label;
  std::int32_t gpu_layers = 0;
  std::uint16_t port = 0;
  bool tidewell = false;  // started with an auxiliary model file
};

// The tracked process id: the only plain blocking lock of the program (the
// window thread takes it at close).
struct TrackedPid {
  std::mutex mutex;
  std::optional<std::uint32_t> pid;
};

// How long one start of the server may take to become ready, and the pause
// between two health checks. The program keeps the defaults; tests shorten them.
struct EngineTimings {
  std::chrono::milliseconds ready_deadline{240'000};
  std::chrono::milliseconds poll_interval{350};
};

struct EngineManager {
  EngineManager(fs::path data_dir, std::shared_ptr<net::LoopbackClient> local_client,
                std::shared_ptr<net::DownloadClient> download_client, EngineTimings timings = {})
      : data_dir(std::move(data_dir)),
        local_client(std::move(local_client)),
        download_client(std::move(download_client)),
        timings(timings) {}

  fs::path data_dir;
  std::shared_ptr<net::LoopbackClient> local_client;
  std::shared_ptr<net::DownloadClient> download_client;
  const EngineTimings timings;
  core::AsyncLocked<std::optional<RunningServer>> server;
  std::shared_ptr<TrackedPid> tracked_pid = std::make_shared<TrackedPid>();
  std::shared_ptr<core::AsyncLocked<std::optional<std::string>>> loading_message =
      std::make_shared<core::AsyncLocked<std::optional<std::string>>>();
  std::shared_ptr<core::AsyncLocked<std::optional<std::string>>> last_error =
      std::make_shared<core::AsyncLocked<std::optional<std::string>>>();
  std::shared_ptr<core::AsyncLocked<std::string>> last_log_tail =
      std::make_shared<core::AsyncLocked<std::string>>();
  std::shared_ptr<core::WakeAll> generation_stop = std::make_shared<core::WakeAll>();
  std::shared_ptr<core::AsyncLocked<InstallProgress>> install =
      std::make_shared<core::AsyncLocked<InstallProgress>>();
  core::AsyncLocked<bool> generating{false};
};

}  // namespace quillon::engine
