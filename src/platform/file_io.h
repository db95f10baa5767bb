#pragma once
// Opening files by path with 64-bit positions, on every platform: the path
// goes to the system in its own form (UTF-16 on Windows, where a narrow
// path would be read in the ANSI code page) and files always open in binary.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace quillon::platform {

namespace fs = std::filesystem;

// std::fopen's modes ("rb", "wb", "r+b", ...); nullptr with errno set on
// failure.
std::FILE* open_file(const fs::path& path, const char* mode);

// 64-bit std::fseek and std::ftell (long is 32 bits on Windows).
int seek_file(std::FILE* file, std::int64_t offset, int origin);
std::int64_t tell_file(std::FILE* file);

// The size of the regular file at `path` (links followed) and its first
// `size` bytes in `head`, in one open that never blocks (a named pipe of that
// name is refused, not waited on); nullopt when it is no regular file, cannot
// be read or is shorter than `size`. Shares the file with other readers,
// writers and deletion.
std::optional<std::uint64_t> read_file_head(const fs::path& path, void* head, std::size_t size);

}  // namespace quillon::platform
