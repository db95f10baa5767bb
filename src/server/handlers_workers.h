#pragma once
// The RPC worker routes: the worker list and the sharing switch.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/handlers.h"
#include "server/request_records.h"

namespace quillon::server {

// POST /api/workers {"workers": ["host:port", ...]}
struct WorkersReq {
  std::vector<std::string> workers;
};

// POST /api/workers/share {"enabled": bool, "host": text, "port": n,
// "confirmed": bool}; all but "enabled" may be left out (or null).
struct WorkerShareReq {
  bool enabled = false;
  std::optional<std::string> host;
  std::optional<std::uint32_t> port;
  bool confirmed = false;
};

template <>
struct RecordTraits<WorkersReq> {
  static const core::Schema& schema();
  static WorkersReq from_value(core::Value value);
};
template <>
struct RecordTraits<WorkerShareReq> {
  static const core::Schema& schema();
  static WorkerShareReq from_value(core::Value value);
};

// Replaces the worker list and workers.json: 200, or 400 naming the first
// bad entry (the list and the file unchanged).
asio::awaitable<Response> set_workers(StatePtr state, WorkersReq request);

// Switches the sharing of this machine on or off: 200 once rpc-server accepts
// connections (or has stopped), 400 with the reason otherwise (the warning
// text for a host beyond loopback without "confirmed").
asio::awaitable<Response> share_workers(StatePtr state, WorkerShareReq request);

}  // namespace quillon::server
