#include "downloader/gguf.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <system_error>

namespace quillon::downloader {

bool is_valid_gguf(const std::filesystem::path& path, std::uint64_t min_bytes) {
  // Only a regular file can hold a model; testing first also keeps a named
  // pipe of that name from blocking the open.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  // A stream opened for reading shares the file with other readers, writers
  // and deletion; it is closed when `in` goes, on every way out.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  if (!in || length < 0) return false;
  if (static_cast<std::uint64_t>(length) < std::max(min_bytes, kMinGgufBytes)) return false;
  in.seekg(0, std::ios::beg);
  std::array<char, 4> magic{};
  if (!in.read(magic.data(), static_cast<std::streamsize>(magic.size()))) return false;
  return magic == std::array<char, 4>{'G', 'G', 'U', 'F'};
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
