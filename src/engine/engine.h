#pragma once
// The engine's operations: paths, status, load, stop and streamed completion.
// All asynchronous operations run on the runtime's worker pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "engine/engine_manager.h"
#include "config/config.h"

namespace quillon::engine {

// data_dir/engine/<server program name>
fs::path server_exe_path(const fs::path& data_dir);
// data_dir/logs/llama-server.log
fs::path server_log_path(const fs::path& data_dir);
// data_dir/engine/variant.txt
fs::path variant_file_path(const fs::path& data_dir);

// The last `lines` lines of a log, joined by line feeds, read from the last
// 64 KiB of the file only; bytes that are not UTF-8 become U+FFFD. "" when
// the file cannot be read. Never fails.
std::string tail_log(const fs::path& path, std::size_t lines);

// Takes the tracked pid out and ends its whole process tree; blocking,
// callable from any thread; ignores every failure.
void kill_server_tree(TrackedPid& tracked);

struct EngineStatus {
  bool installed = false;
  std::string variant;
  std::string exe_path;
  std::optional<std::string> loaded_model_id;
  std::optional<std::string> loaded_model_label;
  bool tidewell_active = false;
  bool loading = false;
  std::optional<std::string> loading_message;
  std::optional<std::string> last_error;
  std::string last_log_tail;
  std::optional<std::int32_t> active_gpu_layers;
  bool busy = false;
  InstallProgress install_progress;
};

// The status snapshot; also notices and clears a server that ended by itself.
boost::asio::awaitable<EngineStatus> engine_status(EngineManager& engine);

struct LoadRequest {
  std::string model_id;
  std::string label;
  fs::path model_path;
  std::optional<fs::path> auxiliary_path;
  config::InferenceConfig settings;
  // Other machines' rpc-server workers ("host:port", already checked): with
  // any, every start passes --rpc with them joined by ",".
  std::vector<std::string> rpc_workers;
};

// Stops any running server, starts a fresh one and waits for its health
// check, with one CPU fallback. Returns the failure text on failure. Checks
// come first (server program, model file, auxiliary file; each failure is
// also stored in last_error), then the single-load guard (loading_message):
// "Another model load is already in progress." touches nothing. A start
// that a stop ended (an unload, a delete or an install took its tracked id)
// fails the load with its exited-early text and is not retried on the CPU.
boost::asio::awaitable<Status> engine_load(std::shared_ptr<EngineManager> engine, LoadRequest request);

// Runs engine_load as a task of its own on `executor` and awaits its outcome.
// When the awaiting coroutine goes away (its request was dropped), the load
// still runs to its end, so loading_message never outlives the load. This is
// the form an HTTP handler should use.
boost::asio::awaitable<Status> spawn_engine_load(boost::asio::any_io_executor executor,
                                                 std::shared_ptr<EngineManager> engine,
                                                 LoadRequest request);

// Ends the running server (and any server still starting) with its process
// tree. Holds the server lock throughout; the kill, the reap and the tree kill
// are bounded blocking calls on the worker thread. Never fails.
boost::asio::awaitable<void> engine_stop(EngineManager& engine);

// Called with (piece, false, 0.0) per non-empty piece and once with
// ("", true, tokens_per_second) at a successful end.
using PieceCallback = std::function<void(std::string_view piece, bool done, double tok_s)>;

// One streamed /completion from the running server, guarded by the engine's
// generation flag and interrupted by its generation_stop notification.
// The settings are taken by value: the coroutine starts only when awaited.
// The read runs on a strand of its own, so any executor of the pool will do;
// the callback is called on that strand, one call at a time.
boost::asio::awaitable<Status> stream_completion(EngineManager& engine, std::string prompt,
                                                 config::InferenceConfig settings,
                                                 std::vector<std::string> stop,
                                                 PieceCallback on_piece);

}  // namespace quillon::engine
