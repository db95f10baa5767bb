/*
 * Reads and raises the descriptor limit through the rlimit calls and trims glibc's heap.
 */
#include "platform/process_resources.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <system_error>

namespace quillon::platform {

Result<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(std::generic_category().message(errno));
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    // Raising the soft limit up to the hard one needs no privilege; rlim_max is passed back
    // unchanged, as an unprivileged process could not raise it again.
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return fail(std::generic_category().message(errno));
  }
  return open_file_limit();
}

std::uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // No limit becomes the largest value, so callers can still compare it.
  if (limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace quillon::platform
