#include "platform/file_sync.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillon::platform {

Status sync_file(std::FILE* file) {
  if (std::fflush(file) != 0) return fail(std::generic_category().message(errno));
  if (::fsync(::fileno(file)) != 0) return fail(std::generic_category().message(errno));
  return ok();
}

}  // namespace quillon::platform
