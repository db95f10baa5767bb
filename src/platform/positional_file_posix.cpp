/*
 * Maps reads and writes onto calls that carry their own offset, so threads filling different
 * ranges share no position. Transfers loop because the system may move fewer bytes than asked, and
 * an interrupting signal only repeats the call. An fd_ of -1 means nothing is held, which moves
 * and close() rely on to release a descriptor once.
 */
#include "platform/positional_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quillon::platform {

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

Result<PositionalFile> PositionalFile::open(const std::filesystem::path& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kCreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case Mode::kOpenExisting: flags |= O_RDWR; break;
    case Mode::kRead: flags |= O_RDONLY; break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st {};
  // O_RDONLY opens a folder without complaint, so it is refused here with the error a writing open
  // would give.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(errno_text(EISDIR));
  }
  return PositionalFile(fd);
}

PositionalFile::PositionalFile(PositionalFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PositionalFile& PositionalFile::operator=(PositionalFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PositionalFile::~PositionalFile() { (void)close(); }

Status PositionalFile::write_at(std::uint64_t offset, std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    // A zero return sets no errno and could repeat forever, so it is reported as a full device.
    if (n == 0) return fail(errno_text(ENOSPC));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return ok();
}

Result<std::size_t> PositionalFile::read_at(std::uint64_t offset, char* out, std::size_t size) const {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd_, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    // End of file: asking for 100 bytes at offset 950 of a 1000-byte file returns 50.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<std::uint64_t> PositionalFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errno_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Status PositionalFile::truncate(std::uint64_t size) const {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(errno_text(errno));
  return ok();
}

void PositionalFile::advise_sequential() const { (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

Status PositionalFile::close() {
  if (fd_ < 0) return ok();
  // Cleared before the call, so a failed close is never repeated on a number that may by then
  // belong to another file. On Linux the descriptor is gone after EINTR too.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return fail(errno_text(errno));
  return ok();
}

}  // namespace quillon::platform
