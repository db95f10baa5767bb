#include "downloader/gguf.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/file_io.h"

namespace quillon::downloader {

bool is_valid_gguf(const std::filesystem::path& path, std::uint64_t min_bytes) {
  // One open, one status call and one read: the state document makes this
  // test for every candidate file at every poll.
  char magic[4] = {};
  const auto size = platform::read_file_head(path, magic, sizeof magic);
  return size.has_value() && *size >= std::max(min_bytes, kMinGgufBytes) &&
         std::memcmp(magic, "GGUF", sizeof magic) == 0;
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
