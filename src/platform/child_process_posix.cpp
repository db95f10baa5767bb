#include "platform/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace quillon::platform {

namespace {

std::string error_text(int error) { return std::strerror(error); }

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

// --- ExitStatus ------------------------------------------------------------

std::string ExitStatus::text() const {
  return (signaled ? "signal: " : "exit code: ") + std::to_string(code);
}

// --- ChildProcess ----------------------------------------------------------

struct ChildProcess::Impl {
  RecordPtr record;
  bool own_process_group = true;
  bool kill_on_drop = true;
  bool detached = false;
};

namespace {

// RAII for the spawn attribute objects, so every return path frees them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int redirect(posix_spawn_file_actions_t* actions, int target, const FileHandle* handle,
             int null_flags) {
  if (handle != nullptr && handle->valid()) {
    return ::posix_spawn_file_actions_adddup2(actions, handle->native(), target);
  }
  return ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
}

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

  SpawnSetup setup;
  int rc = 0;
  if (options.null_stdin) {
    rc = ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = redirect(&setup.actions, 1, options.stdout_to, O_WRONLY);
  if (rc == 0) rc = redirect(&setup.actions, 2, options.stderr_to, O_WRONLY);
  // Descriptors opened elsewhere in the program (sockets, for one) may lack
  // close-on-exec; the child must not keep any of them open.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc == 0 && options.working_dir.has_value()) {
    rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir->c_str());
  }
  if (rc != 0) return fail(error_text(rc));

  // The child starts with no blocked signals and with the signals a server
  // process commonly ignores back at their defaults (ignored dispositions
  // survive exec).
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2,
                  SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  ::posix_spawnattr_setsigmask(&setup.attr, &no_signals);
  ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  ::posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> words;
  words.reserve(options.args.size() + 1);
  words.push_back(program.native());
  for (const auto& arg : options.args) words.push_back(arg);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed chdir or exec (missing program, no permission) as
  // the return value, so no child that exits 127 is ever seen for it.
  rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return fail(error_text(rc));

  auto impl = std::make_unique<Impl>();
  impl->record = std::make_shared<ChildRecord>(pid);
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
  (void)reap_blocking(*record);
  ChildRegistry::instance().remove(record);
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
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    auto reaped = try_reap(*impl_->record);
    if (!reaped.has_value() || reaped.value().has_value()) return reaped;
    auto now = Clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    std::this_thread::sleep_for(
        std::min<Clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

void ChildProcess::detach() {
  if (impl_) impl_->detached = true;
}

// --- Process trees ---------------------------------------------------------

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
