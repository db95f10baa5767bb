// The agent handlers: start and stop.

#include <exception>
#include <iostream>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/run_agent.h"
#include "core/text.h"
#include "platform/system.h"
#include "server/envelope.h"
#include "server/handlers.h"

namespace quillon::server {

namespace {

constexpr std::uint32_t kDefaultSteps = 12;

// The worker pool under a connection's strand: the run must not be tied to
// the connection that started it.
asio::any_io_executor pool_executor(const asio::any_io_executor& executor) {
  if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return executor;
}

void log_run_failure(std::exception_ptr failure) {
  if (failure) std::cerr << "agent run ended by an exception: " << exception_text(failure) << "\n";
}

// The reset of a start, under the state's lock: the workspace folder made
// (a failure shows in the tools' own errors) and listed afresh.
void reset_record(agent::AgentState& record, const std::string& goal, std::uint32_t requested) {
  std::error_code ec;
  std::filesystem::create_directories(platform::path_from_text(record.workspace_dir), ec);
  record.running = true;
  record.goal = goal;
  record.status = "Step 1 running...";
  record.current_step = 0;
  record.max_steps = agent::clamp_max_steps(requested);
  record.plan.clear();
  record.logs.clear();
  record.summary.reset();
  record.error.reset();
  record.files = agent::list_workspace_files(platform::path_from_text(record.workspace_dir));
}

// Clears the stop, subscribes the run's receiver and spawns the run, with
// no handle kept.
void spawn_run(const asio::any_io_executor& executor, const StatePtr& state, std::string goal,
               std::uint32_t requested, config::InferenceConfig settings, std::filesystem::path workspace_root) {
  agent::AgentManager& manager = *state->agent;
  manager.stop.set(false);
  agent::AgentRun run{.goal = std::move(goal),
                      .requested_steps = requested,
                      .settings = std::move(settings),
                      .runs_dir = manager.runs_dir,
                      .workspace_root = std::move(workspace_root),
                      .stop = manager.stop.subscribe(),
                      .state = manager.state,
                      .engine = state->engine};
  asio::co_spawn(asio::make_strand(pool_executor(executor)), agent::run_agent(std::move(run)), log_run_failure);
}

}  // namespace

asio::awaitable<Response> agent_start(StatePtr state, AgentStartReq request) {
  config::InferenceConfig settings = co_await state->config.get();
  const std::uint32_t requested = request.max_steps.value_or(kDefaultSteps);
  std::string goal(core::trim_unicode(request.goal));
  if (goal.empty()) co_return error_reply(400, "Agent goal cannot be empty");

  std::filesystem::path workspace_root;
  {
    auto record = co_await state->agent->state->lock();
    if (record->running) co_return error_reply(400, "Agent task already running");
    reset_record(*record, goal, requested);
    workspace_root = platform::path_from_text(record->workspace_dir);
  }
  // Not saved: latest_run.json keeps the previous run until this one saves.
  auto executor = co_await asio::this_coro::executor;
  spawn_run(executor, state, std::move(goal), requested, std::move(settings), std::move(workspace_root));
  co_return ok_reply(202);
}

asio::awaitable<Response> agent_stop(StatePtr state) {
  state->agent->stop.set_if_listening(true);
  state->engine->generation_stop->notify_all();
  co_return ok_reply(200);
}

}  // namespace quillon::server
