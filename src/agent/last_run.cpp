// The record of the last run: its JSON forms and the file runs/latest_run.json.

#include <cstdio>
#include <fstream>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "agent/agent_state.h"
#include "core/json.h"
#include "core/record_reader.h"
#include "core/text.h"
#include "platform/file_sync.h"
#include "platform/workspace_fs.h"

namespace quillon::agent {

namespace {

using core::OrderedJson;
using core::Schema;

// Builds the record description once and hands out a reference that stays valid until the program
// ends, since the statics are never rebuilt. The order of the fields is a contract with
// agent_state_from_value, which picks values by position: a field inserted in the middle shifts
// every index after it, so both must change together.
const Schema& agent_state_schema() {
  static const auto plan_step = Schema::record(
      "PlanStepState", {{"title", Schema::string()}, {"status", Schema::string()}});
  static const auto log_entry = Schema::record("AgentLogEntry", {
                                                                    {"step", Schema::u32()},
                                                                    {"tool_name", Schema::string()},
                                                                    {"args_preview", Schema::string()},
                                                                    {"result_preview", Schema::string()},
                                                                    {"ok", Schema::boolean()},
                                                                    {"tps", Schema::optional(Schema::f64())},
                                                                });
  static const auto state = Schema::record("AgentState", {
                                                             {"running", Schema::boolean()},
                                                             {"goal", Schema::string()},
                                                             {"workspace_dir", Schema::string()},
                                                             {"status", Schema::string()},
                                                             {"current_step", Schema::u32()},
                                                             {"max_steps", Schema::u32()},
                                                             {"plan", Schema::list(plan_step)},
                                                             {"files", Schema::list(Schema::string())},
                                                             {"logs", Schema::list(log_entry)},
                                                             {"summary", Schema::optional(Schema::string())},
                                                             {"error", Schema::optional(Schema::string())},
                                                         });
  return *state;
}

// Null becomes an empty optional, while an empty string stays a present value, so the two remain
// distinct after loading.
std::optional<std::string> optional_text(core::Value& value) {
  if (value.is_null()) return std::nullopt;
  return value.take_str();
}

// Relies on the value having been read against agent_state_schema: nothing here checks sizes or
// kinds, and indexes 0 to 10 follow the schema's fields, so f[6] is the plan and f[8] the logs.
// The same holds one level down for the two fields of a plan step and the six of a log entry.
AgentState agent_state_from_value(core::Value value) {
  auto& f = value.items();
  AgentState s;
  s.running = f[0].boolean();
  s.goal = f[1].take_str();
  s.workspace_dir = f[2].take_str();
  s.status = f[3].take_str();
  s.current_step = f[4].u32();
  s.max_steps = f[5].u32();
  for (auto& step : f[6].items()) {
    auto& p = step.items();
    s.plan.push_back(PlanStepState{p[0].take_str(), p[1].take_str()});
  }
  for (auto& file : f[7].items()) s.files.push_back(file.take_str());
  for (auto& entry : f[8].items()) {
    auto& e = entry.items();
    AgentLogEntry log;
    log.step = e[0].u32();
    log.tool_name = e[1].take_str();
    log.args_preview = e[2].take_str();
    log.result_preview = e[3].take_str();
    log.ok = e[4].boolean();
    // A null speed leaves log.tps empty, and agent_state_to_pretty_json turns that back into null.
    if (!e[5].is_null()) log.tps = e[5].f64();
    s.logs.push_back(std::move(log));
  }
  s.summary = optional_text(f[9]);
  s.error = optional_text(f[10]);
  return s;
}

}  // namespace

// The keys must spell the schema's names, because the text written here is what parse_agent_state
// reads back later. A field added to AgentState has to be added here, in the schema and in
// agent_state_from_value, or it is lost between save and load.
std::string agent_state_to_pretty_json(const AgentState& s) {
  OrderedJson j = OrderedJson::object();
  j["running"] = s.running;
  j["goal"] = s.goal;
  j["workspace_dir"] = s.workspace_dir;
  j["status"] = s.status;
  j["current_step"] = s.current_step;
  j["max_steps"] = s.max_steps;
  OrderedJson plan = OrderedJson::array();
  for (const auto& step : s.plan) {
    OrderedJson p = OrderedJson::object();
    p["title"] = step.title;
    p["status"] = step.status;
    plan.push_back(std::move(p));
  }
  j["plan"] = std::move(plan);
  j["files"] = s.files;
  OrderedJson logs = OrderedJson::array();
  for (const auto& entry : s.logs) {
    OrderedJson e = OrderedJson::object();
    e["step"] = entry.step;
    e["tool_name"] = entry.tool_name;
    e["args_preview"] = entry.args_preview;
    e["result_preview"] = entry.result_preview;
    e["ok"] = entry.ok;
    // Both branches must yield one type, hence the explicit OrderedJson around the null. The key
    // is written even without a speed.
    e["tps"] = entry.tps.has_value() ? core::f64_json<OrderedJson>(*entry.tps) : OrderedJson(nullptr);
    logs.push_back(std::move(e));
  }
  j["logs"] = std::move(logs);
  j["summary"] = core::optional_json<OrderedJson>(s.summary);
  j["error"] = core::optional_json<OrderedJson>(s.error);
  return core::dump_pretty(j);
}

// Text left over after the record is refused too, not ignored. Only the reader's message is passed
// on as the error.
Result<AgentState> parse_agent_state(std::string_view text) {
  auto value = core::read_record(text, agent_state_schema(), core::Trailing::kForbid);
  if (!value.has_value()) return fail(value.error().message);
  return agent_state_from_value(std::move(value).value());
}

namespace {

// The whole file as bytes, when it is a regular file that reads to its end.
// A pipe or a device in its place is refused at once instead of waited on.
std::optional<std::string> read_whole_file(const fs::path& path) {
  auto file = platform::open_regular_file(path);
  if (!file.has_value()) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // A read of zero bytes marks the end. A read that fails midway drops what was gathered, so the
    // caller gets the whole content or nothing, never a truncated record.
    auto n = file->read(buffer, sizeof buffer);
    if (!n.has_value()) return std::nullopt;
    if (n.value() == 0) return bytes;
    bytes.append(buffer, n.value());
  }
}

}  // namespace

// The caller's fallback comes back unchanged when the file is missing, cannot be read, is not
// valid UTF-8 or does not match the schema. The caller is not told which of these happened.
AgentState load_latest_run(const fs::path& data_dir, AgentState fallback) {
  std::optional<std::string> text;
  try {
    text = read_whole_file(data_dir / "runs" / "latest_run.json");
  } catch (const std::bad_alloc&) {
    return fallback;  // a file too large to hold is as unreadable as any other
  }
  if (!text.has_value() || !core::is_valid_utf8(*text)) return fallback;
  auto parsed = parse_agent_state(*text);
  if (!parsed.has_value()) return fallback;
  AgentState state = std::move(parsed).value();
  // The task that wrote the file is not resumed by loading it, so the loaded record must not claim
  // to be running.
  state.running = false;
  // A file saved between two steps holds a status such as "Step 3/24: thinking...", set by
  // record_step_start, and is shown as interrupted. Final texts such as "Completed", "Failed" or
  // "Reached step limit (24)" match neither test and are kept.
  if (core::starts_with(state.status, "Step") || state.status == "Running") {
    state.status = "Interrupted (ready)";
  }
  return state;
}

// Writes the complete state each time, not a difference. The outcome is dropped, so a run goes on
// even when its record cannot be stored.
void save_latest_run(const fs::path& runs_dir, const AgentState& state) {
  // A failed write leaves the previous file in place.
  (void)platform::replace_file_whole(runs_dir / "latest_run.json", agent_state_to_pretty_json(state));
}

}  // namespace quillon::agent
