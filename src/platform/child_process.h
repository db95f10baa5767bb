#pragma once
// Child processes with their own process group, kill on drop and a
// whole-tree kill. One implementation file per platform.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quillon::platform {

namespace fs = std::filesystem;

// An open, writable file handle (an fd on Linux). Move-only; closes on drop.
class FileHandle {
 public:
  FileHandle() = default;
  // Creates the file, or empties it when it exists. The error is the
  // system's description ("Permission denied").
  static Result<FileHandle> create_truncate(const fs::path& path);
  // A second handle to the same open file.
  Result<FileHandle> clone() const;

  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  bool valid() const { return fd_ >= 0; }
  int native() const { return fd_; }

 private:
  explicit FileHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// How a process ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // exit code, or the signal number when `signaled`
  // "exit code: N", or "signal: N" for a death by signal.
  std::string text() const;
  bool success() const { return !signaled && code == 0; }
};

struct SpawnOptions {
  // A bare name is searched in PATH; a relative path with a folder part is
  // taken from the caller's current folder, not from `working_dir`.
  fs::path program;
  // Without the program itself. UTF-8 on Windows, where the three-byte
  // form of an unpaired surrogate passes that surrogate on.
  std::vector<std::string> args;
  std::optional<fs::path> working_dir;
  // Standard output and error go to these handles when given, to the null
  // device otherwise. Standard input stays the program's own unless
  // `null_stdin` asks for the null device.
  const FileHandle* stdout_to = nullptr;
  const FileHandle* stderr_to = nullptr;
  bool null_stdin = false;
  // A new process group whose id is the child's pid, so the whole tree can be
  // ended at once.
  bool own_process_group = true;
  // Dropping the handle of a process not yet seen to end terminates it
  // (SIGKILL to its process group) and reaps it, waiting a few seconds at the
  // most; one that has not ended by then is reaped in the background.
  bool kill_on_drop = true;
  // The child is killed (SIGKILL, so one that ignores SIGTERM ends too) when
  // this program ends, however it ends (a signal, a crash, kill -9). Where the
  // platform cannot do this, ignored.
  bool end_with_parent = false;
};

class ChildProcess {
 public:
  // Starts the process. The error is the system's description ("No such
  // file or directory" for a missing program or working folder). The child
  // inherits no descriptor but its standard three. Callable from any thread:
  // every child is started by one thread that lives as long as the program.
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  std::uint32_t pid() const;
  // Non-blocking: the exit status once the process has ended, nullopt while
  // it runs. A failure of the query itself is an error.
  Result<std::optional<ExitStatus>> try_wait();
  // Terminates the process (SIGKILL) unless it has already been seen to end.
  Status kill();
  // Blocks until the process has ended.
  Result<ExitStatus> wait();
  // Blocks at most `limit`; nullopt when still running.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // Lets the process run on without its handle: no kill on drop. It is
  // reaped in the background once it ends.
  void detach();

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True while a process with this id runs (a zombie, ended but not reaped,
// counts as gone). Callable from any thread.
bool process_exists(std::uint32_t pid);

// Ends the whole process tree of `pid` (on Linux the process group whose id is
// `pid`: the process and everything it started) and returns once it is gone,
// or after `limit` at the most. Every failure is ignored. A leader that is our
// own child is reaped here; its handle's owner still gets its exit status.
// Zombies (ended, not yet reaped by their new parent) count as gone. Pids 0
// and 1 and our own group are refused. Callable from any thread.
void kill_process_tree(std::uint32_t pid,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace quillon::platform
