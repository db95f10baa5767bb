#pragma once
// Flushing an open file to the storage device, for writes that must survive
// a crash before they are renamed into place.

#include <cstdio>

#include "core/result.h"

namespace quillon::platform {

// Flushes the stream's buffer and asks the system to write the file's data to
// the device. The error is the system's description.
Status sync_file(std::FILE* file);

}  // namespace quillon::platform
