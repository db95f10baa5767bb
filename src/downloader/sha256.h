#pragma once
// SHA-256 digests of model files, and the digest a host names for one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quillon::downloader {

// The digest of a whole file as 64 lower-case hex digits, read front to back
// in 1 MiB blocks. The error is the system's text for a file that cannot be
// opened or read.
Result<std::string> sha256_file(const std::filesystem::path& path);

// The SHA-256 a host names in a validator such as X-Linked-Etag: the value
// without a weak mark and quotes, when that is exactly 64 hex digits, in
// lower case; nullopt otherwise.
std::optional<std::string> sha256_from_validator(std::string_view value);

}  // namespace quillon::downloader
