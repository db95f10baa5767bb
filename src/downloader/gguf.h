#pragma once
// The one rule by which a file in the models folder counts as a usable model,
// and the size threshold that the downloads and the state document apply to a
// catalog size. Plain blocking file reads; callable from any thread.

#include <cstdint>
#include <filesystem>

namespace quillon::downloader {

// The smallest length any model file may have, whatever minimum is asked for.
inline constexpr std::uint64_t kMinGgufBytes = 1024;

// True exactly when the file opens for reading, is at least
// max(min_bytes, kMinGgufBytes) bytes long and begins with the four bytes
// "GGUF". Links are followed. Never fails: every failure gives false.
bool is_valid_gguf(const std::filesystem::path& path, std::uint64_t min_bytes);

// The length from which a file of expected size `size` counts as present:
// size x 0.99 computed in 64-bit floating point and truncated toward zero (a
// result at or above 2^64 gives the largest value; a negative one or NaN, 0).
// For every catalog size this is size * 99 / 100 rounded down.
std::uint64_t presence_threshold(std::uint64_t size);

}  // namespace quillon::downloader
