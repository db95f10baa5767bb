#pragma once
// One way to reach a path below a workspace folder. The root is held open
// and every path below it is opened by the system relative to that handle,
// component by component, at the moment of use: a link (or a folder swapped
// for a link by another process) that leads out of the root makes the open
// fail instead of reaching outside, while links that stay inside are
// followed. Nothing here takes a path below the root by name twice.
//
// Paths given to WorkspaceRoot are relative texts of UTF-8 components
// separated by "/", with no empty and no ".." component (the caller checks
// the text first); "." components are allowed. Blocking calls on the calling
// thread; a WorkspaceRoot may be used from several threads at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quillon::platform {

enum class FsFailure {
  kEscaped,  // the path leads out of the root (a link or a swapped folder)
  kOther,    // any other failure; the message says which
};

struct FsError {
  FsFailure kind = FsFailure::kOther;
  // The system's text ("No such file or directory", "File name too long"),
  // or one of the texts below.
  std::string message;
};

template <typename T>
using FsResult = Result<T, FsError>;

// Texts of the refusals that are no system error.
inline constexpr const char* kNotRegularFile = "not a regular file";
inline constexpr const char* kOtherHardLinks = "file has other hard links";
inline constexpr const char* kNulInName = "file name contained an unexpected NUL byte";

// An open regular file, read from its start. Move-only; closed on
// destruction.
class ReadableFile {
 public:
  ReadableFile(ReadableFile&&) noexcept;
  ReadableFile& operator=(ReadableFile&&) noexcept;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile();

  // The file's size when it was opened.
  std::uint64_t size() const;
  // Reads up to `capacity` bytes from the current position into `buffer`;
  // 0 at the end of the file. The error is the system's text.
  Result<std::size_t> read(char* buffer, std::size_t capacity);

  struct Impl;  // the open descriptor or handle
  explicit ReadableFile(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the regular file at `path` (any path, links followed) for reading
// without ever waiting on it: a named pipe, a device, a socket or a folder is
// refused ("not a regular file"; a folder with the system's "Is a
// directory") before a byte is read.
FsResult<ReadableFile> open_regular_file(const std::filesystem::path& path);

class WorkspaceRoot {
 public:
  struct Options {
    // False makes the POSIX build resolve each component itself (as it does
    // where the kernel has no openat2) instead of asking the kernel to keep
    // the walk beneath the root; the tests run the attacks both ways.
    bool kernel_resolution = true;
  };

  // Opens the folder `root` (links followed). The error is the system's
  // text: a missing root, a file, no access.
  static Result<WorkspaceRoot> open(const std::filesystem::path& root);
  static Result<WorkspaceRoot> open(const std::filesystem::path& root, Options options);

  WorkspaceRoot(WorkspaceRoot&&) noexcept;
  WorkspaceRoot& operator=(WorkspaceRoot&&) noexcept;
  WorkspaceRoot(const WorkspaceRoot&) = delete;
  WorkspaceRoot& operator=(const WorkspaceRoot&) = delete;
  ~WorkspaceRoot();

  // Whether `relative` stays inside as far as it exists: kEscaped when the
  // walk to it (or to its nearest existing ancestor) leads out; any other
  // outcome, a missing file or a system error included, is success here,
  // since the tool that then uses the path reports that error itself.
  FsResult<Ok> check(std::string_view relative) const;

  // Opens the regular file `relative` for reading, links inside followed.
  // Refused: a path that leads out (kEscaped), anything but a regular file
  // (kNotRegularFile; a folder gives "Is a directory"), and a file with more
  // than one hard link (kOtherHardLinks: another name, perhaps outside,
  // shares its content). Never waits on a pipe or a device.
  FsResult<ReadableFile> open_for_read(std::string_view relative) const;

  // Creates the missing folders above `relative`, one level at a time, each
  // inside the root.
  FsResult<Ok> make_parents(std::string_view relative) const;

  // Replaces the content of the file `relative` (a link inside is followed
  // to the file it names) with `bytes`, or creates it: the bytes go to a new
  // temporary file in the same folder, are flushed to the device and renamed
  // over the old name, which keeps its permission bits. On any failure the
  // temporary file is removed and the old file is left exactly as it was.
  // Refused as open_for_read refuses: outside, not a regular file, other
  // hard links.
  FsResult<Ok> replace_file(std::string_view relative, std::string_view bytes) const;

  // The regular files below the root as relative paths (raw name bytes,
  // "/" between components), in no particular order, at most `max_files`.
  // Folders are entered once each, linked ones only when they lie inside the
  // root, and linked files are listed only when they lie inside; pipes,
  // devices, sockets and broken links are skipped. Unreadable parts are
  // skipped; the walk holds one folder open at a time, so depth is bounded
  // by nothing but the paths themselves.
  std::vector<std::string> walk(std::size_t max_files) const;

  struct Impl;  // the root's descriptor or handle and the options

 private:
  explicit WorkspaceRoot(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::platform
