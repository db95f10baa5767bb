#pragma once
// The agent's seven tools and the workspace sandbox. Blocking file
// operations on the calling thread; no locks, no state of their own.
// Includes nlohmann-json: include from .cpp files only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_state.h"
#include "core/json.h"
#include "core/result.h"

namespace quillon::agent {

struct ToolOutcome {
  std::string result_json;  // compact, keys alphabetical, always holds "ok"
  bool finished = false;    // only `finish` sets it
};

// Runs the tool `name` (matched exactly: write_plan, list_files, read_file,
// write_file, edit_file, calculate, finish) with its arguments inside the
// workspace `root`, changing `plan` in place. Never fails: a failure is the
// result {"error":message,"ok":false}, and a failed tool leaves the plan as
// it was.
ToolOutcome execute_tool(const fs::path& root, std::string_view name, const core::Json& arguments,
                         std::vector<PlanStepState>& plan);

// The path inside the workspace that a tool's path argument names: the
// canonical root joined with the argument's components. Refused on the text
// alone (empty, Windows-style absolute, a drive prefix, a leading root, a
// ".." component), then when the place it reaches, with every link on the
// way followed (a dangling last link too) or else its nearest existing
// ancestor, is not inside the canonical root compared component by
// component.
Result<fs::path> resolve_workspace_path(const fs::path& root, std::string_view text);

// The "summary" argument of a `finish` call: the text under "summary" when
// the arguments are an object holding one, else nothing.
std::optional<std::string> summary_argument(const core::Json& arguments);

// Moves the first "in_progress" step to "done" and the step after it, if
// any, to "in_progress".
void advance_plan(std::vector<PlanStepState>& plan);

// The value that `calculate` reports: a whole value as a JSON integer (cut to
// the 64-bit range), any other rounded to six decimals.
core::Json calculation_result(double value);

}  // namespace quillon::agent
