/*
 * Works through one goal as a coroutine: each step sends the whole conversation to the model,
 * takes a tool call out of the reply, runs it and appends the result as the next user turn. The
 * loop ends on a stop request, a failed completion, a reply without a call, the finish tool or the
 * step limit, and a record function stores each ending. The shared AgentState sits behind an async
 * lock that the loop takes around record updates but not while the model is generating. An
 * exception that escapes the loop is recorded as a failure by the outer coroutine.
 */
#include "agent/run_agent.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "agent/tool_call.h"
#include "agent/tools.h"
#include "catalog/prompt.h"
#include "engine/engine.h"
#include "platform/platform_texts.h"

namespace quillon::agent {

namespace {

constexpr std::string_view kPromptHead =
    "You are Quillon, an autonomous offline engineering and research agent running locally on ";
// The tool names must match those execute_tool compares against, and the tags those that
// parse_tool_call and agent_stop_list use. Changing one side alone makes the model's calls
// unrecognised.
constexpr std::string_view kPromptBody =
    ".\n"
    "Work methodically through multi-step tasks using the following JSON tools inside <tool_call> tags:\n"
    "1. write_plan: {\"steps\": [\"step1\", \"step2\", ...]}\n"
    "2. list_files: {}\n"
    "3. read_file: {\"path\": \"relative/path\"}\n"
    "4. write_file: {\"path\": \"relative/path\", \"content\": \"full text\"}\n"
    "5. edit_file: {\"path\": \"relative/path\", \"target\": \"exact old text\", \"replacement\": \"new text\"}\n"
    "6. calculate: {\"expression\": \"arithmetic or math expression\"}\n"
    "7. finish: {\"summary\": \"concise verified outcome\"}\n"
    "Emit exactly ONE tool call per turn formatted strictly as:\n"
    "<tool_call>\n"
    "{\"name\": \"...\", \"arguments\": {...}}\n"
    "</tool_call>\n"
    "Wait for <tool_response> before continuing. Always inspect existing files before editing, verify "
    "math via calculate, and call finish when all requirements pass.";

constexpr std::uint32_t kMaxSteps = 24;

// What the piece callback gathers; the callback runs on the completion's own
// strand, the run reads it after the completion has returned.
struct Gathered {
  // Guards both fields below, since writer and reader may be on different threads.
  std::mutex mutex;
  std::string text;
  double tps = 0.0;
};

// The record updates are plain functions: the coroutines below keep their
// own full-expressions free of temporaries and braced lists, which g++ 12
// does not always destroy exactly once inside a coroutine.

void record_pause(AgentState& state, const fs::path& runs_dir) {
  // Like the other record functions, this expects the caller to hold the state's lock.
  state.running = false;
  state.status = "Paused by user";
  save_latest_run(runs_dir, state);
}

// Changes only the state in memory; the file gets this status with the next save. The leading word
// "Step" is what load_latest_run looks for to recognise an interrupted run.
void record_step_start(AgentState& state, std::uint32_t step, std::uint32_t max) {
  state.current_step = step;
  state.status = "Step " + std::to_string(step) + "/" + std::to_string(max) + ": thinking...";
}

void record_failure(AgentState& state, const fs::path& runs_dir, const std::string& message) {
  state.running = false;
  state.status = "Failed";
  state.error = message;
  save_latest_run(runs_dir, state);
}

// The log keeps at most 220 characters of the answer, while the summary keeps all of it.
void record_direct_answer(AgentState& state, const fs::path& runs_dir, std::uint32_t step,
                          const std::string& answer, double tps) {
  AgentLogEntry entry;
  entry.step = step;
  entry.tool_name = "response";
  entry.result_preview = preview_text(answer, 220);
  entry.ok = true;
  entry.tps = tps;
  state.logs.push_back(std::move(entry));
  state.running = false;
  state.status = "Completed (direct answer)";
  state.summary = answer;
  save_latest_run(runs_dir, state);
}

// The result's "ok" when it is an object holding a boolean there, else false.
bool result_ok(const std::string& result_json) {
  // Parsing runs with exceptions off: text that is not JSON gives a discarded value, which is no
  // object and so counts as false.
  const core::Json result = core::Json::parse(result_json, nullptr, false);
  if (!result.is_object()) return false;
  auto it = result.find("ok");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

void record_tool_step(AgentState& state, const AgentRun& run, std::uint32_t step, const ToolCall& call,
                      const ToolOutcome& outcome, const std::vector<PlanStepState>& plan, double tps) {
  state.plan = plan;
  // Listed afresh after the tool has run, so a file it just created already appears in the record.
  state.files = list_workspace_files(run.workspace_root);
  AgentLogEntry entry;
  entry.step = step;
  entry.tool_name = call.name;
  entry.args_preview = preview_text(core::dump_compact(call.arguments), 140);
  entry.result_preview = preview_text(outcome.result_json, 220);
  // A tool that answers {"error": ..., "ok": false} is logged as failed, yet the run goes on and
  // the model sees the error.
  entry.ok = result_ok(outcome.result_json);
  entry.tps = tps;
  state.logs.push_back(std::move(entry));
  if (outcome.finished) {
    state.running = false;
    state.status = "Completed";
    state.summary = summary_argument(call.arguments).value_or("Task completed.");
  }
  save_latest_run(run.runs_dir, state);
}

void record_step_limit(AgentState& state, const fs::path& runs_dir, std::uint32_t max) {
  if (!state.running) return;
  state.running = false;
  state.status = "Reached step limit (" + std::to_string(max) + ")";
  save_latest_run(runs_dir, state);
}

// An exception becomes an ordinary tool result with finished false, so it costs one step instead
// of ending the run.
ToolOutcome run_tool(const AgentRun& run, const ToolCall& call, std::vector<PlanStepState>& plan) {
  try {
    return execute_tool(run.workspace_root, call.name, call.arguments, plan);
  } catch (const std::exception& e) {
    // Only allocation failures can come here; the model hears of it.
    return ToolOutcome{core::dump_compact(core::Json{{"error", e.what()}, {"ok", false}}), false};
  }
}

// Stopping at the closing tag ends generation after the first call, which holds the model to one
// call per turn.
std::vector<std::string> agent_stop_list() {
  return std::vector<std::string>{"<|im_end|>", "<|endoftext|>", "</tool_call>"};
}

catalog::ChatTurn turn(std::string role, std::string content) {
  return catalog::ChatTurn{std::move(role), std::move(content)};
}

// The captured shared pointer keeps the buffer alive for as long as the callback exists, whatever
// happens to the coroutine. The speed is taken only from the final piece.
engine::PieceCallback gathering_callback(std::shared_ptr<Gathered> gathered) {
  return [gathered](std::string_view piece, bool done, double tok_s) {
    std::lock_guard g(gathered->mutex);
    gathered->text.append(piece);
    if (done) gathered->tps = tok_s;
  };
}

// The reply with a closing tag put back: the stop list makes the server
// drop it.
std::string repaired(std::string reply) {
  // Without the closing tag, parse_tool_call would fall back to the span from the first brace to
  // the last, and a brace in prose before the call would spoil it. A reply with no opening tag is
  // left alone.
  if (reply.find("<tool_call>") != std::string::npos && reply.find("</tool_call>") == std::string::npos) {
    reply += "\n</tool_call>";
  }
  return reply;
}

std::string chosen_reply(const std::string& reply) {
  catalog::ReplyParts parts = catalog::split_reply(reply, false);
  return parts.answer.empty() ? reply : std::move(parts.answer);
}

// Takes the run by reference, so the caller must keep it alive until this coroutine ends.
asio::awaitable<void> run_steps(AgentRun& run) {
  std::vector<catalog::ChatTurn> conversation;
  conversation.push_back(turn("user", run.goal));
  std::vector<PlanStepState> plan;
  const std::uint32_t max = clamp_max_steps(run.requested_steps);

  for (std::uint32_t step = 1; step <= max; ++step) {
    if (run.stop.stopped()) {
      auto state = co_await run.state->lock();
      record_pause(*state, run.runs_dir);
      co_return;
    }
    {
      // The block releases the lock before the completion starts, so others can read the state
      // while the model is generating.
      auto state = co_await run.state->lock();
      record_step_start(*state, step, max);
    }

    config::InferenceConfig settings = run.settings;
    settings.temperature = 0.0f;
    std::string prompt = catalog::build_chat_prompt(agent_system_prompt(), conversation, false);
    std::vector<std::string> stop_list = agent_stop_list();
    auto gathered = std::make_shared<Gathered>();
    engine::PieceCallback on_piece = gathering_callback(gathered);
    Status completed = co_await engine::stream_completion(*run.engine, std::move(prompt), std::move(settings),
                                                          std::move(stop_list), std::move(on_piece));
    if (!completed.has_value()) {
      auto state = co_await run.state->lock();
      record_failure(*state, run.runs_dir, completed.error().message);
      co_return;
    }
    std::string reply;
    double tps = 0.0;
    {
      // The guard must be gone before the next co_await: a std::mutex has to be unlocked by the
      // thread that locked it, and a coroutine may resume on another.
      std::lock_guard g(gathered->mutex);
      reply = repaired(std::move(gathered->text));
      tps = round_tenth(gathered->tps);
    }
    // Checked again because a stop may arrive during the completion. The reply is then dropped
    // before its tool can touch the workspace.
    if (run.stop.stopped()) {
      auto state = co_await run.state->lock();
      record_pause(*state, run.runs_dir);
      co_return;
    }

    std::string chosen = chosen_reply(reply);
    conversation.push_back(turn("assistant", chosen));
    std::optional<ToolCall> call = parse_tool_call(chosen);
    // A call that does not parse also counts as a direct answer and ends the run.
    if (!call.has_value()) {
      auto state = co_await run.state->lock();
      record_direct_answer(*state, run.runs_dir, step, chosen, tps);
      co_return;
    }

    // The tool runs before the lock is taken, and it changes the local plan, which
    // record_tool_step then copies into the state.
    ToolOutcome outcome = run_tool(run, *call, plan);
    // Held to the end of the loop body and released there, before the next step locks the state
    // again.
    auto state = co_await run.state->lock();
    record_tool_step(*state, run, step, *call, outcome, plan, tps);
    if (outcome.finished) co_return;
    conversation.push_back(turn("user", "<tool_response>\n" + outcome.result_json + "\n</tool_response>"));
  }

  auto state = co_await run.state->lock();
  record_step_limit(*state, run.runs_dir, max);
}

}  // namespace

// Built on first use and kept, so the returned view stays valid for the rest of the program.
std::string_view agent_system_prompt() {
  static const std::string prompt =
      std::string(kPromptHead) + std::string(platform::platform_texts().system_name) + std::string(kPromptBody);
  return prompt;
}

std::uint32_t clamp_max_steps(std::uint32_t requested) {
  if (requested == 0) return 1;
  return requested > kMaxSteps ? kMaxSteps : requested;
}

// For example, 12.34 gives 123.4, then 123, then 12.3, while -0.25 gives -2.5, then -3, then -0.3.
double round_tenth(double value) { return std::round(value * 10.0) / 10.0; }

// The run is taken by value so that it lives in this coroutine's frame, where the reference held
// by run_steps stays valid.
asio::awaitable<void> run_agent(AgentRun run) {
  std::optional<std::string> broke;
  try {
    co_await run_steps(run);
  } catch (const std::exception& e) {
    // The message is carried out of the handler because co_await is not allowed inside a catch
    // block. Unwinding has released any lock run_steps held, so the state can be locked again
    // below.
    broke = e.what();
  }
  if (!broke.has_value()) co_return;
  // Nothing above throws but allocation; should it, the run still ends.
  auto state = co_await run.state->lock();
  record_failure(*state, run.runs_dir, *broke);
}

}  // namespace quillon::agent
