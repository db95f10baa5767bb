/*
 * Hashes a file by reading at a growing offset until a read yields no bytes, and extracts a digest
 * from a header value. Both results are lower-case hex, so they compare as plain strings.
 */
#include "downloader/sha256.h"

#include <vector>

#include "core/sha256.h"
#include "core/text.h"
#include "platform/positional_file.h"

namespace quillon::downloader {

Result<std::string> sha256_file(const std::filesystem::path& path) {
  auto file = platform::PositionalFile::open(path, platform::PositionalFile::Mode::kRead);
  if (!file.has_value()) return file.error();
  file->advise_sequential();
  std::vector<char> block(std::size_t{1} << 20);
  core::Sha256 hash;
  std::uint64_t offset = 0;
  for (;;) {
    auto got = file->read_at(offset, block.data(), block.size());
    if (!got.has_value()) return got.error();
    if (*got == 0) break;
    hash.update(std::string_view(block.data(), *got));
    offset += *got;
  }
  return hash.hex_digest();
}

std::optional<std::string> sha256_from_validator(std::string_view value) {
  if (value.starts_with("W/")) value.remove_prefix(2);
  // The size check keeps a lone quote, which is both front and back, from wrapping the length 1 -
  // 2.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (!core::is_sha256_hex(value)) return std::nullopt;
  return core::ascii_lower(value);
}

}  // namespace quillon::downloader
