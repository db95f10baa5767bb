#include "downloader/gguf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace quillon::downloader {

bool is_valid_gguf(const std::filesystem::path& path, std::uint64_t min_bytes) {
  // One open, one status call and one read: the state document makes this
  // test for every candidate file at every poll. O_NONBLOCK keeps a named
  // pipe of that name from blocking the open; the status call then refuses
  // anything but a regular file (links are followed by the open). A plain
  // read-only descriptor shares the file with other readers, writers and
  // deletion.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool valid = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<std::uint64_t>(st.st_size) >= std::max(min_bytes, kMinGgufBytes)) {
    char magic[4] = {};
    valid = ::pread(fd, magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
            std::memcmp(magic, "GGUF", sizeof magic) == 0;
  }
  ::close(fd);
  return valid;
}

std::uint64_t presence_threshold(std::uint64_t size) {
  const double scaled = static_cast<double>(size) * 0.99;
  // Written so that NaN falls into the first branch.
  if (!(scaled > 0.0)) return 0;
  // 2^64 is exactly representable; anything from there up saturates.
  if (scaled >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

}  // namespace quillon::downloader
