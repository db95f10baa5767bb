#include "platform/workspace_fs.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <random>
#include <set>
#include <utility>

#include "platform/system.h"
#include "platform/win_text.h"

namespace quillon::platform {

namespace {

// A component that is a device name (CON, NUL, COM1, ...) would open the device.
constexpr const char* kReservedName = "file name is a reserved device name";

FsError system_error(unsigned long code) { return FsError{FsFailure::kOther, win_errno_text(code)}; }
FsError errno_error(int error) { return FsError{FsFailure::kOther, std::strerror(error)}; }
FsError escaped() { return FsError{FsFailure::kEscaped, "the path leads out of the workspace"}; }
FsError own_error(const char* message) { return FsError{FsFailure::kOther, message}; }

// Owns one handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The path the system resolved an open handle to (links and junctions
// followed), in the \\?\ form.
std::optional<std::wstring> final_path(HANDLE h) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int i = 0; i < 4; ++i) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(n + 1);
  }
  return std::nullopt;
}

bool same_text_ignoring_case(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
             CSTR_EQUAL;
}

// True when `path` is `root` or lies below it.
bool lies_inside(std::wstring_view path, std::wstring_view root) {
  if (path.size() < root.size()) return false;
  if (!same_text_ignoring_case(path.substr(0, root.size()), root)) return false;
  if (path.size() == root.size()) return true;
  return root.back() == L'\\' || path[root.size()] == L'\\';
}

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

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Opens `path` for `access`, following links; folders too.
Handle open_path(const std::wstring& path, DWORD access, DWORD disposition = OPEN_EXISTING, DWORD flags = 0) {
  return Handle(::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                              FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
}

bool is_folder(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// ReadableFile

struct ReadableFile::Impl {
  Handle file;
  std::uint64_t size = 0;
};

ReadableFile::ReadableFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadableFile::ReadableFile(ReadableFile&&) noexcept = default;
ReadableFile& ReadableFile::operator=(ReadableFile&&) noexcept = default;
ReadableFile::~ReadableFile() = default;

std::uint64_t ReadableFile::size() const { return impl_->size; }

Result<std::size_t> ReadableFile::read(char* buffer, std::size_t capacity) {
  DWORD got = 0;
  const DWORD want = capacity > (1u << 30) ? (1u << 30) : static_cast<DWORD>(capacity);
  if (!::ReadFile(impl_->file.get(), buffer, want, &got, nullptr)) return fail(win_errno_text(::GetLastError()));
  return static_cast<std::size_t>(got);
}

namespace {

// Keeps an open handle only when it is a regular file on disk (with one
// link when `single_link`).
FsResult<ReadableFile> adopt_regular(Handle file, bool single_link) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return system_error(::GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return errno_error(EISDIR);
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return own_error(kNotRegularFile);
  if (single_link && info.nNumberOfLinks > 1) return own_error(kOtherHardLinks);
  auto impl = std::make_unique<ReadableFile::Impl>();
  impl->size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  impl->file = std::move(file);
  return ReadableFile(std::move(impl));
}

}  // namespace

FsResult<ReadableFile> open_regular_file(const std::filesystem::path& path) {
  if (path.native().find(L'\0') != std::wstring::npos) return own_error(kNulInName);
  Handle file = open_path(path.native(), GENERIC_READ);
  if (!file.valid()) return system_error(::GetLastError());
  return adopt_regular(std::move(file), false);
}

// ---------------------------------------------------------------------------
// WorkspaceRoot
//
// Windows has no open relative to a folder handle that stays beneath it.
// Every path is opened by its full name and the handle is then asked where
// it really is (GetFinalPathNameByHandleW): a handle that lies outside the
// canonical root, reached through a link or junction or a folder swapped
// meanwhile, is closed unused. The check is on the handle, so nothing can
// change between the check and the use.

struct WorkspaceRoot::Impl {
  Handle root;            // held open: the folder cannot be deleted or renamed meanwhile
  std::wstring canonical;  // the root's final path

  // The full name of `relative` below the root; nullopt for a reserved
  // device name among its components.
  std::optional<std::wstring> full_name(std::string_view relative) const {
    std::wstring out = canonical;
    for (const std::string& part : split(relative)) {
      if (part == ".") continue;
      if (is_reserved_file_name(part)) return std::nullopt;
      out += L'\\';
      out += widen(part);
    }
    return out;
  }

  // Opens `relative` (links followed) and keeps the handle only when it
  // lies inside the root.
  FsResult<Handle> open_inside(std::string_view relative, DWORD access, DWORD disposition = OPEN_EXISTING) const {
    auto name = full_name(relative);
    if (!name.has_value()) return own_error(kReservedName);
    Handle h = open_path(*name, access, disposition);
    if (!h.valid()) return system_error(::GetLastError());
    auto where = final_path(h.get());
    if (!where.has_value()) return system_error(::GetLastError());
    if (!lies_inside(*where, canonical)) return escaped();
    return h;
  }
};

WorkspaceRoot::WorkspaceRoot(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WorkspaceRoot::WorkspaceRoot(WorkspaceRoot&&) noexcept = default;
WorkspaceRoot& WorkspaceRoot::operator=(WorkspaceRoot&&) noexcept = default;
WorkspaceRoot::~WorkspaceRoot() = default;

Result<WorkspaceRoot> WorkspaceRoot::open(const std::filesystem::path& root) { return open(root, Options{}); }

Result<WorkspaceRoot> WorkspaceRoot::open(const std::filesystem::path& root, Options) {
  if (root.native().find(L'\0') != std::wstring::npos) return fail(kNulInName);
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(root, ec);
  if (ec) return fail(ec.message());
  Handle h = open_path(absolute.native(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES);
  if (!h.valid()) return fail(win_errno_text(::GetLastError()));
  if (!is_folder(h.get())) return fail(std::strerror(ENOTDIR));
  auto canonical = final_path(h.get());
  if (!canonical.has_value()) return fail(win_errno_text(::GetLastError()));
  while (canonical->size() > 7 && canonical->back() == L'\\') canonical->pop_back();
  auto impl = std::make_unique<Impl>();
  impl->root = std::move(h);
  impl->canonical = std::move(*canonical);
  return WorkspaceRoot(std::move(impl));
}

FsResult<Ok> WorkspaceRoot::check(std::string_view relative) const {
  if (has_nul(relative)) return Ok{};  // the use reports it
  if (!impl_->full_name(relative).has_value()) return own_error(kReservedName);
  // The nearest part of the path that exists must lie inside.
  std::vector<std::string> parts = split(relative);
  for (;;) {
    std::string prefix;
    for (const auto& p : parts) prefix += (prefix.empty() ? "" : "/") + p;
    auto opened = impl_->open_inside(prefix, FILE_READ_ATTRIBUTES);
    if (opened.has_value()) return Ok{};
    if (opened.error().kind == FsFailure::kEscaped) return std::move(opened).error();
    if (parts.empty()) return Ok{};
    parts.pop_back();
  }
}

FsResult<ReadableFile> WorkspaceRoot::open_for_read(std::string_view relative) const {
  if (has_nul(relative)) return own_error(kNulInName);
  auto opened = impl_->open_inside(relative, GENERIC_READ);
  if (!opened.has_value()) return std::move(opened).error();
  return adopt_regular(std::move(opened).value(), true);
}

FsResult<Ok> WorkspaceRoot::make_parents(std::string_view relative) const {
  if (has_nul(relative)) return own_error(kNulInName);
  const std::vector<std::string> parts = split(relative);
  std::string prefix;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string parent = prefix;
    prefix = prefix.empty() ? parts[i] : prefix + "/" + parts[i];
    auto existing = impl_->open_inside(prefix, FILE_READ_ATTRIBUTES);
    if (existing.has_value()) continue;
    if (existing.error().kind == FsFailure::kEscaped) return std::move(existing).error();
    // Created inside the parent's real folder, found through its handle.
    auto holder = impl_->open_inside(parent, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES);
    if (!holder.has_value()) return std::move(holder).error();
    auto where = final_path(holder.value().get());
    if (!where.has_value()) return system_error(::GetLastError());
    const std::wstring folder = *where + L"\\" + widen(parts[i]);
    if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
      return system_error(::GetLastError());
    auto made = impl_->open_inside(prefix, FILE_READ_ATTRIBUTES);
    if (!made.has_value()) return std::move(made).error();
  }
  return Ok{};
}

FsResult<Ok> WorkspaceRoot::replace_file(std::string_view relative, std::string_view bytes) const {
  if (has_nul(relative)) return own_error(kNulInName);
  const std::vector<std::string> parts = split(relative);
  if (parts.empty()) return errno_error(EISDIR);
  // The file's real place: an existing file (a link inside followed to it),
  // else the new name in its parent's real folder.
  std::wstring target;
  auto existing = impl_->open_inside(relative, FILE_READ_ATTRIBUTES);
  if (existing.has_value()) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(existing.value().get(), &info)) return system_error(::GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return errno_error(EISDIR);
    if (::GetFileType(existing.value().get()) != FILE_TYPE_DISK) return own_error(kNotRegularFile);
    if (info.nNumberOfLinks > 1) return own_error(kOtherHardLinks);
    auto where = final_path(existing.value().get());
    if (!where.has_value()) return system_error(::GetLastError());
    target = *where;
    // The replacing move needs the name free of our own handle.
    existing.value().reset();
  } else if (existing.error().kind == FsFailure::kEscaped || existing.error().message == kReservedName) {
    return std::move(existing).error();
  } else {
    std::string parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += (parent.empty() ? "" : "/") + parts[i];
    auto holder = impl_->open_inside(parent, FILE_READ_ATTRIBUTES);
    if (!holder.has_value()) return std::move(holder).error();
    auto where = final_path(holder.value().get());
    if (!where.has_value()) return system_error(::GetLastError());
    target = *where + L"\\" + widen(parts.back());
  }
  const std::wstring folder = target.substr(0, target.rfind(L'\\'));

  thread_local std::mt19937_64 random{std::random_device{}()};
  std::wstring temporary;
  Handle out;
  for (int attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
    wchar_t name[40];
    std::swprintf(name, 40, L"\\.quillon-%016llx.tmp", static_cast<unsigned long long>(random()));
    temporary = folder + name;
    out = Handle(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
    if (!out.valid() && ::GetLastError() != ERROR_FILE_EXISTS) return system_error(::GetLastError());
  }
  if (!out.valid()) return errno_error(EEXIST);
  auto give_up = [&](unsigned long code) {
    out.reset();
    ::DeleteFileW(temporary.c_str());
    return system_error(code);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t left = bytes.size() - done;
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD wrote = 0;
    if (!::WriteFile(out.get(), bytes.data() + done, chunk, &wrote, nullptr)) return give_up(::GetLastError());
    done += wrote;
  }
  if (!::FlushFileBuffers(out.get())) return give_up(::GetLastError());
  out.reset();
  if (!::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return give_up(::GetLastError());
  return Ok{};
}

std::vector<std::string> WorkspaceRoot::walk(std::size_t max_files) const {
  std::vector<std::string> files;
  using FolderId = std::pair<DWORD, std::uint64_t>;  // volume serial, file index
  std::set<FolderId> visited;
  std::vector<std::string> pending{std::string()};
  while (!pending.empty() && files.size() < max_files) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    auto opened = impl_->open_inside(folder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES);
    if (!opened.has_value()) continue;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(opened.value().get(), &info)) continue;
    const FolderId id{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    if (!visited.insert(id).second) continue;
    auto where = final_path(opened.value().get());
    if (!where.has_value()) continue;
    WIN32_FIND_DATAW entry{};
    HANDLE find = ::FindFirstFileExW((*where + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                     nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      const std::wstring_view name(entry.cFileName);
      if (name == L"." || name == L"..") continue;
      std::string path = folder + narrow(name);
      bool folder_entry = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      bool file_entry = !folder_entry;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link or junction: where it leads, and only when that lies inside.
        auto target = impl_->open_inside(path, FILE_READ_ATTRIBUTES);
        if (!target.has_value()) continue;
        folder_entry = is_folder(target.value().get());
        file_entry = !folder_entry && ::GetFileType(target.value().get()) == FILE_TYPE_DISK;
      }
      if (folder_entry) {
        pending.push_back(path + "/");
      } else if (file_entry) {
        files.push_back(std::move(path));
        if (files.size() >= max_files) break;
      }
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
  }
  return files;
}

}  // namespace quillon::platform
