#include "platform/child_process.h"

#include "platform/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace quillon::platform {

namespace {

std::string error_text(int error) { return std::strerror(error); }

// How long dropping a handle waits for its killed process to be reaped.
constexpr std::chrono::milliseconds kDropReapLimit{5000};

// --- Children of this process -------------------------------------------
//
// Every child we start has one record for as long as it has not been reaped
// or its handle lives. Reaping happens only under the record's lock and the
// status is kept there, so whoever reaps first (the handle's owner, a
// background reaper, kill_process_tree) leaves the outcome for the others,
// and no thread ever signals a pid that has been reaped and could be reused.

struct ChildRecord {
  explicit ChildRecord(pid_t p) : pid(p) {}
  const pid_t pid;
  std::mutex mutex;
  std::optional<ExitStatus> status;  // set once reaped
};

using RecordPtr = std::shared_ptr<ChildRecord>;

class ChildRegistry {
 public:
  static ChildRegistry& instance() {
    // Never destroyed: detached reaper threads may still use it at exit.
    static ChildRegistry* registry = new ChildRegistry();
    return *registry;
  }

  void add(const RecordPtr& record) {
    std::lock_guard lock(mutex_);
    records_[record->pid] = record;
  }

  void remove(const RecordPtr& record) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(record->pid);
    if (it != records_.end() && it->second == record) records_.erase(it);
  }

  RecordPtr find(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(pid);
    return it == records_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<pid_t, RecordPtr> records_;
};

ExitStatus decode_status(int status) {
  ExitStatus out;
  if (WIFSIGNALED(status)) {
    out.signaled = true;
    out.code = WTERMSIG(status);
  } else {
    out.code = WEXITSTATUS(status);
  }
  return out;
}

// One non-blocking reap attempt. The caller holds the record's lock.
Result<std::optional<ExitStatus>> reap_locked(ChildRecord& record) {
  if (record.status.has_value()) return record.status;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(record.pid, &status, WNOHANG);
    if (r == record.pid) {
      record.status = decode_status(status);
      return record.status;
    }
    if (r == 0) return std::optional<ExitStatus>();
    if (errno == EINTR) continue;
    return fail(error_text(errno));
  }
}

Result<std::optional<ExitStatus>> try_reap(ChildRecord& record) {
  std::lock_guard lock(record.mutex);
  return reap_locked(record);
}

// Blocks until the child has ended and been reaped (by us or by another
// thread). The blocking part waits without reaping (WNOWAIT), so it holds no
// lock and the actual reap still happens under the lock.
Result<ExitStatus> reap_blocking(ChildRecord& record) {
  for (;;) {
    {
      std::lock_guard lock(record.mutex);
      if (record.status.has_value()) return *record.status;
    }
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(record.pid), &info, WEXITED | WNOWAIT);
    if (rc != 0 && errno == EINTR) continue;
    int wait_error = rc == 0 ? 0 : errno;
    std::lock_guard lock(record.mutex);
    auto reaped = reap_locked(record);
    if (reaped.has_value() && reaped.value().has_value()) return *reaped.value();
    // Nothing to reap although the wait said it ended, or the wait failed:
    // the child is gone without our having seen its status.
    if (!reaped.has_value()) return fail(reaped.error().message);
    if (wait_error != 0) return fail(error_text(wait_error));
  }
}

// Polls for the child's end for at most `limit`; nullopt when still running.
Result<std::optional<ExitStatus>> reap_within(ChildRecord& record, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    auto reaped = try_reap(record);
    if (!reaped.has_value() || reaped.value().has_value()) return reaped;
    auto now = Clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

// Reaps the child on a thread of its own once it ends, then forgets it.
void reap_in_background(const RecordPtr& record) {
  try {
    std::thread([record] {
      (void)reap_blocking(*record);
      ChildRegistry::instance().remove(record);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: kill_process_tree or our exit will deal with it.
  }
}

// True when no process of the group `pgid` is alive. Zombies do not count:
// orphaned grandchildren whose new parent never reaps them stay zombies.
bool group_gone(pid_t pgid) {
  if (::kill(-pgid, 0) == 0) {
    // Members exist; are they all zombies? Look through /proc.
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool live_member = false;
    while (dirent* entry = ::readdir(proc)) {
      const char* name = entry->d_name;
      if (name[0] < '0' || name[0] > '9') continue;
      std::string path = std::string("/proc/") + name + "/stat";
      FILE* file = std::fopen(path.c_str(), "re");
      if (file == nullptr) continue;
      char line[512];
      size_t n = std::fread(line, 1, sizeof line - 1, file);
      std::fclose(file);
      line[n] = '\0';
      // "pid (comm) state ppid pgrp ...": comm may hold spaces and ')'.
      const char* close = std::strrchr(line, ')');
      if (close == nullptr) continue;
      char state = 0;
      int ppid = 0;
      int pgrp = 0;
      if (std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
      if (pgrp == pgid && state != 'Z' && state != 'X') {
        live_member = true;
        break;
      }
    }
    ::closedir(proc);
    return !live_member;
  }
  // ESRCH: no member at all. EPERM: members we may not signal, so waiting
  // for them is pointless.
  return true;
}

}  // namespace

// --- FileHandle ------------------------------------------------------------

Result<FileHandle> FileHandle::create_truncate(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(error_text(errno));
  return FileHandle(fd);
}

Result<FileHandle> FileHandle::clone() const {
  if (fd_ < 0) return fail(error_text(EBADF));
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(error_text(errno));
  return FileHandle(fd);
}

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// --- ChildProcess ----------------------------------------------------------

struct ChildProcess::Impl {
  RecordPtr record;
  bool own_process_group = true;
  bool kill_on_drop = true;
  bool detached = false;
};

namespace {

// Dispositions a server process commonly ignores or blocks, put back to
// their defaults in the child (ignored dispositions survive exec).
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP,
                                   SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

// Everything the child needs, prepared before the fork: between fork and
// exec the child makes only async-signal-safe calls and allocates nothing.
struct ExecPlan {
  std::vector<std::string> candidates;  // the program's paths to try, in order
  std::vector<std::string> words;
  std::vector<char*> argv;
  std::optional<std::string> working_dir;
  int stdout_fd = -1;  // -1: the null device
  int stderr_fd = -1;
  bool null_stdin = false;
  bool own_process_group = true;
  bool end_with_parent = false;
  pid_t parent = 0;
  int max_fd = 1024;  // for closing descriptors without close_range
};

// The program's paths to try: itself when it has a folder part, otherwise
// each folder of PATH in turn, as execvp searches.
std::vector<std::string> program_candidates(const fs::path& program) {
  const std::string& name = program.native();
  if (name.find('/') != std::string::npos) return {name};
  const std::string folders = env("PATH").value_or("/bin:/usr/bin");
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = folders.find(':', start);
    std::string folder = folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    out.push_back((folder.empty() ? std::string(".") : folder) + "/" + name);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// Puts `fd` on `target`, or the null device when `fd` is -1. Async-signal-safe.
bool place_fd(int fd, int target, int null_flags) {
  if (fd < 0) {
    fd = ::open("/dev/null", null_flags);
    if (fd < 0) return false;
    if (fd == target) return true;
    const bool placed = ::dup2(fd, target) == target;
    ::close(fd);
    return placed;
  }
  return ::dup2(fd, target) == target;  // fd > 2 here: dup2 clears close-on-exec
}

// A descriptor the child must keep out of 0..2 while it arranges them.
int lift_fd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// The child between fork and exec. Reports a failure as its errno through
// `error_fd` (close-on-exec, so a successful exec closes it unwritten).
[[noreturn]] void report_and_exit(int error_fd, int error) {
  ssize_t ignored = ::write(error_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(const ExecPlan& plan, int error_fd) {
  auto die = [error_fd](int error) { report_and_exit(error_fd, error); };
  // Signals first, so the child starts with default dispositions.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig : kDefaultSignals) ::sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.end_with_parent) {
    // SIGKILL, not SIGTERM: a hung server that ignores SIGTERM must not
    // outlive the program; the server keeps no state a graceful end would save.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
    // The parent may have ended before the signal was asked for.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.own_process_group && ::setpgid(0, 0) != 0) die(errno);

  const int out = lift_fd(plan.stdout_fd);
  const int err = lift_fd(plan.stderr_fd);
  if ((plan.stdout_fd >= 0 && out < 0) || (plan.stderr_fd >= 0 && err < 0)) die(errno);
  if (plan.null_stdin && !place_fd(-1, 0, O_RDONLY)) die(errno);
  if (!place_fd(out, 1, O_WRONLY)) die(errno);
  if (!place_fd(err, 2, O_WRONLY)) die(errno);
  // Descriptors opened elsewhere in the program (sockets, for one) may lack
  // close-on-exec; the child keeps none of them.
  bool closed =
      (error_fd == 3 || ::syscall(SYS_close_range, 3U, static_cast<unsigned>(error_fd - 1), 0U) == 0) &&
      ::syscall(SYS_close_range, static_cast<unsigned>(error_fd + 1), ~0U, 0U) == 0;
  if (!closed) {
    for (int fd = 3; fd < plan.max_fd; ++fd) {
      if (fd != error_fd) ::close(fd);
    }
  }
  if (plan.working_dir.has_value() && ::chdir(plan.working_dir->c_str()) != 0) die(errno);

  int error = ENOENT;
  bool denied = false;
  for (const std::string& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv.data(), environ);
    error = errno;
    if (error == EACCES) denied = true;
    if (error != ENOENT && error != ENOTDIR && error != EACCES) break;
  }
  report_and_exit(error_fd, denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

// Forks and execs on the calling thread; returns once the exec has happened
// (or failed, which is then an error and leaves no child).
Result<pid_t> fork_exec(const ExecPlan& plan) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(error_text(errno));
  // The child writes its report on a descriptor above 2.
  for (int& fd : fds) {
    const int lifted = lift_fd(fd);
    if (lifted != fd) {
      ::close(fd);
      fd = lifted;
    }
  }
  if (fds[0] < 0 || fds[1] < 0) {
    const int error = errno;
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    return fail(error_text(error));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(error_text(error));
  }
  if (pid == 0) run_child(plan, fds[1]);

  ::close(fds[1]);
  // Also from this side, so the group exists as soon as fork returns; fails
  // harmlessly once the child has exec'd.
  if (plan.own_process_group) (void)::setpgid(pid, pid);
  int error = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(error_text(error));
  }
  return pid;
}

// The one thread that starts children. A parent-death signal fires when the
// thread that forked ends, not the process, so children are forked by a
// thread that lives as long as the program. A process forked from ours gets
// a spawner of its own (threads do not survive a fork).
class Spawner {
 public:
  static Spawner& for_this_process() {
    static std::atomic<Spawner*> current{nullptr};
    static std::mutex creation;
    const pid_t me = ::getpid();
    Spawner* spawner = current.load(std::memory_order_acquire);
    if (spawner != nullptr && spawner->owner_ == me) return *spawner;
    std::lock_guard lock(creation);
    spawner = current.load(std::memory_order_acquire);
    if (spawner == nullptr || spawner->owner_ != me) {
      spawner = new Spawner(me);  // never destroyed: its thread runs to the end
      current.store(spawner, std::memory_order_release);
    }
    return *spawner;
  }

  Result<pid_t> run(const ExecPlan& plan) {
    if (!threaded_) return fork_exec(plan);
    Job job{&plan, std::nullopt};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  struct Job {
    const ExecPlan* plan;
    std::optional<Result<pid_t>> result;
  };

  explicit Spawner(pid_t owner) : owner_(owner) {
    try {
      std::thread([this] { loop(); }).detach();
      threaded_ = true;
    } catch (const std::system_error&) {
      // No thread to spare: children are forked by their callers' threads.
    }
  }

  [[noreturn]] void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      Result<pid_t> result = fork_exec(*job->plan);
      lock.lock();
      job->result.emplace(std::move(result));
      done_.notify_all();
    }
  }

  const pid_t owner_;
  bool threaded_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;
};

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  if (options.program.empty()) return fail(error_text(ENOENT));

  // A relative path with a folder part names a file under our own current
  // folder, even when the child is given another working folder (the chdir
  // happens before the exec). A bare name is searched in PATH.
  fs::path program = options.program;
  if (program.is_relative() && program.has_parent_path()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(program, ec);
    if (!ec) program = absolute;
  }

  ExecPlan plan;
  plan.candidates = program_candidates(program);
  plan.words.reserve(options.args.size() + 1);
  plan.words.push_back(program.native());
  for (const auto& arg : options.args) plan.words.push_back(arg);
  plan.argv.reserve(plan.words.size() + 1);
  for (auto& word : plan.words) plan.argv.push_back(word.data());
  plan.argv.push_back(nullptr);
  if (options.working_dir.has_value()) plan.working_dir = options.working_dir->native();
  if (options.stdout_to != nullptr && options.stdout_to->valid()) plan.stdout_fd = options.stdout_to->native();
  if (options.stderr_to != nullptr && options.stderr_to->valid()) plan.stderr_fd = options.stderr_to->native();
  plan.null_stdin = options.null_stdin;
  plan.own_process_group = options.own_process_group;
  plan.end_with_parent = options.end_with_parent;
  plan.parent = ::getpid();
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  plan.max_fd = open_max > 0 ? static_cast<int>(std::min<long>(open_max, 65536)) : 1024;

  auto pid = Spawner::for_this_process().run(plan);
  if (!pid.has_value()) return pid.error();

  auto impl = std::make_unique<Impl>();
  impl->record = std::make_shared<ChildRecord>(*pid);
  impl->own_process_group = options.own_process_group;
  impl->kill_on_drop = options.kill_on_drop;
  ChildRegistry::instance().add(impl->record);
  return ChildProcess(std::move(impl));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess dropped(std::move(*this));  // ends the old process as a drop would
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  const RecordPtr& record = impl_->record;
  if (impl_->detached || !impl_->kill_on_drop) {
    bool reaped;
    {
      std::lock_guard lock(record->mutex);
      reaped = reap_locked(*record).value_or(std::optional<ExitStatus>()).has_value();
    }
    if (reaped) {
      ChildRegistry::instance().remove(record);
    } else {
      reap_in_background(record);
    }
    return;
  }
  {
    std::lock_guard lock(record->mutex);
    auto reaped = reap_locked(*record);
    if (reaped.has_value() && !reaped.value().has_value()) {
      ::kill(impl_->own_process_group ? -record->pid : record->pid, SIGKILL);
    }
  }
  // SIGKILL ends a process within milliseconds; one the system cannot reap
  // in time (stuck in the kernel) must not hold its dropper, who may be
  // holding a lock of its own, so it is left to a background reaper.
  auto reaped = reap_within(*record, kDropReapLimit);
  if (!reaped.has_value() || reaped.value().has_value()) {
    ChildRegistry::instance().remove(record);
  } else {
    reap_in_background(record);
  }
}

std::uint32_t ChildProcess::pid() const {
  assert(impl_);
  return static_cast<std::uint32_t>(impl_->record->pid);
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  assert(impl_);
  return try_reap(*impl_->record);
}

Status ChildProcess::kill() {
  assert(impl_);
  ChildRecord& record = *impl_->record;
  std::lock_guard lock(record.mutex);
  // Held lock: the pid cannot be reaped, and so not reused, meanwhile.
  if (record.status.has_value()) return ok();
  if (::kill(record.pid, SIGKILL) != 0) return fail(error_text(errno));
  return ok();
}

Result<ExitStatus> ChildProcess::wait() {
  assert(impl_);
  return reap_blocking(*impl_->record);
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  assert(impl_);
  return reap_within(*impl_->record, limit);
}

void ChildProcess::detach() {
  if (impl_) impl_->detached = true;
}

// --- Process trees ---------------------------------------------------------

bool process_exists(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  char line[512];
  const size_t n = std::fread(line, 1, sizeof line - 1, file);
  std::fclose(file);
  line[n] = '\0';
  // "pid (comm) state ...": comm may hold spaces and ')'.
  const char* close = std::strrchr(line, ')');
  if (close == nullptr || close[1] == '\0' || close[2] == '\0') return false;
  return close[2] != 'Z' && close[2] != 'X';
}

void kill_process_tree(std::uint32_t pid, std::chrono::milliseconds limit) {
  // 0 and 1 as group ids mean "our own group" and "every process": never.
  if (pid <= 1 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  const auto pgid = static_cast<pid_t>(pid);
  if (pgid == ::getpgrp() || pgid == ::getpid()) return;

  RecordPtr record = ChildRegistry::instance().find(pgid);
  if (record) {
    // Our own child: signal it under its lock (it cannot be reaped and its
    // pid reused meanwhile), also when it did not get a group of its own.
    std::lock_guard lock(record->mutex);
    ::kill(-pgid, SIGKILL);
    if (!record->status.has_value()) ::kill(pgid, SIGKILL);
  } else {
    ::kill(-pgid, SIGKILL);
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    // Reap the leader when it is ours, so that it does not stay a zombie
    // member of its group; its status is kept for the handle's owner.
    bool leader_done = true;
    if (record) {
      auto reaped = try_reap(*record);
      leader_done = !reaped.has_value() || reaped.value().has_value();
    } else {
      int status = 0;
      ::waitpid(pgid, &status, WNOHANG);
    }
    if (leader_done && group_gone(pgid)) return;
    auto now = Clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace quillon::platform
