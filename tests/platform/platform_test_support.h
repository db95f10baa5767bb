#pragma once
// Helpers shared by the platform tests: the shared temporary folders and
// file reads, deadline-bounded polling and a liveness probe that treats zombies
// as ended.

#include "support/test_support.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace quillon::platform::test_support {

namespace fs = std::filesystem;

using quillon::test_support::read_file;
using quillon::test_support::TempDir;
using quillon::test_support::write_file;

// Polls `done` every few milliseconds until it holds or `limit` has passed;
// returns its last answer.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The one-letter state of /proc/<pid>/stat; nullopt when there is none.
inline std::optional<char> process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

// True while the process exists and has not ended. An ended process that its
// parent has not reaped (a zombie; orphans here may stay so) counts as ended.
inline bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  auto state = process_state(pid);
  return state.has_value() && *state != 'Z' && *state != 'X';
}

}  // namespace quillon::platform::test_support
