#include "agent/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "agent/evaluator.h"
#include "core/text.h"

namespace quillon::agent {

namespace {

using core::Json;

// Links followed while looking for the place a path reaches; the kernel
// gives up after as many (ELOOP).
constexpr int kMaxLinkHops = 40;

constexpr const char* kNulInName = "file name contained an unexpected NUL byte";

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

std::string errno_text(int error) { return std::system_category().message(error); }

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

bool is_inside(const fs::path& root, const fs::path& path) {
  auto q = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++q) {
    if (q == path.end() || *r != *q) return false;
  }
  return true;
}

// The canonical place that `path` (absolute) reaches: its own canonical form
// when it exists; else, for its deepest existing ancestor, the place that
// ancestor's link leads to (followed again, with the missing rest below it)
// when it is a symbolic link, or its canonical form otherwise. Nullopt when
// the place cannot be told (too many links, an unexpected error): the caller
// refuses then.
std::optional<fs::path> reached_place(fs::path path) {
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    std::error_code ec;
    if (!has_nul(path)) {
      fs::path canonical = fs::canonical(path, ec);
      if (!ec) return canonical;
    }
    fs::path existing = path;
    fs::path rest;
    fs::file_status status;
    for (;;) {
      if (!has_nul(existing)) {
        status = fs::symlink_status(existing, ec);
        if (!ec && fs::exists(status)) break;
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
          return std::nullopt;
        }
      }
      if (!existing.has_relative_path()) return std::nullopt;  // not even the file-system root
      rest = rest.empty() ? existing.filename() : existing.filename() / rest;
      existing = existing.parent_path();
    }
    if (!fs::is_symlink(status)) {
      fs::path canonical = fs::canonical(existing, ec);
      if (ec) return std::nullopt;
      return canonical;
    }
    // A link that does not lead to an existing place (or leads through a
    // missing part): writing through it would create its target, so the
    // target is what must lie inside.
    fs::path target = fs::read_symlink(existing, ec);
    if (ec) return std::nullopt;
    fs::path next = target.is_absolute() ? target : existing.parent_path() / target;
    path = rest.empty() ? next : next / rest;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// File access

Result<std::string> read_text_file(const fs::path& path) {
  if (has_nul(path)) return fail(kNulInName);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(errno_text(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!core::is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Status write_file_bytes(const fs::path& path, std::string_view bytes) {
  if (has_nul(path)) return fail(kNulInName);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(errno_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(errno_text(errno));
  return ok();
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

// The first `limit` scalar values of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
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
  auto resolved = resolve_workspace_path(root, path);
  if (!resolved.has_value()) return ToolOutcome{failure(resolved.error().message), false};
  auto text = read_text_file(resolved.value());
  if (!text.has_value()) return ToolOutcome{failure("Read error: " + text.error().message), false};
  return done(Json{{"content", first_chars(text.value(), 6000)}, {"ok", true}, {"path", path}});
}

ToolOutcome write_file(const fs::path& root, const Json& arguments, std::vector<PlanStepState>& plan) {
  const std::string path = text_argument(arguments, "path");
  auto resolved = resolve_workspace_path(root, path);
  if (!resolved.has_value()) return ToolOutcome{failure(resolved.error().message), false};
  const fs::path parent = resolved.value().parent_path();
  if (!parent.empty() && !has_nul(parent)) {
    std::error_code ec;
    fs::create_directories(parent, ec);  // a failure shows in the write below
  }
  const std::string content = text_argument(arguments, "content");
  Status written = write_file_bytes(resolved.value(), content);
  if (!written.has_value()) return ToolOutcome{failure("Write error: " + written.error().message), false};
  advance_plan(plan);
  return done(Json{{"bytes", content.size()}, {"ok", true}, {"path", path}});
}

ToolOutcome edit_file(const fs::path& root, const Json& arguments, std::vector<PlanStepState>& plan) {
  const std::string path = text_argument(arguments, "path");
  auto resolved = resolve_workspace_path(root, path);
  if (!resolved.has_value()) return ToolOutcome{failure(resolved.error().message), false};
  auto text = read_text_file(resolved.value());
  if (!text.has_value()) return ToolOutcome{failure("File not found: " + text.error().message), false};
  const std::string target = text_argument(arguments, "target");
  const std::size_t at = target.empty() ? std::string::npos : text.value().find(target);
  if (at == std::string::npos) return ToolOutcome{failure("Target text not found"), false};
  std::string updated = std::move(text).value();
  updated.replace(at, target.size(), text_argument(arguments, "replacement"));
  Status written = write_file_bytes(resolved.value(), updated);
  if (!written.has_value()) {
    return ToolOutcome{failure("Edit write error: " + written.error().message), false};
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
  std::string summary = "Done.";
  if (arguments.is_object()) {
    auto it = arguments.find("summary");
    if (it != arguments.end() && it->is_string()) summary = it->get<std::string>();
  }
  return ToolOutcome{core::dump_compact(Json{{"finished", true}, {"ok", true}, {"summary", summary}}), true};
}

}  // namespace

Result<fs::path> resolve_workspace_path(const fs::path& root, std::string_view text) {
  const std::string p(core::trim_unicode(text));
  if (p.empty()) return fail("Empty path");
  if (is_windows_absolute(p)) return fail("Absolute paths forbidden: " + p);
  const std::vector<std::string_view> components = split_components(p);
  const bool drive_prefix = p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':';
  bool traversal = drive_prefix || is_separator(p[0]);
  for (std::string_view c : components) traversal = traversal || c == "..";
  if (traversal) return fail("Path traversal blocked: " + p);

  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail("Workspace root invalid: " + ec.message());

  fs::path candidate = canonical_root;
  for (std::string_view c : components) {
    if (c != ".") candidate /= fs::path(std::string(c));
  }
  const std::optional<fs::path> place = reached_place(candidate);
  if (!place.has_value() || !is_inside(canonical_root, *place)) {
    return fail("Escaped workspace root: " + p);
  }
  return candidate;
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
  if (name == "write_plan") return write_plan(arguments, plan);
  if (name == "list_files") return list_files(root);
  if (name == "read_file") return read_file(root, arguments);
  if (name == "write_file") return write_file(root, arguments, plan);
  if (name == "edit_file") return edit_file(root, arguments, plan);
  if (name == "calculate") return calculate(arguments);
  if (name == "finish") return finish(arguments, plan);
  return ToolOutcome{failure("Unknown tool: " + std::string(name)), false};
}

}  // namespace quillon::agent
