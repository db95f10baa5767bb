/*
 * Builds the flush and the rename on fsync and the standard library's rename.
 */
#include "platform/file_sync.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillon::platform {

Status sync_file(std::FILE* file) {
  if (std::fflush(file) != 0) return fail(std::generic_category().message(errno));
  // fflush has to come first: fsync covers only what has left the stream's own buffer.
  if (::fsync(::fileno(file)) != 0) return fail(std::generic_category().message(errno));
  return ok();
}

std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec;
}

}  // namespace quillon::platform
