#include "agent/tools.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "agent/evaluator.h"
#include "core/text.h"
#include "platform/system.h"
#include "platform/workspace_fs.h"

namespace quillon::agent {

namespace {

using core::Json;
using core::is_ascii_letter;

// What read_file returns of a file, in characters; edit_file's whole-text
// bound, in bytes.
constexpr std::size_t kReadLimitChars = 6000;
constexpr std::uint64_t kMaxEditBytes = 64ull << 20;
constexpr std::size_t kReadPiece = 1 << 16;

constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kTooLargeToEdit = "file too large to edit (64 MiB at most)";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Absolute as Windows counts it, whatever the platform: a drive with a root
// (C:\x, C:/x), a verbatim or device prefix (\\?\..., \\.\...) or a network
// share (\\server\share...).
bool is_windows_absolute(std::string_view p) {
  if (p.size() >= 3 && is_ascii_letter(p[0]) && p[1] == ':' && is_separator(p[2])) return true;
  if (p.size() < 2 || !is_separator(p[0]) || !is_separator(p[1])) return false;
  const std::string_view rest = p.substr(2);
  if (rest.size() >= 2 && (rest[0] == '?' || rest[0] == '.') && is_separator(rest[1])) return true;
  std::size_t i = 0;
  while (i < rest.size() && !is_separator(rest[i])) ++i;
  const std::size_t server = i;
  if (server == 0 || i == rest.size()) return false;
  ++i;
  const std::size_t share_start = i;
  while (i < rest.size() && !is_separator(rest[i])) ++i;
  return i > share_start;
}

std::vector<std::string_view> split_components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || is_separator(p[i])) {
      if (i > start) out.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A path argument that passed the sandbox: the opened root, the path below
// it, the answer of resolve_workspace_path and the trimmed text that
// messages quote. Every use of the file goes through `root`, so the check
// is repeated by the system at the moment of use.
struct Target {
  platform::WorkspaceRoot root;
  std::string relative;  // components joined with "/"
  fs::path path;         // the canonical root joined with the components
  std::string quoted;
};

Result<Target> resolve_target(const fs::path& root, std::string_view text) {
  std::string p(core::trim_unicode(text));
  if (p.empty()) return fail("Empty path");
  if (is_windows_absolute(p)) return fail("Absolute paths forbidden: " + p);
  const std::vector<std::string_view> components = split_components(p);
  const bool drive_prefix = p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':';
  bool traversal = drive_prefix || is_separator(p[0]);
  for (std::string_view c : components) traversal = traversal || c == "..";
  if (traversal) return fail("Path traversal blocked: " + p);

  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail("Workspace root invalid: " + ec.message());
  auto opened = platform::WorkspaceRoot::open(canonical_root);
  if (!opened.has_value()) return fail("Workspace root invalid: " + opened.error().message);

  std::string relative;
  fs::path candidate = canonical_root;
  for (std::string_view c : components) {
    if (c == ".") continue;
    if (!relative.empty()) relative.push_back('/');
    relative.append(c);
    candidate /= platform::path_from_text(c);
  }
  // Only an escape is refused here; any other trouble with the path (a
  // missing file, a loop, a name too long, no access) is the tool's own
  // error, reported when it uses the path.
  auto checked = opened.value().check(relative);
  if (!checked.has_value() && checked.error().kind == platform::FsFailure::kEscaped) {
    return fail("Escaped workspace root: " + p);
  }
  return Target{std::move(opened).value(), std::move(relative), std::move(candidate), std::move(p)};
}

// A failure of the file layer as a tool's message: an escape in the
// sandbox's words, anything else after the tool's prefix.
std::string file_error(const Target& target, const platform::FsError& error, const char* prefix) {
  if (error.kind == platform::FsFailure::kEscaped) return "Escaped workspace root: " + target.quoted;
  return prefix + error.message;
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Reads the file to its end in pieces, checking that the whole is UTF-8
// (a sequence may span two pieces), and keeps the first `limit_chars`
// characters, or everything when `limit_chars` is npos. Memory stays at a
// piece plus what is kept.
Result<std::string> read_text(platform::ReadableFile& file, std::size_t limit_chars) {
  std::string kept;
  std::size_t kept_chars = 0;
  std::string buffer(kReadPiece + 4, '\0');
  std::size_t carried = 0;  // bytes of an unfinished sequence at the buffer's start
  for (;;) {
    auto n = file.read(buffer.data() + carried, kReadPiece);
    if (!n.has_value()) return fail(n.error().message);
    const std::string_view data(buffer.data(), carried + n.value());
    const bool end = n.value() == 0;
    const std::string_view whole = end ? data : data.substr(0, core::utf8_complete_size(data));
    if (!core::is_valid_utf8(whole)) return fail(kInvalidUtf8);
    if (kept_chars < limit_chars) {
      const std::size_t take = core::utf8_prefix_size(whole, limit_chars - kept_chars);
      kept.append(whole.substr(0, take));
      kept_chars = take < whole.size() ? limit_chars : kept_chars + count_chars(whole);
    }
    if (end) return kept;
    carried = data.size() - whole.size();
    std::copy(data.end() - static_cast<std::ptrdiff_t>(carried), data.end(), buffer.begin());
  }
}

// ---------------------------------------------------------------------------
// Results and arguments

std::string failure(const std::string& message) {
  return core::dump_compact(Json{{"error", message}, {"ok", false}});
}

// A text argument: the string under `key` of an object, else empty.
std::string text_argument(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

ToolOutcome done(Json result) { return ToolOutcome{core::dump_compact(result), false}; }

ToolOutcome write_plan(const Json& arguments, std::vector<PlanStepState>& plan) {
  std::vector<PlanStepState> steps;
  if (arguments.is_object()) {
    auto it = arguments.find("steps");
    if (it != arguments.end() && it->is_array()) {
      for (const auto& item : *it) {
        if (!item.is_string()) continue;
        steps.push_back(PlanStepState{item.get<std::string>(), steps.empty() ? "in_progress" : "pending"});
      }
    }
  }
  plan = std::move(steps);
  return done(Json{{"ok", true}, {"step_count", plan.size()}});
}

ToolOutcome list_files(const fs::path& root) {
  return done(Json{{"files", list_workspace_files(root)}, {"ok", true}});
}

ToolOutcome read_file(const fs::path& root, const Json& arguments) {
  const std::string path = text_argument(arguments, "path");
  auto target = resolve_target(root, path);
  if (!target.has_value()) return ToolOutcome{failure(target.error().message), false};
  auto file = target->root.open_for_read(target->relative);
  if (!file.has_value()) return ToolOutcome{failure(file_error(*target, file.error(), "Read error: ")), false};
  auto text = read_text(file.value(), kReadLimitChars);
  if (!text.has_value()) return ToolOutcome{failure("Read error: " + text.error().message), false};
  return done(Json{{"content", std::move(text).value()}, {"ok", true}, {"path", path}});
}

ToolOutcome write_file(const fs::path& root, const Json& arguments, std::vector<PlanStepState>& plan) {
  const std::string path = text_argument(arguments, "path");
  auto target = resolve_target(root, path);
  if (!target.has_value()) return ToolOutcome{failure(target.error().message), false};
  (void)target->root.make_parents(target->relative);  // a failure shows in the write below
  const std::string content = text_argument(arguments, "content");
  auto written = target->root.replace_file(target->relative, content);
  if (!written.has_value()) {
    return ToolOutcome{failure(file_error(*target, written.error(), "Write error: ")), false};
  }
  advance_plan(plan);
  return done(Json{{"bytes", content.size()}, {"ok", true}, {"path", path}});
}

// The whole text of a file for edit_file, bounded before it is read.
Result<std::string> read_for_edit(const Target& target) {
  auto file = target.root.open_for_read(target.relative);
  if (!file.has_value()) return fail(file_error(target, file.error(), "File not found: "));
  if (file->size() > kMaxEditBytes) return fail(std::string("File not found: ") + kTooLargeToEdit);
  auto text = read_text(file.value(), std::string::npos);
  if (!text.has_value()) return fail("File not found: " + text.error().message);
  if (text->size() > kMaxEditBytes) return fail(std::string("File not found: ") + kTooLargeToEdit);
  return text;
}

ToolOutcome edit_file(const fs::path& root, const Json& arguments, std::vector<PlanStepState>& plan) {
  const std::string path = text_argument(arguments, "path");
  auto target = resolve_target(root, path);
  if (!target.has_value()) return ToolOutcome{failure(target.error().message), false};
  auto text = read_for_edit(target.value());
  if (!text.has_value()) return ToolOutcome{failure(text.error().message), false};
  const std::string target_text = text_argument(arguments, "target");
  const std::size_t at = target_text.empty() ? std::string::npos : text.value().find(target_text);
  if (at == std::string::npos) return ToolOutcome{failure("Target text not found"), false};
  std::string updated = std::move(text).value();
  updated.replace(at, target_text.size(), text_argument(arguments, "replacement"));
  auto written = target->root.replace_file(target->relative, updated);
  if (!written.has_value()) {
    return ToolOutcome{failure(file_error(*target, written.error(), "Edit write error: ")), false};
  }
  advance_plan(plan);
  return done(Json{{"bytes", updated.size()}, {"ok", true}, {"path", path}});
}

ToolOutcome calculate(const Json& arguments) {
  auto value = evaluate_expression(text_argument(arguments, "expression"));
  if (!value.has_value()) return ToolOutcome{failure(value.error().message), false};
  return done(Json{{"ok", true}, {"result", calculation_result(value.value())}});
}

ToolOutcome finish(const Json& arguments, std::vector<PlanStepState>& plan) {
  for (auto& step : plan) step.status = "done";
  const std::string summary = summary_argument(arguments).value_or("Done.");
  return ToolOutcome{core::dump_compact(Json{{"finished", true}, {"ok", true}, {"summary", summary}}), true};
}

}  // namespace

Result<fs::path> resolve_workspace_path(const fs::path& root, std::string_view text) {
  auto target = resolve_target(root, text);
  if (!target.has_value()) return std::move(target).error();
  return std::move(target->path);
}

std::optional<std::string> summary_argument(const core::Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find("summary");
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void advance_plan(std::vector<PlanStepState>& plan) {
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].status != "in_progress") continue;
    plan[i].status = "done";
    if (i + 1 < plan.size()) plan[i + 1].status = "in_progress";
    return;
  }
}

core::Json calculation_result(double value) {
  const double whole = std::round(value);
  if (std::fabs(value - whole) < 1e-9) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (whole >= kTwoTo63) return Json(std::numeric_limits<std::int64_t>::max());
    if (whole <= -kTwoTo63) return Json(std::numeric_limits<std::int64_t>::min());
    return Json(static_cast<std::int64_t>(whole));
  }
  return Json(std::round(value * 1e6) / 1e6);
}

ToolOutcome execute_tool(const fs::path& root, std::string_view name, const core::Json& arguments,
                         std::vector<PlanStepState>& plan) {
  try {
    if (name == "write_plan") return write_plan(arguments, plan);
    if (name == "list_files") return list_files(root);
    if (name == "read_file") return read_file(root, arguments);
    if (name == "write_file") return write_file(root, arguments, plan);
    if (name == "edit_file") return edit_file(root, arguments, plan);
    if (name == "calculate") return calculate(arguments);
    if (name == "finish") return finish(arguments, plan);
  } catch (const std::bad_alloc&) {
    // Memory ran out inside the tool: its own failure, in its own words.
    // The tools change the plan only after their last step, so it is as it
    // was.
    const std::string out_of_memory = std::system_category().message(ENOMEM);
    const char* prefix = name == "read_file"    ? "Read error: "
                         : name == "write_file" ? "Write error: "
                         : name == "edit_file"  ? "Edit write error: "
                                                : "";
    return ToolOutcome{failure(prefix + out_of_memory), false};
  }
  return ToolOutcome{failure("Unknown tool: " + std::string(name)), false};
}

}  // namespace quillon::agent
