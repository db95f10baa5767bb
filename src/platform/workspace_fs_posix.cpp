#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // O_PATH
#endif

#include "platform/workspace_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <random>
#include <set>
#include <system_error>
#include <utility>

namespace quillon::platform {

namespace {

// Links followed on one path before giving up, as the kernel does (ELOOP).
constexpr int kMaxLinkHops = 40;

std::string errno_text(int error) { return std::system_category().message(error); }

FsError system_error(int error) {
  if (error == EXDEV) return FsError{FsFailure::kEscaped, errno_text(error)};
  return FsError{FsFailure::kOther, errno_text(error)};
}

FsError own_error(const char* message) { return FsError{FsFailure::kOther, message}; }

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Set once a kernel answers that it has no openat2; from then on every root
// resolves components itself.
std::atomic<bool> g_no_openat2{false};

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (i > start) out.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The walk beneath a root without openat2: one component at a time with
// O_NOFOLLOW, each link read through its own descriptor and its target
// walked from the folder that holds the link. ".." never climbs above the
// root and an absolute target is refused, both with EXDEV, as the kernel's
// RESOLVE_BENEATH answers. Returns a descriptor or -errno.
int open_by_components(int root_fd, std::string_view relative, int flags, mode_t mode) {
  std::deque<std::string> todo;
  for (auto& c : split(relative)) todo.push_back(std::move(c));
  std::vector<Fd> stack;  // the folders entered below the root
  auto current = [&] { return stack.empty() ? root_fd : stack.back().get(); };
  int hops = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (stack.empty()) return -EXDEV;
      stack.pop_back();
      continue;
    }
    const bool last = todo.empty();
    Fd fd;
    struct stat st {};
    if (last) {
      fd = Fd(::openat(current(), name.c_str(), flags | O_NOFOLLOW, mode));
      if (!fd.valid()) {
        const int error = errno;
        if (error != ELOOP && error != ENOTDIR) return -error;
        // Perhaps a link, which these flags cannot open: take the link's
        // own descriptor to read it.
        fd = Fd(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISLNK(st.st_mode)) return -error;
      }
    } else {
      fd = Fd(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) return -errno;
    }
    if (::fstat(fd.get(), &st) != 0) return -errno;
    if (S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) return -ELOOP;
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(fd.get(), "", target, sizeof target);
      if (n < 0) return -errno;
      const std::string_view text(target, static_cast<std::size_t>(n));
      if (text.empty()) return -ENOENT;
      if (text.front() == '/') return -EXDEV;
      std::vector<std::string> parts = split(text);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      if (todo.empty()) todo.push_back(".");
      continue;
    }
    if (last) return fd.release();
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    stack.push_back(std::move(fd));
  }
  // Nothing but "." and "..": the folder reached itself.
  const int fd = ::openat(current(), ".", flags, mode);
  return fd >= 0 ? fd : -errno;
}

}  // namespace

// ---------------------------------------------------------------------------
// ReadableFile

struct ReadableFile::Impl {
  Fd fd;
  std::uint64_t size = 0;
};

ReadableFile::ReadableFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadableFile::ReadableFile(ReadableFile&&) noexcept = default;
ReadableFile& ReadableFile::operator=(ReadableFile&&) noexcept = default;
ReadableFile::~ReadableFile() = default;

std::uint64_t ReadableFile::size() const { return impl_->size; }

Result<std::size_t> ReadableFile::read(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(impl_->fd.get(), buffer, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errno_text(errno));
  }
}

namespace {

// Takes a descriptor opened with O_NONBLOCK and keeps it only when it is a
// regular file (with one link when `single_link`), then clears O_NONBLOCK
// for the reads.
FsResult<ReadableFile> adopt_regular(Fd fd, bool single_link) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(errno);
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return own_error(kNotRegularFile);
  if (single_link && st.st_nlink > 1) return own_error(kOtherHardLinks);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return system_error(errno);
  auto impl = std::make_unique<ReadableFile::Impl>();
  impl->fd = std::move(fd);
  impl->size = static_cast<std::uint64_t>(st.st_size);
  return ReadableFile(std::move(impl));
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

FsResult<ReadableFile> open_regular_file(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return own_error(kNulInName);
  Fd fd(::open(path.c_str(), kReadFlags));
  if (!fd.valid()) return system_error(errno);
  return adopt_regular(std::move(fd), false);
}

// ---------------------------------------------------------------------------
// WorkspaceRoot

struct WorkspaceRoot::Impl {
  Fd root;
  Options options;

  // Opens `relative` beneath the root: through openat2 with RESOLVE_BENEATH
  // when the kernel has it, else component by component. -errno on failure;
  // EXDEV means the path leads out.
  int open_beneath(std::string_view relative, int flags, mode_t mode = 0) const {
    const std::string path = relative.empty() ? std::string(".") : std::string(relative);
    if (options.kernel_resolution && !g_no_openat2.load(std::memory_order_relaxed)) {
      struct open_how how {};
      how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
      how.mode = (flags & O_CREAT) ? mode : 0;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root.get(), path.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN: a rename elsewhere raced a "..": the kernel asks to retry.
        if ((errno == EINTR || errno == EAGAIN) && attempt < 1000) continue;
        if (errno != ENOSYS) return -errno;
        g_no_openat2.store(true, std::memory_order_relaxed);
        break;
      }
    }
    return open_by_components(root.get(), path, flags | O_CLOEXEC, mode);
  }

  // The folder that holds the file `relative` names and that file's name in
  // it, a final link inside followed to the name it leads to; `st` holds
  // the file's status when it exists (st_nlink 0 when it does not).
  struct Place {
    Fd folder;
    std::string name;
    struct stat st {};
  };
  FsResult<Place> locate(std::string_view relative) const {
    std::string path(relative);
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
      const std::size_t slash = path.rfind('/');
      std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
      std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      if (name.empty() || name == "." || name == "..") {
        // The path names a folder (or leads out through its last "..").
        const int fd = open_beneath(path, O_PATH);
        if (fd < 0) return system_error(-fd);
        ::close(fd);
        return system_error(EISDIR);
      }
      const int folder_fd = open_beneath(folder, O_PATH | O_DIRECTORY);
      if (folder_fd < 0) return system_error(-folder_fd);
      Place place{Fd(folder_fd), std::move(name), {}};
      if (::fstatat(place.folder.get(), place.name.c_str(), &place.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return system_error(errno);
        place.st = {};
        return place;
      }
      if (!S_ISLNK(place.st.st_mode)) return place;
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(place.folder.get(), place.name.c_str(), target, sizeof target);
      if (n < 0) return system_error(errno);
      const std::string_view text(target, static_cast<std::size_t>(n));
      if (text.empty()) return system_error(ENOENT);
      if (text.front() == '/') return system_error(EXDEV);
      path = folder.empty() ? std::string(text) : folder + "/" + std::string(text);
    }
    return system_error(ELOOP);
  }
};

WorkspaceRoot::WorkspaceRoot(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WorkspaceRoot::WorkspaceRoot(WorkspaceRoot&&) noexcept = default;
WorkspaceRoot& WorkspaceRoot::operator=(WorkspaceRoot&&) noexcept = default;
WorkspaceRoot::~WorkspaceRoot() = default;

Result<WorkspaceRoot> WorkspaceRoot::open(const std::filesystem::path& root) { return open(root, Options{}); }

Result<WorkspaceRoot> WorkspaceRoot::open(const std::filesystem::path& root, Options options) {
  if (root.native().find('\0') != std::string::npos) return fail(kNulInName);
  const std::string path = root.empty() ? std::string() : root.native();
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(errno_text(errno));
  auto impl = std::make_unique<Impl>();
  impl->root = std::move(fd);
  impl->options = options;
  return WorkspaceRoot(std::move(impl));
}

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

FsResult<Ok> WorkspaceRoot::check(std::string_view relative) const {
  if (has_nul(relative)) return Ok{};  // the use reports it
  const int fd = impl_->open_beneath(relative, O_PATH);
  if (fd >= 0) {
    ::close(fd);
    return Ok{};
  }
  if (-fd == EXDEV) return system_error(EXDEV);
  return Ok{};
}

FsResult<ReadableFile> WorkspaceRoot::open_for_read(std::string_view relative) const {
  if (has_nul(relative)) return own_error(kNulInName);
  const int fd = impl_->open_beneath(relative, kReadFlags);
  if (fd < 0) return system_error(-fd);
  return adopt_regular(Fd(fd), true);
}

FsResult<Ok> WorkspaceRoot::make_parents(std::string_view relative) const {
  if (has_nul(relative)) return own_error(kNulInName);
  const std::vector<std::string> parts = split(relative);
  std::string prefix;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string parent = prefix;
    prefix = prefix.empty() ? parts[i] : prefix + "/" + parts[i];
    int fd = impl_->open_beneath(prefix, O_PATH | O_DIRECTORY);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    if (-fd != ENOENT) return system_error(-fd);
    const int parent_fd = impl_->open_beneath(parent, O_PATH | O_DIRECTORY);
    if (parent_fd < 0) return system_error(-parent_fd);
    Fd holder(parent_fd);
    if (::mkdirat(holder.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return system_error(errno);
    fd = impl_->open_beneath(prefix, O_PATH | O_DIRECTORY);  // a dangling link in the way fails here
    if (fd < 0) return system_error(-fd);
    ::close(fd);
  }
  return Ok{};
}

FsResult<Ok> WorkspaceRoot::replace_file(std::string_view relative, std::string_view bytes) const {
  if (has_nul(relative)) return own_error(kNulInName);
  auto located = impl_->locate(relative);
  if (!located.has_value()) return std::move(located).error();
  Impl::Place& place = located.value();
  const bool exists = place.st.st_nlink > 0;
  if (exists) {
    if (S_ISDIR(place.st.st_mode)) return system_error(EISDIR);
    if (!S_ISREG(place.st.st_mode)) return own_error(kNotRegularFile);
    if (place.st.st_nlink > 1) return own_error(kOtherHardLinks);
  }
  const int folder = place.folder.get();

  // A short name of our own, so that a name near the length limit still
  // gets its temporary file.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string temporary;
  Fd out;
  for (int attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".quillon-%016llx.tmp", static_cast<unsigned long long>(random()));
    temporary = name;
    out = Fd(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exists ? 0600 : 0666));
    if (!out.valid() && errno != EEXIST) return system_error(errno);
  }
  if (!out.valid()) return system_error(EEXIST);
  auto give_up = [&](int error) {
    out.reset();
    ::unlinkat(folder, temporary.c_str(), 0);
    return system_error(error);
  };
  if (exists && ::fchmod(out.get(), place.st.st_mode & 07777) != 0) return give_up(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(out.get()) != 0) return give_up(errno);
  if (::close(out.release()) != 0) return give_up(errno);
  if (::renameat(folder, temporary.c_str(), folder, place.name.c_str()) != 0) return give_up(errno);
  return Ok{};
}

std::vector<std::string> WorkspaceRoot::walk(std::size_t max_files) const {
  std::vector<std::string> files;
  using FolderId = std::pair<dev_t, ino_t>;
  std::set<FolderId> visited;
  // Folders still to read, as paths below the root ("" is the root) with a
  // trailing "/" below it. Each is opened again from the root when its turn
  // comes, so only one folder is open at any time.
  std::vector<std::string> pending{std::string()};
  while (!pending.empty() && files.size() < max_files) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const int fd = impl_->open_beneath(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) continue;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !visited.insert(FolderId{st.st_dev, st.st_ino}).second) continue;
    for (;;) {
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) break;  // the end, or the listing broke off: keep what was found
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      std::string path = folder + name;
      bool is_folder = entry->d_type == DT_DIR;
      bool is_file = entry->d_type == DT_REG;
      if (!is_folder && !is_file) {
        // A link or an entry of unknown type: where it leads, and only when
        // that lies inside.
        const int target = impl_->open_beneath(path, O_PATH);
        if (target < 0) continue;
        struct stat target_st {};
        const bool known = ::fstat(target, &target_st) == 0;
        ::close(target);
        if (!known) continue;
        is_folder = S_ISDIR(target_st.st_mode);
        is_file = S_ISREG(target_st.st_mode);
      }
      if (is_folder) {
        pending.push_back(path + "/");
      } else if (is_file) {
        files.push_back(std::move(path));
        if (files.size() >= max_files) break;
      }
    }
  }
  return files;
}

}  // namespace quillon::platform
