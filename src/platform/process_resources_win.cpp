#include "platform/process_resources.h"

#include <malloc.h>

namespace quillon::platform {

namespace {

// Sockets are kernel handles on Windows, not C runtime descriptors: no
// per-process limit of the POSIX kind bounds them. This figure only sizes
// the listeners' connection caps.
constexpr std::uint64_t kHandleBudget = 16384;

}  // namespace

Result<std::uint64_t> raise_open_file_limit() { return kHandleBudget; }

std::uint64_t open_file_limit() { return kHandleBudget; }

void release_free_memory() { (void)::_heapmin(); }

}  // namespace quillon::platform
