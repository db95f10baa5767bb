#pragma once
// Flushing an open file to the storage device, for writes that must survive
// a crash before they are renamed into place.

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace quillon::platform {

// Flushes the stream's buffer and asks the system to write the file's data to
// the device. The error is the system's description.
Status sync_file(std::FILE* file);

// Renames `from` over `to`, replacing it when it exists, as one step. On
// Windows the replace goes through the system's replacing move; a target
// held open for a moment by another writer's replace is tried again for a
// short while.
std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces `target` whole with `bytes`: they are written to a temporary file
// beside it (`target` + "." + random hex + ".tmp", a name of its own per
// write, so two programs sharing the folder never write into one), flushed
// to the device and renamed over `target`, so a crash leaves the old file or
// the new one, never a part. A failure removes the temporary file and leaves
// `target` as it was; the error reads "Cannot create/write <temp>: ..." or
// "Cannot replace <target>: ...". Two writers of one target at once end with
// either's bytes: the caller serializes when the order matters.
Status replace_file_whole(const std::filesystem::path& target, std::string_view bytes);

}  // namespace quillon::platform
