#pragma once
// The record kept beside a partial download, "<file>.part.meta": what
// identifies the remote file (its validators and named digest), the host's
// length of it, and, for a file fetched in parallel parts, how far each part
// has come. Small JSON, written by temporary file and rename.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quillon::downloader {

// One part of a file fetched in parallel: the bytes [start, end), of which
// the first `done` are on disk.
struct PartRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t done = 0;

  std::uint64_t next() const { return start + done; }
  bool complete() const { return start + done >= end; }
  bool operator==(const PartRange&) const = default;
};

struct PartMeta {
  std::optional<std::string> etag;         // the final host's ETag
  std::optional<std::string> linked_etag;  // the model host's X-Linked-Etag
  std::optional<std::string> sha256;       // the digest the host named, lower-case hex
  std::optional<std::uint64_t> total;      // the host's length of the file
  // The next request for the file goes without a Range, restarting it.
  bool restart = false;
  // Empty: the file is fetched in order and its length is what is on disk.
  std::vector<PartRange> parts;

  bool operator==(const PartMeta&) const = default;
};

// "<part>.meta" for a partial file "<file>.part".
std::filesystem::path meta_path_for(const std::filesystem::path& part);

// The record, nullopt when there is no file; an error for a file that cannot
// be read or is not a well-formed record (such a partial file is not to be
// trusted).
Result<std::optional<PartMeta>> read_part_meta(const std::filesystem::path& meta_path);

// Writes the record through "<meta>.tmp" and a rename; the error is the
// system's text.
Status write_part_meta(const std::filesystem::path& meta_path, const PartMeta& meta);

// Removes the record; a missing one is fine.
void remove_part_meta(const std::filesystem::path& meta_path);

}  // namespace quillon::downloader
