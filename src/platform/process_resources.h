#pragma once
// The process's own resources: its open-file limit and the memory that the
// allocator keeps after it was freed. One implementation per platform.

#include <cstdint>

#include "core/result.h"

namespace quillon::platform {

// Raises the soft limit of open files to the hard limit and returns the soft
// limit in force afterwards. Call once at start. The error is the system's
// description; the old limit then stays.
Result<std::uint64_t> raise_open_file_limit();

// The soft limit of open files; 0 when the system does not say.
std::uint64_t open_file_limit();

// Hands freed heap memory back to the system (glibc keeps it in its arenas
// otherwise). Blocking for a few milliseconds: call it from the blocking pool.
void release_free_memory();

}  // namespace quillon::platform
