#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::platform {

std::FILE* open_file(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

int seek_file(std::FILE* file, std::int64_t offset, int origin) {
  return ::fseeko(file, static_cast<off_t>(offset), origin);
}

std::int64_t tell_file(std::FILE* file) { return static_cast<std::int64_t>(::ftello(file)); }

std::optional<std::uint64_t> read_file_head(const fs::path& path, void* head, std::size_t size) {
  // O_NONBLOCK keeps a named pipe of that name from blocking the open; the
  // status call then refuses anything but a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::uint64_t> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<std::uint64_t>(st.st_size) >= size &&
      ::pread(fd, head, size, 0) == static_cast<ssize_t>(size)) {
    out = static_cast<std::uint64_t>(st.st_size);
  }
  ::close(fd);
  return out;
}

}  // namespace quillon::platform
