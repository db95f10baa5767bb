/*
 * Opens through the C runtime to get a descriptor, then reads and writes through the Win32 handle
 * beneath it, giving the offset with each call. Long transfers go in pieces of at most 1 GiB,
 * because the byte counts are 32-bit. The descriptor owns the handle, so closing it releases both.
 */
#include "platform/positional_file.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/win_text.h"

namespace quillon::platform {

namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Splits a 64-bit offset into two halves: 5 GiB (0x140000000) gives Offset 0x40000000 and
// OffsetHigh 1.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

}  // namespace

Result<PositionalFile> PositionalFile::open(const std::filesystem::path& path, Mode mode) {
  int flags = _O_BINARY | _O_NOINHERIT;
  switch (mode) {
    case Mode::kCreateTruncate:
      flags |= _O_RDWR | _O_CREAT | _O_TRUNC;
      break;
    case Mode::kOpenExisting:
      flags |= _O_RDWR;
      break;
    case Mode::kRead:
      flags |= _O_RDONLY;
      break;
  }
  int fd = -1;
  // _SH_DENYNO lets the same file be opened again for reading or writing meanwhile.
  const errno_t rc = ::_wsopen_s(&fd, path.c_str(), flags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (rc != 0 || fd < 0) {
    // Windows refuses a folder as "Permission denied"; say what POSIX says.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A failure without a code of its own (rc is 0 but there is no descriptor) is reported as EIO.
    return fail(std::strerror(folder ? EISDIR : rc != 0 ? rc : EIO));
  }
  return PositionalFile(fd);
}

PositionalFile::PositionalFile(PositionalFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PositionalFile& PositionalFile::operator=(PositionalFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PositionalFile::~PositionalFile() {
  if (fd_ >= 0) ::_close(fd_);
}

// Positional writes and reads through the handle, each with its own offset
// (the file's shared position moves, but nothing here uses it).
Status PositionalFile::write_at(std::uint64_t offset, std::string_view bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t left = bytes.size() - done;
    // A 2.5 GiB write becomes three calls: 1 GiB, 1 GiB and 512 MiB.
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    OVERLAPPED o = at(offset + done);
    DWORD wrote = 0;
    if (!::WriteFile(handle_of(fd_), bytes.data() + done, chunk, &wrote, &o)) return fail(win_errno_text(::GetLastError()));
    done += wrote;
  }
  return ok();
}

Result<std::size_t> PositionalFile::read_at(std::uint64_t offset, char* out, std::size_t size) const {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t left = size - done;
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    OVERLAPPED o = at(offset + done);
    DWORD got = 0;
    if (!::ReadFile(handle_of(fd_), out + done, chunk, &got, &o)) {
      // With an OVERLAPPED on a synchronous handle, a read starting at the end fails with this
      // error instead of returning zero bytes. It is no failure here: the bytes gathered so far
      // are returned.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return fail(win_errno_text(::GetLastError()));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

Result<std::uint64_t> PositionalFile::size() const {
  LARGE_INTEGER length{};
  if (!::GetFileSizeEx(handle_of(fd_), &length)) return fail(win_errno_text(::GetLastError()));
  return static_cast<std::uint64_t>(length.QuadPart);
}

Status PositionalFile::truncate(std::uint64_t size) const {
  // _chsize_s reports through errno, not the Win32 last error, hence strerror rather than
  // win_errno_text.
  if (::_chsize_s(fd_, static_cast<__int64>(size)) != 0) return fail(std::strerror(errno));
  return ok();
}

// Does nothing: Windows takes the sequential hint when a file is opened, not on an open handle.
void PositionalFile::advise_sequential() const {}

Status PositionalFile::close() {
  if (fd_ < 0) return ok();
  const int fd = std::exchange(fd_, -1);
  if (::_close(fd) != 0) return fail(std::strerror(errno));
  return ok();
}

}  // namespace quillon::platform
