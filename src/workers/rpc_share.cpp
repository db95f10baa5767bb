// This machine's rpc-server as a supervised child: started by the sharing
// switch, ended with its process tree by the switch, an unload, an install
// and the program's end.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <system_error>
#include <utility>

#include "engine/engine.h"
#include "engine/engine_install.h"
#include "platform/socket_options.h"
#include "platform/system.h"
#include "workers/reachability.h"
#include "workers/worker_address.h"
#include "workers/workers.h"

namespace quillon::workers {

namespace {

using Clock = std::chrono::steady_clock;

// A killed process ends within milliseconds; the bound only keeps a worker
// thread from hanging on one the system cannot reap.
constexpr std::chrono::milliseconds kReapLimit{10'000};
constexpr std::size_t kTailLines = 10;

fs::path share_log_path(const fs::path& data_dir) { return data_dir / "logs" / "rpc-server.log"; }

void set_tracked(engine::TrackedPid& tracked, std::optional<std::uint32_t> pid) {
  std::lock_guard g(tracked.mutex);
  tracked.pid = pid;
}

// Where the readiness probe connects: a wildcard bind is reached on loopback.
std::string probe_host(const std::string& host) {
  if (host == "0.0.0.0") return "127.0.0.1";
  if (host == "[::]") return "::1";
  return host;
}

// Ends the child with its process group and reaps it.
void end_child(platform::ChildProcess& child) {
  platform::kill_process_tree(child.pid());
  (void)child.kill();
  (void)child.wait_for(kReapLimit);
}

std::string with_tail(std::string text, const fs::path& data_dir) {
  const std::string tail = engine::tail_log(share_log_path(data_dir), kTailLines);
  return text + ":\n" + (tail.empty() ? std::string("(no log output)") : tail);
}

struct StartInput {
  fs::path exe;
  std::string host;
  std::uint16_t port = 0;
};

// Built in plain functions: g++ 12 miscompiles some braced initializers in
// coroutine bodies.
StartInput start_input(fs::path exe, std::string host, std::uint16_t port) {
  StartInput in;
  in.exe = std::move(exe);
  in.host = std::move(host);
  in.port = port;
  return in;
}

platform::SpawnOptions spawn_options(const Workers& workers, const StartInput& in,
                                     const platform::FileHandle& out, const platform::FileHandle& err) {
  platform::SpawnOptions options;
  options.program = in.exe;
  options.args = {"-H", bind_host_argument(in.host), "-p", std::to_string(in.port)};
  options.working_dir = workers.data_dir / "engine";
  options.stdout_to = &out;
  options.stderr_to = &err;
  options.null_stdin = true;
  options.own_process_group = true;
  options.kill_on_drop = true;
  // Ended from outside, the program must not leave its memory and
  // processors offered to the network.
  options.end_with_parent = true;
  return options;
}

Error cannot_listen(const std::string& host, std::uint16_t port, const std::string& why) {
  return fail("rpc-server cannot listen on " + join_endpoint(host, port) + ": " + why);
}

// Whether host:port can be bound, tested by binding it for a moment with the
// options of the program's own listeners (address reuse on Linux, as servers
// do; exclusive use on Windows, where reuse would let the probe share a port
// another program listens on): a port another program listens on fails here,
// before rpc-server would fail on it, and before the readiness probe could
// mistake that program for rpc-server. A taken port reads the same on every
// system. A host that does not resolve is left to rpc-server.
asio::awaitable<Status> check_bindable(const std::string& host, std::uint16_t port) {
  namespace ip = asio::ip;
  auto executor = co_await asio::this_coro::executor;
  ip::tcp::resolver resolver(executor);
  auto [resolve_ec, results] = co_await resolver.async_resolve(
      bind_host_argument(host), std::to_string(port),
      ip::resolver_base::numeric_service | ip::resolver_base::passive, nothrow);
  if (resolve_ec || results.empty()) co_return ok();
  const ip::tcp::endpoint endpoint = results.begin()->endpoint();
  boost::system::error_code ec;
  ip::tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    const std::error_code set =
        platform::prepare_listening_socket(static_cast<std::uintptr_t>(acceptor.native_handle()));
    if (set) co_return cannot_listen(host, port, set.message());
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) co_return cannot_listen(host, port, platform::is_port_in_use(ec) ? platform::kPortInUseText : ec.message());
  acceptor.close(ec);
  co_return ok();
}

// Starts rpc-server and waits until it accepts connections.
asio::awaitable<Result<platform::ChildProcess>> start_rpc_server(Workers& workers, const StartInput& in) {
  if (auto bindable = co_await check_bindable(in.host, in.port); !bindable.has_value()) {
    co_return bindable.error();
  }
  const fs::path log_path = share_log_path(workers.data_dir);
  {
    std::error_code ec;
    fs::create_directories(log_path.parent_path(), ec);
  }
  auto log = platform::FileHandle::create_truncate(log_path);
  if (!log.has_value()) {
    co_return fail("Failed creating log file " + platform::path_to_text(log_path) + ": " + log.error().message);
  }
  auto log_clone = log->clone();
  if (!log_clone.has_value()) co_return fail("Failed cloning log handle: " + log_clone.error().message);

  auto spawned = platform::ChildProcess::spawn(spawn_options(workers, in, log.value(), log_clone.value()));
  if (!spawned.has_value()) co_return fail("Failed starting rpc-server: " + spawned.error().message);
  platform::ChildProcess child = std::move(spawned).value();
  set_tracked(*workers.share_pid, child.pid());

  const std::string probe = probe_host(in.host);
  const auto deadline = Clock::now() + workers.timings.share_ready_deadline;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto ended = child.try_wait();
    if (ended.has_value() && ended->has_value()) {
      const std::string status = (*ended)->text();
      end_child(child);
      set_tracked(*workers.share_pid, std::nullopt);
      co_return fail(with_tail("rpc-server exited early (" + status + ")", workers.data_dir));
    }
    const bool listening = co_await tcp_reachable(probe, in.port, workers.timings.connect_deadline);
    if (listening) {
      auto still = child.try_wait();
      if (still.has_value() && !still->has_value()) co_return std::move(child);
      continue;  // it ended meanwhile: the next pass reports how
    }
    if (Clock::now() >= deadline) {
      end_child(child);
      set_tracked(*workers.share_pid, std::nullopt);
      const auto limit = std::chrono::duration_cast<std::chrono::seconds>(workers.timings.share_ready_deadline);
      co_return fail(with_tail("rpc-server did not accept connections on " + join_endpoint(in.host, in.port) +
                                   " within " + std::to_string(limit.count()) + "s",
                               workers.data_dir));
    }
    pause.expires_after(workers.timings.share_poll);
    co_await pause.async_wait(nothrow);
  }
}

// Ends the stored rpc-server, if any. The caller holds share_ops.
asio::awaitable<void> stop_locked(Workers& workers) {
  std::optional<platform::ChildProcess> child;
  {
    auto share = co_await workers.share.lock();
    child = std::exchange(share->child, std::nullopt);
    share->enabled = false;
    share->error.reset();
  }
  if (child.has_value()) end_child(*child);
  kill_share_tree(workers);
}

}  // namespace

std::string share_warning(const std::string& host, std::uint16_t port) {
  return "Anyone who can reach " + join_endpoint(host, port) +
         " can use this machine's memory and processors; share only on a network you trust.";
}

asio::awaitable<Status> set_share(Workers& workers, ShareRequest request) {
  if (!request.enabled) {
    co_await stop_share(workers);
    co_return ok();
  }
  ShareState current;
  {
    auto share = co_await workers.share.lock();
    current.host = share->host;
    current.port = share->port;
  }
  const std::string host = request.host.value_or(current.host);
  const std::uint32_t port = request.port.value_or(current.port);
  if (auto checked = check_host(host); !checked.has_value()) {
    co_return fail("Invalid sharing address \"" + host + "\": " + checked.error().message);
  }
  if (port < 1 || port > 65535) co_return fail("The sharing port must be a number from 1 to 65535");
  const auto port16 = static_cast<std::uint16_t>(port);
  if (!is_loopback_host(host) && !request.confirmed) co_return fail(share_warning(host, port16));

  const fs::path exe = engine::rpc_server_exe_path(workers.data_dir);
  if (!platform::is_file(exe)) co_return fail(kNoRpcServerText);

  auto ops = co_await workers.share_ops.lock();
  co_await stop_locked(workers);
  {
    auto share = co_await workers.share.lock();
    share->enabled = true;
    share->host = host;
    share->port = port16;
  }
  const StartInput input = start_input(exe, host, port16);
  auto started = co_await start_rpc_server(workers, input);
  auto share = co_await workers.share.lock();
  if (!started.has_value()) {
    share->enabled = false;
    share->error = started.error().message;
    co_return started.error();
  }
  share->child.emplace(std::move(started).value());
  co_return ok();
}

asio::awaitable<void> stop_share(Workers& workers) {
  auto ops = co_await workers.share_ops.lock();
  co_await stop_locked(workers);
}

void kill_share_tree(Workers& workers) { engine::kill_server_tree(*workers.share_pid); }

asio::awaitable<ShareStatus> share_status(Workers& workers) {
  ShareStatus out;
  {
    auto share = co_await workers.share.lock();
    if (share->child.has_value()) {
      auto ended = share->child->try_wait();
      if (ended.has_value() && ended->has_value()) {
        share->error = "rpc-server exited unexpectedly (" + (*ended)->text() + ")";
        share->enabled = false;
        share->child.reset();
        set_tracked(*workers.share_pid, std::nullopt);
      }
    }
    out.enabled = share->enabled;
    out.host = share->host;
    out.port = share->port;
    out.running = share->child.has_value();
    out.error = share->error;
  }
  out.available = platform::is_file(engine::rpc_server_exe_path(workers.data_dir));
  co_return out;
}

}  // namespace quillon::workers
