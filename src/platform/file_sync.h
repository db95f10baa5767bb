#pragma once
// Flushing an open file to the storage device, for writes that must survive
// a crash before they are renamed into place.

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace quillon::platform {

// Flushes the stream's buffer and asks the system to write the file's data to
// the device. The error is the system's description.
Status sync_file(std::FILE* file);

// Replaces `target` whole with `bytes`: they are written to `temp` (in the
// same folder), flushed to the device and renamed over `target`, so a crash
// leaves the old file or the new one, never a part. A failure removes `temp`
// and leaves `target` as it was; the error reads "Cannot create/write
// <temp>: ..." or "Cannot replace <target>: ...". Not safe for two callers
// at once on the same files: the caller serializes.
Status replace_file_whole(const std::filesystem::path& target, const std::filesystem::path& temp,
                          std::string_view bytes);

}  // namespace quillon::platform
