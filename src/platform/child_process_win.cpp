#include "platform/child_process.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/system.h"
#include "platform/win_text.h"

namespace quillon::platform {

namespace {

// How long dropping a handle waits for its terminated process to end.
constexpr std::chrono::milliseconds kDropReapLimit{5000};

std::string errno_text(int error) { return std::strerror(error); }

// One child: its process and the job object that holds it and everything it
// starts. The handles stay open until the record goes, so the pid cannot be
// reused meanwhile.
struct ChildRecord {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  DWORD pid = 0;
  bool in_job = false;
  ~ChildRecord() {
    if (process != nullptr) ::CloseHandle(process);
    if (job != nullptr) ::CloseHandle(job);
  }
};

using RecordPtr = std::shared_ptr<ChildRecord>;

class ChildRegistry {
 public:
  static ChildRegistry& instance() {
    static ChildRegistry* registry = new ChildRegistry();  // used by detached threads at exit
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
  RecordPtr find(DWORD pid) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(pid);
    return it == records_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<DWORD, RecordPtr> records_;
};

Result<std::optional<ExitStatus>> wait_record(ChildRecord& record, DWORD milliseconds) {
  const DWORD rc = ::WaitForSingleObject(record.process, milliseconds);
  if (rc == WAIT_TIMEOUT) return std::optional<ExitStatus>();
  if (rc != WAIT_OBJECT_0) return fail(win_error_text(::GetLastError()));
  DWORD code = 0;
  if (!::GetExitCodeProcess(record.process, &code)) return fail(win_error_text(::GetLastError()));
  ExitStatus status;
  status.code = static_cast<int>(code);
  return std::optional<ExitStatus>(status);
}

DWORD to_wait_ms(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return 0;
  if (limit.count() >= static_cast<long long>(INFINITE)) return INFINITE - 1;
  return static_cast<DWORD>(limit.count());
}

// Quotes one argument so that CommandLineToArgvW and the C runtime read it
// back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// An inheritable duplicate of a CRT descriptor's handle, or of the null device.
HANDLE inheritable_handle(const FileHandle* file, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (file != nullptr && file->valid()) {
    const auto source = reinterpret_cast<HANDLE>(::_get_osfhandle(file->native()));
    HANDLE copy = nullptr;
    if (source != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
      return copy;
    }
    return nullptr;
  }
  HANDLE null_device = ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  return null_device == INVALID_HANDLE_VALUE ? nullptr : null_device;
}

// An inheritable duplicate of one of our own standard handles, or nullptr.
HANDLE inheritable_std_handle(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

// Ends the child and, when its job holds it, everything in the job.
void end_tree(ChildRecord& record) {
  if (record.in_job) ::TerminateJobObject(record.job, 1);
  ::TerminateProcess(record.process, 1);
}

struct HandleCloser {
  std::vector<HANDLE> handles;
  ~HandleCloser() {
    for (HANDLE h : handles) {
      if (h != nullptr) ::CloseHandle(h);
    }
  }
};

}  // namespace

// --- File handles ------------------------------------------------------------

Result<FileHandle> FileHandle::create_truncate(const fs::path& path) {
  // Shared for reading and writing (the log is read while the child writes),
  // binary, not inherited except through an explicit handle list.
  int fd = -1;
  const errno_t rc = ::_wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                                 _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (rc != 0 || fd < 0) return fail(errno_text(rc != 0 ? rc : EIO));
  return FileHandle(fd);
}

Result<FileHandle> FileHandle::clone() const {
  if (fd_ < 0) return fail(errno_text(EBADF));
  const int fd = ::_dup(fd_);
  if (fd < 0) return fail(errno_text(errno));
  return FileHandle(fd);
}

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::_close(fd_);
}

// --- Child processes -----------------------------------------------------------

struct ChildProcess::Impl {
  RecordPtr record;
  bool kill_on_drop = true;
  bool detached = false;
};

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  if (options.program.empty()) return fail(errno_text(ENOENT));

  // A relative path with a folder part names a file under our own current
  // folder; a bare name is searched by the system (the program's folder, the
  // system folders, then PATH, with ".exe" added).
  fs::path program = options.program;
  const bool bare = !program.has_parent_path();
  if (!bare && program.is_relative()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(program, ec);
    if (!ec) program = absolute;
  }
  std::wstring line;
  append_quoted(line, program.native());
  for (const auto& arg : options.args) {
    line += L' ';
    append_quoted(line, widen_keeping_surrogates(arg));
  }

  HandleCloser closer;
  HANDLE in = options.null_stdin ? inheritable_handle(nullptr, false) : inheritable_std_handle(STD_INPUT_HANDLE);
  HANDLE out = inheritable_handle(options.stdout_to, true);
  HANDLE err = inheritable_handle(options.stderr_to, true);
  closer.handles = {in, out, err};
  if (out == nullptr || err == nullptr) return fail(win_error_text(::GetLastError()));

  // Only these handles are inherited, whatever else is inheritable.
  std::vector<HANDLE> inherited;
  for (HANDLE h : {in, out, err}) {
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  }
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_storage(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return fail(win_error_text(::GetLastError()));
  struct AttrDeleter {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrDeleter() { ::DeleteProcThreadAttributeList(list); }
  } attr_deleter{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    return fail(win_error_text(::GetLastError()));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attrs;

  // The job object: the child and what it starts, ended together. With the
  // kill-on-close limit, the system ends the tree when the last handle to
  // the job closes, also when this program dies without cleaning up.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return fail(win_error_text(::GetLastError()));
  auto record = std::make_shared<ChildRecord>();
  record->job = job;
  if (options.kill_on_drop || options.end_with_parent) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Breakaway allowed: a child of the child may have a job of its own.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return fail(win_error_text(::GetLastError()));
  }

  std::wstring working;
  if (options.working_dir.has_value()) working = options.working_dir->native();
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  if (options.own_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION info{};
  auto create = [&](DWORD extra) {
    std::wstring mutable_line = line;
    return ::CreateProcessW(bare ? nullptr : program.c_str(), mutable_line.data(), nullptr, nullptr, TRUE,
                            flags | extra, nullptr, working.empty() ? nullptr : working.c_str(),
                            &startup.StartupInfo, &info);
  };
  // Out of a job we are in ourselves when it allows that, so the child's
  // own job can hold it (where jobs do not nest); else inside ours.
  // A child without a group of its own stays in our tree (our job).
  BOOL created = options.own_process_group ? create(CREATE_BREAKAWAY_FROM_JOB) : FALSE;
  if (!created && (!options.own_process_group || ::GetLastError() == ERROR_ACCESS_DENIED)) created = create(0);
  if (!created) return fail(win_errno_text(::GetLastError()));
  record->process = info.hProcess;
  record->pid = info.dwProcessId;
  // Into the job before it runs, so nothing it starts escapes. Where the
  // system cannot nest jobs and ours holds it, it stays in ours (ended with
  // us) and is ended by itself.
  record->in_job = options.own_process_group && ::AssignProcessToJobObject(job, info.hProcess) != FALSE;
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);

  auto impl = std::make_unique<Impl>();
  impl->record = record;
  impl->kill_on_drop = options.kill_on_drop;
  ChildRegistry::instance().add(record);
  return ChildProcess(std::move(impl));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  RecordPtr record = impl_->record;
  if (impl_->detached || !impl_->kill_on_drop) {
    // Keep the job open while the process runs (closing a kill-on-close job
    // would end it); a thread forgets it once it ends.
    try {
      std::thread([record] {
        ::WaitForSingleObject(record->process, INFINITE);
        ChildRegistry::instance().remove(record);
      }).detach();
    } catch (const std::system_error&) {
      ChildRegistry::instance().remove(record);
    }
    return;
  }
  end_tree(*record);
  (void)wait_record(*record, to_wait_ms(kDropReapLimit));
  ChildRegistry::instance().remove(record);
}

std::uint32_t ChildProcess::pid() const {
  assert(impl_);
  return impl_->record->pid;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  assert(impl_);
  return wait_record(*impl_->record, 0);
}

Status ChildProcess::kill() {
  assert(impl_);
  ChildRecord& record = *impl_->record;
  if (::WaitForSingleObject(record.process, 0) == WAIT_OBJECT_0) return ok();
  if (!::TerminateProcess(record.process, 1)) {
    const DWORD error = ::GetLastError();
    // Access denied while it is ending: it has ended.
    if (::WaitForSingleObject(record.process, 0) == WAIT_OBJECT_0) return ok();
    return fail(win_error_text(error));
  }
  return ok();
}

Result<ExitStatus> ChildProcess::wait() {
  assert(impl_);
  auto status = wait_record(*impl_->record, INFINITE);
  if (!status.has_value()) return status.error();
  return **status;
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  assert(impl_);
  return wait_record(*impl_->record, to_wait_ms(limit));
}

void ChildProcess::detach() {
  if (impl_) impl_->detached = true;
}

// --- Process trees ---------------------------------------------------------------

namespace {

bool job_empty(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr))
    return true;
  return info.ActiveProcesses == 0;
}

}  // namespace

bool process_exists(std::uint32_t pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

void kill_process_tree(std::uint32_t pid, std::chrono::milliseconds limit) {
  if (pid == 0 || pid == 4 || pid == ::GetCurrentProcessId()) return;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  if (RecordPtr record = ChildRegistry::instance().find(pid)) {
    // Our own child: its job holds the whole tree.
    end_tree(*record);
    auto step = std::chrono::milliseconds(1);
    for (;;) {
      if (record->in_job ? job_empty(record->job) : ::WaitForSingleObject(record->process, 0) == WAIT_OBJECT_0)
        return;
      const auto now = Clock::now();
      if (now >= deadline) return;
      std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
      step = std::min(step * 2, std::chrono::milliseconds(10));
    }
  }
  // Another process: the system's tree kill, then the process itself.
  SpawnOptions options;
  options.program = L"taskkill.exe";
  options.args = {"/F", "/T", "/PID", std::to_string(pid)};
  options.null_stdin = true;
  if (auto taskkill = ChildProcess::spawn(options); taskkill.has_value()) {
    const auto now = Clock::now();
    (void)taskkill->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline > now ? deadline - now : Clock::duration::zero()));
  }
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return;
  ::TerminateProcess(process, 1);
  const auto now = Clock::now();
  ::WaitForSingleObject(process, to_wait_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline > now ? deadline - now : Clock::duration::zero())));
  ::CloseHandle(process);
}

}  // namespace quillon::platform
