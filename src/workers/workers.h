#pragma once
// Other machines' llama.cpp RPC workers and the sharing of this machine with
// them: the worker list (workers.json in the data folder), the background
// reachability checks, and this machine's own rpc-server as a supervised
// child. Built once by build_app_state and shared by reference count; every
// mutable part sits behind an asynchronous lock of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async.h"
#include "core/result.h"
#include "engine/engine_manager.h"
#include "platform/child_process.h"

namespace quillon::workers {

namespace fs = std::filesystem;

inline constexpr const char* kDefaultShareHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultSharePort = 50052;
inline constexpr const char* kNoRpcServerText = "This engine build has no rpc-server";

// The program keeps the defaults; tests shorten them.
struct WorkerTimings {
  // One reachability connect.
  std::chrono::milliseconds connect_deadline{500};
  // Between two rounds of checks, which run only while the page polls.
  std::chrono::milliseconds check_interval{5000};
  // How long a starting rpc-server may take to accept connections.
  std::chrono::milliseconds share_ready_deadline{15000};
  // The pause between two looks at a starting rpc-server.
  std::chrono::milliseconds share_poll{100};
};

// The outcome of the last check of one worker.
struct WorkerCheck {
  bool reachable = false;
  std::int64_t checked_at_ms = 0;  // Unix time in milliseconds
};

struct WorkerList {
  std::vector<std::string> entries;
  std::map<std::string, WorkerCheck> checks;  // by entry; none before its first check
};

// This machine's rpc-server and the switch that asked for it.
struct ShareState {
  bool enabled = false;  // switched on, and neither switched off nor ended since
  std::string host = kDefaultShareHost;
  std::uint16_t port = kDefaultSharePort;
  std::optional<platform::ChildProcess> child;  // stored once it accepts connections
  std::optional<std::string> error;
};

struct Workers {
  Workers(fs::path data_dir, std::vector<std::string> entries, WorkerTimings timings = {})
      : data_dir(std::move(data_dir)), timings(timings), list(WorkerList{std::move(entries), {}}) {}

  const fs::path data_dir;
  const WorkerTimings timings;
  core::AsyncLocked<WorkerList> list;
  // Serializes the writes of workers.json; the list lock is taken inside it.
  core::AsyncMutex file_mutex;
  // The steady clock's time of the last state poll, and whether a checker runs.
  std::atomic<std::int64_t> last_poll_ns{0};
  std::atomic<bool> checking{false};

  core::AsyncLocked<ShareState> share;
  // Serializes the starts and stops of the rpc-server; the share lock is
  // taken inside it, only briefly.
  core::AsyncMutex share_ops;
  // The rpc-server's process id from its start to its end, for the window
  // thread's stop at close.
  std::shared_ptr<engine::TrackedPid> share_pid = std::make_shared<engine::TrackedPid>();
};

// --- The list and workers.json ----------------------------------------------

// data_dir/workers.json
fs::path workers_file_path(const fs::path& data_dir);

// The entries of workers.json, or none when the file is missing, cannot be
// read, is not a whole {"workers": [text...]} record or holds an entry that
// check_workers refuses. Never fails.
std::vector<std::string> load_workers(const fs::path& data_dir);

// Replaces workers.json whole (pretty JSON written to workers.json.tmp,
// flushed, renamed over it). Not safe for two callers at once.
Status save_workers(const fs::path& data_dir, const std::vector<std::string>& entries);

// Checks the entries (check_workers), saves them and makes them the list; a
// refused entry or a failed write changes nothing. New entries are checked
// for reachability at once, in the background on the caller's executor.
boost::asio::awaitable<Status> replace_workers(std::shared_ptr<Workers> workers,
                                               std::vector<std::string> entries);

// A copy of the entries, in order.
boost::asio::awaitable<std::vector<std::string>> worker_entries(Workers& workers);

// --- Reachability -------------------------------------------------------------

// Marks a state poll. Returns at once: when no checker runs, one is started
// on `executor`; it checks every entry (each on its own, tcp_reachable with
// connect_deadline) every check_interval and ends after a round in whose
// interval no poll came, or at once when there is no entry.
void note_poll(const std::shared_ptr<Workers>& workers, boost::asio::any_io_executor executor);

// --- Sharing this machine ---------------------------------------------------

struct ShareRequest {
  bool enabled = false;
  std::optional<std::string> host;  // absent: the last one (127.0.0.1 at start)
  std::optional<std::uint32_t> port;  // absent: the last one (50052 at start)
  bool confirmed = false;  // the user accepted the warning for a host beyond loopback
};

// "Anyone who can reach {host}:{port} can use this machine's memory and
// processors; share only on a network you trust."
std::string share_warning(const std::string& host, std::uint16_t port);

// Switches sharing on or off. On: the host and port are checked (the host as
// check_host, the port 1..65535), a host beyond loopback needs `confirmed`
// (else the warning is the error), the installed engine must have rpc-server;
// any running rpc-server is stopped, then rpc-server is started with
// -H host -p port (own process group, ended with this program), its output in
// logs/rpc-server.log, and the call returns once it accepts connections, or
// with the failure text (also kept as the share's error) when it ends or
// does not listen in time. Off: stop_share.
boost::asio::awaitable<Status> set_share(Workers& workers, ShareRequest request);

// Ends the rpc-server with its process tree (when one runs or starts) and
// switches sharing off. Never fails.
boost::asio::awaitable<void> stop_share(Workers& workers);

// Blocking, callable from any thread (the window thread at close): ends the
// tracked rpc-server's process tree.
void kill_share_tree(Workers& workers);

// --- The state document's part ----------------------------------------------

struct WorkerView {
  std::string address;
  std::optional<bool> reachable;         // none before the first check
  std::optional<std::int64_t> checked_at;  // Unix time in milliseconds
};

struct ShareStatus {
  bool enabled = false;
  std::string host;
  std::uint16_t port = 0;
  bool running = false;
  std::optional<std::string> error;
  bool available = false;  // the installed engine has rpc-server
};

struct WorkersStatus {
  std::vector<WorkerView> list;
  ShareStatus share;
};

// A copy of the share; an rpc-server that ended by itself is noticed here
// (its end becomes the error, sharing off).
boost::asio::awaitable<ShareStatus> share_status(Workers& workers);

// Copies of the list with its checks and of the share; an rpc-server that
// ended by itself is noticed here (its end becomes the error, sharing off).
// Starts no check and waits for none.
boost::asio::awaitable<WorkersStatus> workers_status(Workers& workers);

}  // namespace quillon::workers
