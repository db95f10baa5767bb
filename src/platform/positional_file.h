#pragma once
// A file written at explicit 64-bit offsets, so several transfers can fill
// one file at once without sharing a position, and read back for hashing.
// Errors are the system's description ("No space left on device").

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace quillon::platform {

class PositionalFile {
 public:
  enum class Mode {
    kCreateTruncate,  // made when missing, emptied when present
    kOpenExisting,    // must exist; neither made nor truncated
    kRead,            // read only
  };

  static Result<PositionalFile> open(const std::filesystem::path& path, Mode mode);

  PositionalFile() = default;
  PositionalFile(PositionalFile&& other) noexcept;
  PositionalFile& operator=(PositionalFile&& other) noexcept;
  PositionalFile(const PositionalFile&) = delete;
  PositionalFile& operator=(const PositionalFile&) = delete;
  ~PositionalFile();

  bool is_open() const { return fd_ >= 0; }
  // Writes every byte of `bytes` at `offset`, past the end too (the gap reads
  // as zeros). Safe from several threads at once for distinct ranges.
  Status write_at(std::uint64_t offset, std::string_view bytes) const;
  // Up to `size` bytes from `offset`; fewer only at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t size) const;
  Result<std::uint64_t> size() const;
  Status truncate(std::uint64_t size) const;
  // Tells the system the file will be read once from start to end.
  void advise_sequential() const;
  // Closes once; the error of the close, when it reports one.
  Status close();

 private:
  explicit PositionalFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quillon::platform
