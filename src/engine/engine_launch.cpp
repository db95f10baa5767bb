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

std::mutex g_timings_mutex;
EngineTimings g_timings;

EngineTimings current_timings() {
  std::lock_guard g(g_timings_mutex);
  return g_timings;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void set_tracked(TrackedPid& tracked, std::optional<std::uint32_t> pid) {
  std::lock_guard g(tracked.mutex);
  tracked.pid = pid;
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

// Ends a start that failed: dropping the handle terminates the process (with
// its process group) unless it has already ended, and waits for it; the
// group is then ended as well, so nothing it started outlives it.
void end_failed_start(platform::ChildProcess child) {
  const std::uint32_t pid = child.pid();
  { platform::ChildProcess dropped = std::move(child); }
  platform::kill_process_tree(pid);
}

struct LaunchInput {
  fs::path exe;
  std::string model_id;
  std::string label;
  fs::path model_path;
  std::optional<fs::path> auxiliary_path;
  config::InferenceConfig settings;
};

// One start of the server; on success the new RunningServer is stored.
asio::awaitable<Status> launch_server(EngineManager& engine, const LaunchInput& in) {
  const EngineTimings timings = current_timings();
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

  auto executor = co_await asio::this_coro::executor;
  auto port = probe_free_port(executor);
  if (!port.has_value()) co_return port.error();

  platform::SpawnOptions options;
  options.program = in.exe;
  options.args = server_arguments(in.model_path, in.auxiliary_path, *port, in.settings);
  options.working_dir = engine.data_dir / "engine";
  options.stdout_to = &log.value();
  options.stderr_to = &log_clone.value();
  options.own_process_group = true;
  options.kill_on_drop = true;
  auto spawned = platform::ChildProcess::spawn(options);
  if (!spawned.has_value()) co_return fail("Failed starting llama-server: " + spawned.error().message);
  platform::ChildProcess child = std::move(spawned).value();
  // The child holds its own copies of the log handles.
  log = platform::FileHandle();
  log_clone = platform::FileHandle();

  set_tracked(*engine.tracked_pid, child.pid());
  const auto started = Clock::now();
  const auto deadline = started + timings.ready_deadline;
  const std::string health_url = "http://127.0.0.1:" + std::to_string(*port) + "/health";
  asio::steady_timer pause(executor);

  for (;;) {
    auto ended = child.try_wait();
    if (ended.has_value() && ended->has_value()) {
      const platform::ExitStatus status = **ended;
      set_tracked(*engine.tracked_pid, std::nullopt);
      end_failed_start(std::move(child));
      std::string tail = tail_log(log_path, 25);
      co_await engine.last_log_tail->set(tail);
      co_return fail("llama-server exited early (" + status.text() + "):\n" +
                     (tail.empty() ? std::string("(no log output)") : tail));
    }

    auto reply = co_await engine.local_client->get(health_url);
    const bool ready = reply.has_value() && health_reply_ready(reply->status, reply->body);
    if (ready) {
      co_await engine.last_log_tail->set(tail_log(log_path, 20));
      RunningServer running{std::move(child), in.model_id, in.label, in.settings.gpu_layers, *port,
                            in.auxiliary_path.has_value()};
      auto server = co_await engine.server.lock();
      *server = std::move(running);
      co_return ok();
    }

    const auto now = Clock::now();
    if (now >= deadline) {
      end_failed_start(std::move(child));
      set_tracked(*engine.tracked_pid, std::nullopt);
      std::string tail = tail_log(log_path, 25);
      co_await engine.last_log_tail->set(tail);
      const auto limit = std::chrono::duration_cast<std::chrono::seconds>(timings.ready_deadline);
      co_return fail("Timed out after " + std::to_string(limit.count()) +
                     "s waiting for llama-server:\n" + tail);
    }

    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
    co_await engine.loading_message->set("Loading " + in.label + " (" + std::to_string(seconds) +
                                         "s \u00B7 -ngl " + std::to_string(in.settings.gpu_layers) +
                                         ")...");
    pause.expires_after(timings.poll_interval);
    co_await pause.async_wait(nothrow);
  }
}

asio::awaitable<Status> load_after_guard(EngineManager& engine, const LaunchInput& first) {
  co_await engine.last_error->set(std::nullopt);
  co_await engine_stop(engine);

  Status outcome = co_await launch_server(engine, first);
  if (outcome.has_value() || first.settings.gpu_layers <= 0) co_return outcome;

  const std::string first_error = outcome.error().message;
  co_await engine.loading_message->set(std::string("GPU offload failed; retrying on CPU (-ngl 0)..."));
  LaunchInput fallback = first;
  fallback.settings.gpu_layers = 0;
  fallback.label = first.label + " [CPU fallback]";
  Status second = co_await launch_server(engine, fallback);
  if (!second.has_value()) {
    co_return fail("GPU launch failed: " + first_error + "\nCPU fallback (-ngl 0) also failed: " +
                   second.error().message);
  }
  std::string tail = tail_log(server_log_path(engine.data_dir), 20);
  co_await engine.last_log_tail->set("GPU offload failed (" + first_error +
                                     "); fell back to CPU (-ngl 0).\n" + tail);
  co_return ok();
}

}  // namespace

void set_engine_timings_for_testing(EngineTimings timings) {
  std::lock_guard g(g_timings_mutex);
  g_timings = timings;
}

asio::awaitable<Status> engine_load(std::shared_ptr<EngineManager> engine, LoadRequest request) {
  LaunchInput input{server_exe_path(engine->data_dir), std::move(request.model_id),
                    std::move(request.label), std::move(request.model_path),
                    std::move(request.auxiliary_path), request.settings};

  std::optional<std::string> refusal;
  if (!is_file(input.exe)) {
    refusal = "llama-server is not installed. Click Install Vulkan GPU on Models & Engine first.";
  } else if (!is_file(input.model_path)) {
    refusal = "Model file missing: " + platform::path_to_text(input.model_path);
  } else if (input.auxiliary_path.has_value() && !is_file(*input.auxiliary_path)) {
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

using LoadChannel = core::EventChannel<Status>;

asio::awaitable<void> load_into_channel(std::shared_ptr<LoadChannel> channel,
                                        std::shared_ptr<EngineManager> engine, LoadRequest request) {
  channel->send(co_await engine_load(std::move(engine), std::move(request)));
  channel->finish();
}

}  // namespace

asio::awaitable<Status> spawn_engine_load(asio::any_io_executor executor,
                                          std::shared_ptr<EngineManager> engine,
                                          LoadRequest request) {
  auto channel = std::make_shared<LoadChannel>(executor);
  asio::co_spawn(executor, load_into_channel(channel, std::move(engine), std::move(request)),
                 [channel](std::exception_ptr error) {
                   if (!error) return;
                   std::string what = "unknown error";
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     what = e.what();
                   } catch (...) {
                   }
                   channel->send(fail("Model load failed: " + what));
                   channel->finish();
                 });
  auto outcome = co_await channel->receive();
  if (!outcome.has_value()) co_return fail("Model load failed: the load ended without an outcome");
  co_return std::move(*outcome);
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
