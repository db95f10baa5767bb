// Model load, one start of the inference server with its readiness wait, and
// the stop of the running server.

#include "engine/engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "engine/engine_wire.h"
#include "platform/system.h"

namespace quillon::engine {

namespace {

using Clock = std::chrono::steady_clock;

// The end of a stopped or failed process is a matter of milliseconds after
// SIGKILL; the bound only keeps a worker thread from hanging on a process
// the system cannot reap.
constexpr std::chrono::milliseconds kReapLimit{10'000};
// A health reply is a few dozen bytes; a longer body is not read on.
constexpr std::size_t kHealthBodyLimit = 64 * 1024;

void set_tracked(TrackedPid& tracked, std::optional<std::uint32_t> pid) {
  std::lock_guard g(tracked.mutex);
  tracked.pid = pid;
}

bool is_tracked(TrackedPid& tracked, std::uint32_t pid) {
  std::lock_guard g(tracked.mutex);
  return tracked.pid == pid;
}

// Clears the tracked id when it is still `pid`. False when a stop took it out
// (or a later start replaced it) first.
bool untrack(TrackedPid& tracked, std::uint32_t pid) {
  std::lock_guard g(tracked.mutex);
  if (tracked.pid != pid) return false;
  tracked.pid.reset();
  return true;
}

// A free loopback port: bind 127.0.0.1:0, read the port back, close at once.
Result<std::uint16_t> probe_free_port(const asio::any_io_executor& executor) {
  namespace ip = asio::ip;
  boost::system::error_code ec;
  ip::tcp::acceptor acceptor(executor);
  const ip::tcp::endpoint any_port(ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(any_port.protocol(), ec);
  if (!ec) acceptor.bind(any_port, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("Port bind failed: " + ec.message());
  auto local = acceptor.local_endpoint(ec);
  if (ec) return fail("Addr failed: " + ec.message());
  acceptor.close(ec);
  return local.port();
}

// Ends a start that failed, with its whole process group (children the
// server left behind included), and returns how the server ended. The group
// is ended while the handle still holds the unreaped leader, so its id cannot
// have been reused meanwhile.
std::string end_failed_start(platform::ChildProcess child) {
  platform::kill_process_tree(child.pid());
  (void)child.kill();
  auto ended = child.wait_for(kReapLimit);
  if (ended.has_value() && ended->has_value()) return (*ended)->text();
  return "exit status unknown";
}

struct LaunchInput {
  fs::path exe;
  std::string model_id;
  std::string label;
  fs::path model_path;
  std::optional<fs::path> auxiliary_path;
  config::InferenceConfig settings;
  std::vector<std::string> rpc_workers;
};

// A server process that has started and is tracked, not yet ready.
struct StartedServer {
  platform::ChildProcess child;
  std::uint16_t port = 0;
  Clock::time_point started;
};

// One start's outcome. `stopped`: a stop (an unload, a delete, an install)
// took the tracked id and ended the start, which the load must not retry.
struct LaunchOutcome {
  Status status;
  bool stopped = false;
};

// Steps up to the tracked process: log file, port, process.
asio::awaitable<Result<StartedServer>> start_server_process(EngineManager& engine,
                                                            const LaunchInput& in) {
  const fs::path log_path = server_log_path(engine.data_dir);
  {
    std::error_code ec;
    fs::create_directories(log_path.parent_path(), ec);
  }
  auto log = platform::FileHandle::create_truncate(log_path);
  if (!log.has_value()) {
    co_return fail("Failed creating log file " + platform::path_to_text(log_path) + ": " +
                   log.error().message);
  }
  auto log_clone = log->clone();
  if (!log_clone.has_value()) co_return fail("Failed cloning log handle: " + log_clone.error().message);

  auto port = probe_free_port(co_await asio::this_coro::executor);
  if (!port.has_value()) co_return port.error();

  platform::SpawnOptions options;
  options.program = in.exe;
  options.args = server_arguments(in.model_path, in.auxiliary_path, *port, in.settings, in.rpc_workers);
  options.working_dir = engine.data_dir / "engine";
  options.stdout_to = &log.value();
  options.stderr_to = &log_clone.value();
  options.own_process_group = true;
  options.kill_on_drop = true;
  // Ended from outside (a signal, a crash), the program must not leave the
  // server running with the model in memory on a port nobody knows.
  options.end_with_parent = true;
  auto spawned = platform::ChildProcess::spawn(options);
  if (!spawned.has_value()) co_return fail("Failed starting llama-server: " + spawned.error().message);
  StartedServer out{std::move(spawned).value(), *port, Clock::now()};
  set_tracked(*engine.tracked_pid, out.child.pid());
  co_return std::move(out);
}

// The start failed after its process ended (by itself, or by a stop).
asio::awaitable<LaunchOutcome> exited_early(EngineManager& engine, StartedServer server) {
  const std::uint32_t pid = server.child.pid();
  const bool stopped = !untrack(*engine.tracked_pid, pid);
  const std::string status = end_failed_start(std::move(server.child));
  std::string tail = tail_log(server_log_path(engine.data_dir), 25);
  co_await engine.last_log_tail->set(tail);
  co_return LaunchOutcome{fail("llama-server exited early (" + status + "):\n" +
                               (tail.empty() ? std::string("(no log output)") : tail)),
                          stopped};
}

// Polls /health until the server is ready (then stores it), ends, or the
// deadline passes.
asio::awaitable<LaunchOutcome> wait_until_ready(EngineManager& engine, const LaunchInput& in,
                                                StartedServer server) {
  const EngineTimings timings = engine.timings;
  const fs::path log_path = server_log_path(engine.data_dir);
  const auto deadline = server.started + timings.ready_deadline;
  const std::string health_url = "http://127.0.0.1:" + std::to_string(server.port) + "/health";
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const std::uint32_t pid = server.child.pid();

  for (;;) {
    auto ended = server.child.try_wait();
    if (ended.has_value() && ended->has_value()) co_return co_await exited_early(engine, std::move(server));

    auto reply = co_await engine.local_client->probe(health_url, kHealthBodyLimit);
    // A body that could not be read does not contradict a 2xx status.
    const bool ready =
        reply.has_value() &&
        health_reply_ready(reply->status, reply->body_error.has_value() ? std::string_view() : reply->body);
    if (ready) {
      co_await engine.last_log_tail->set(tail_log(log_path, 20));
      {
        auto stored = co_await engine.server.lock();
        // A stop that came between the reply and this lock took the tracked
        // id (and ended the process): storing would leave a dead server.
        auto still = server.child.try_wait();
        const bool running = still.has_value() && !still->has_value();
        if (running && is_tracked(*engine.tracked_pid, pid)) {
          *stored = RunningServer{std::move(server.child), in.model_id, in.label,
                                  in.settings.gpu_layers, server.port, in.auxiliary_path.has_value()};
          co_return LaunchOutcome{ok(), false};
        }
      }
      co_return co_await exited_early(engine, std::move(server));
    }

    const auto now = Clock::now();
    if (now >= deadline) {
      (void)untrack(*engine.tracked_pid, pid);
      (void)end_failed_start(std::move(server.child));
      std::string tail = tail_log(log_path, 25);
      co_await engine.last_log_tail->set(tail);
      const auto limit = std::chrono::duration_cast<std::chrono::seconds>(timings.ready_deadline);
      co_return LaunchOutcome{fail("Timed out after " + std::to_string(limit.count()) +
                                   "s waiting for llama-server:\n" + tail),
                              false};
    }

    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - server.started).count();
    co_await engine.loading_message->set("Loading " + in.label + " (" + std::to_string(seconds) +
                                         "s \u00B7 -ngl " + std::to_string(in.settings.gpu_layers) +
                                         ")...");
    pause.expires_after(timings.poll_interval);
    co_await pause.async_wait(nothrow);
  }
}

// One start of the server; on success the new RunningServer is stored.
asio::awaitable<LaunchOutcome> launch_server(EngineManager& engine, const LaunchInput& in) {
  auto started = co_await start_server_process(engine, in);
  if (!started.has_value()) co_return LaunchOutcome{std::move(started).error(), false};
  co_return co_await wait_until_ready(engine, in, std::move(started).value());
}

asio::awaitable<Status> load_after_guard(EngineManager& engine, const LaunchInput& first) {
  co_await engine.last_error->set(std::nullopt);
  co_await engine_stop(engine);

  LaunchOutcome outcome = co_await launch_server(engine, first);
  // A start ended by a stop is not retried: the stop asked for no server.
  if (outcome.status.has_value() || outcome.stopped || first.settings.gpu_layers <= 0) {
    co_return std::move(outcome.status);
  }

  const std::string first_error = outcome.status.error().message;
  co_await engine.loading_message->set(std::string("GPU offload failed; retrying on CPU (-ngl 0)..."));
  LaunchInput fallback = first;
  fallback.settings.gpu_layers = 0;
  fallback.label = first.label + " [CPU fallback]";
  LaunchOutcome second = co_await launch_server(engine, fallback);
  if (!second.status.has_value()) {
    co_return fail("GPU launch failed: " + first_error + "\nCPU fallback (-ngl 0) also failed: " +
                   second.status.error().message);
  }
  std::string tail = tail_log(server_log_path(engine.data_dir), 20);
  co_await engine.last_log_tail->set("GPU offload failed (" + first_error +
                                     "); fell back to CPU (-ngl 0).\n" + tail);
  co_return ok();
}

}  // namespace

namespace {

// Built in a plain function: g++ 12 miscompiles some braced initializers in
// coroutine bodies.
LaunchInput launch_input(const fs::path& data_dir, LoadRequest request) {
  return LaunchInput{server_exe_path(data_dir), std::move(request.model_id),
                     std::move(request.label), std::move(request.model_path),
                     std::move(request.auxiliary_path), request.settings, std::move(request.rpc_workers)};
}

}  // namespace

asio::awaitable<Status> engine_load(std::shared_ptr<EngineManager> engine, LoadRequest request) {
  LaunchInput input = launch_input(engine->data_dir, std::move(request));

  std::optional<std::string> refusal;
  if (!platform::is_file(input.exe)) {
    refusal = "llama-server is not installed. Click Install Vulkan GPU on Models & Engine first.";
  } else if (!platform::is_file(input.model_path)) {
    refusal = "Model file missing: " + platform::path_to_text(input.model_path);
  } else if (input.auxiliary_path.has_value() && !platform::is_file(*input.auxiliary_path)) {
    refusal = "Shared Vellum missing: " + platform::path_to_text(*input.auxiliary_path);
  }
  if (refusal.has_value()) {
    co_await engine->last_error->set(refusal);
    co_return fail(*refusal);
  }

  {
    auto message = co_await engine->loading_message->lock();
    if (message->has_value()) co_return fail("Another model load is already in progress.");
    *message = "Starting " + input.label + "...";
  }

  // From here the guard is held: whatever happens, it is released below.
  std::optional<Status> outcome;
  try {
    outcome = co_await load_after_guard(*engine, input);
  } catch (const std::exception& e) {
    outcome = fail(std::string("Model load failed: ") + e.what());
  }

  co_await engine->loading_message->set(std::nullopt);
  if (!outcome->has_value()) co_await engine->last_error->set(outcome->error().message);
  co_return std::move(*outcome);
}

namespace {

using LoadResult = core::OneShot<Status>;

asio::awaitable<void> load_into(std::shared_ptr<LoadResult> result, std::shared_ptr<EngineManager> engine,
                                LoadRequest request) {
  result->send(co_await engine_load(std::move(engine), std::move(request)));
}

}  // namespace

asio::awaitable<Status> spawn_engine_load(asio::any_io_executor executor,
                                          std::shared_ptr<EngineManager> engine,
                                          LoadRequest request) {
  auto result = std::make_shared<LoadResult>(executor);
  asio::co_spawn(executor, load_into(result, std::move(engine), std::move(request)),
                 [result](std::exception_ptr error) {
                   if (!error) return;
                   result->send(fail("Model load failed: " + exception_text(error)));
                 });
  co_return co_await result->receive();
}

asio::awaitable<void> engine_stop(EngineManager& engine) {
  auto server = co_await engine.server.lock();
  std::optional<RunningServer> old = std::exchange(*server, std::nullopt);
  if (old.has_value()) {
    if (old->child.kill().has_value()) (void)old->child.wait_for(kReapLimit);
    old.reset();
  }
  kill_server_tree(*engine.tracked_pid);
}

}  // namespace quillon::engine
