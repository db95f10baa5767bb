// The self-check's wall time (spawn to exit) and peak memory (the kernel's
// maximum resident size of the finished child, from wait4), each start with
// a fresh data folder under a temporary folder that is removed at the end.
// This spawner is small on purpose: the kernel counts the spawning process's
// own resident size into the child's peak until the exec.
//
//   quillon_self_check_bench --program BIN [--runs 20] [--without-ssl-cert-file]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
  double ms = 0;
  double peak_mib = 0;
};

// Starts the program once with --self-check and waits for it. `out` is filled only when the child
// exits with code 0; otherwise the result is false and `out` keeps its values.
bool run_once(const std::string& program, const fs::path& data_parent, bool without_ssl_cert_file, Run& out) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited entry is dropped because a new one is added below, and two entries of one name
    // would leave the choice to the child. Comparing the "=" as well spares longer names with the
    // same beginning.
    if (std::strncmp(*e, "LOCALAPPDATA=", 13) == 0) continue;
    if (without_ssl_cert_file && std::strncmp(*e, "SSL_CERT_FILE=", 14) == 0) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("LOCALAPPDATA=" + data_parent.string());
  // Pointers are taken only once `env_text` is complete: a later push_back could move the strings
  // and leave them dangling. The list must end with a null pointer.
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string arg0 = program, arg1 = "--self-check";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is the child's standard output; its standard error stays visible.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // posix_spawn returns the error number itself, so that is what strerror gets, not errno.
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(spawned));
    return false;
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, so an earlier run with a higher peak cannot hide
  // this one's.
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  const auto ended = std::chrono::steady_clock::now();
  // A child killed by a signal has no exit code, hence the WIFEXITED test first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the self-check ended with status %d\n", status);
    return false;
  }
  out.ms = std::chrono::duration<double, std::milli>(ended - started).count();
  out.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  return true;
}

// Sorts its own copy, so the caller's order stays. An even count takes the upper middle value: of
// 20, index 10.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string program;
  int runs = 20;
  bool without_ssl_cert_file = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--program" && i + 1 < argc) program = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--without-ssl-cert-file") without_ssl_cert_file = true;
  }
  if (program.empty()) {
    std::fprintf(stderr, "usage: %s --program BIN [--runs N] [--without-ssl-cert-file]\n", argv[0]);
    return 2;
  }
  std::error_code ec;
  const fs::path base = fs::temp_directory_path() / ("quillon-self-check-bench-" + std::to_string(::getpid()));
  fs::create_directories(base, ec);
  std::vector<double> times, peaks;
  bool ok = true;
  for (int i = 0; i < runs && ok; ++i) {
    const fs::path parent = base / std::to_string(i);
    fs::create_directories(parent, ec);
    Run r;
    ok = run_once(program, parent, without_ssl_cert_file, r);
    times.push_back(r.ms);
    peaks.push_back(r.peak_mib);
  }
  // Removal comes before the failure exit, so a failed run leaves no folders behind either.
  fs::remove_all(base, ec);
  if (!ok) return 1;
  const char* cert = std::getenv("SSL_CERT_FILE");
  const std::string label = without_ssl_cert_file || cert == nullptr ? "SSL_CERT_FILE unset"
                                                                     : std::string("SSL_CERT_FILE=") + cert;
  std::printf("--self-check (%s): wall median %.1f ms of %d (min %.1f, max %.1f), peak RSS median %.1f MiB"
              "  [goals < 25 ms, < 16 MiB]\n",
              label.c_str(), median(times), runs, *std::min_element(times.begin(), times.end()),
              *std::max_element(times.begin(), times.end()), median(peaks));
  return 0;
}
