#pragma once
// Files only their owner may read (keys): written whole, in place of the old
// one, readable and writable by the owner alone.

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace quillon::platform {

// Writes `text` to `target`.tmp created with owner-only permissions (0600),
// flushes it to the device and renames it over `target`, so a crash leaves
// the old file or the new one. Errors name the step and the system's text.
Status replace_private_file(const std::filesystem::path& target, std::string_view text);

}  // namespace quillon::platform
