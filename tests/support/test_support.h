#pragma once
// Small helpers shared by the test suites: polling with a deadline, process
// liveness, temporary folders, whole-file reads and writes, and folder trees.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/system.h"

namespace quillon::test_support {

// Polls `done` every 10 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A process is gone once it no longer exists or is only a zombie.
inline bool process_alive(long pid) { return platform::process_exists(static_cast<std::uint32_t>(pid)); }

// The exit text (ExitStatus::text) of a process ended from outside: one of
// `program` with `args` is started, ended with kill_process_tree and waited
// for. "signal: 9" on Linux; on Windows the exit code a termination leaves.
inline std::string killed_exit_text(const std::filesystem::path& program, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.null_stdin = true;
  auto child = platform::ChildProcess::spawn(options);
  if (!child.has_value()) return "cannot start " + program.string() + ": " + child.error().message;
  platform::kill_process_tree(child->pid());
  auto ended = child->wait_for(std::chrono::seconds(20));
  if (!ended.has_value()) return ended.error().message;
  return ended->has_value() ? (*ended)->text() : "still running";
}

// A path under the system's temporary folder that no other test (of this
// process or another) uses: `prefix`, the process id, a counter and random bits.
inline std::filesystem::path unique_temp_path(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return std::filesystem::temp_directory_path() /
         (prefix + std::to_string(quillon::platform::current_process_id()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
          std::to_string(rd()) + std::to_string(rd()));
}

// A new empty folder, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quillon-test-") : path_(unique_temp_path(prefix)) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `bytes` as the whole file, creating missing parent folders.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every entry below `root`, relative, with "/" after folders.
inline std::set<std::string> file_tree(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = entry.path().lexically_relative(root).generic_string();
    if (entry.is_directory()) name += "/";
    out.insert(name);
  }
  return out;
}

// Every entry below `root` (links not followed) with what it holds: a
// regular file's bytes, a link's target, or "<folder>" and "<other>", to
// tell a sentinel folder before and after.
inline std::map<std::string, std::string> tree_contents(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).generic_string();
    if (entry.is_symlink()) out[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    else if (entry.is_regular_file()) out[name] = read_file(entry.path());
    else out[name] = entry.is_directory() ? "<folder>" : "<other>";
  }
  return out;
}

}  // namespace quillon::test_support
