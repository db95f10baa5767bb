#pragma once
// Release archives made at test time with libarchive: tar.gz or zip, into
// memory or a file, with files, folders and symbolic links. Test code only:
// failures throw std::runtime_error.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "platform/file_io.h"
#include "fakes/fake_file_host.h"

namespace quillon::test_support {

enum class ArchiveFormat { kTarGz, kZip };

inline const char* format_name(ArchiveFormat format) {
  return format == ArchiveFormat::kTarGz ? "tar.gz" : "zip";
}

class ArchiveWriter {
 public:
  // Into memory (bytes()).
  explicit ArchiveWriter(ArchiveFormat format) : a_(archive_write_new()) {
    setup(format);
    check(archive_write_open(a_, this, nullptr, &ArchiveWriter::on_write, nullptr), "open");
  }
  // Into a file (opened by its wide name where the system has one).
  ArchiveWriter(ArchiveFormat format, const std::filesystem::path& file)
      : a_(archive_write_new()), out_(platform::open_file(file, "wb")) {
    if (out_ == nullptr) throw std::runtime_error("archive open: cannot create " + file.string());
    setup(format);
    check(archive_write_open_FILE(a_, out_), "open");
  }
  ~ArchiveWriter() {
    archive_write_free(a_);
    if (out_ != nullptr) std::fclose(out_);
  }
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  ArchiveWriter& file(std::string_view name, std::string_view content, int mode = 0644) {
    archive_entry* e = entry(name, AE_IFREG, mode);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    check(archive_write_header(a_, e), "header");
    archive_entry_free(e);
    if (!content.empty() &&
        archive_write_data(a_, content.data(), content.size()) != static_cast<la_ssize_t>(content.size())) {
      throw std::runtime_error(std::string("archive data: ") + archive_error_string(a_));
    }
    return *this;
  }
  ArchiveWriter& folder(std::string_view name) {
    archive_entry* e = entry(name, AE_IFDIR, 0755);
    check(archive_write_header(a_, e), "header");
    archive_entry_free(e);
    return *this;
  }
  ArchiveWriter& symlink(std::string_view name, std::string_view target) {
    archive_entry* e = entry(name, AE_IFLNK, 0777);
    archive_entry_set_symlink(e, std::string(target).c_str());
    check(archive_write_header(a_, e), "header");
    archive_entry_free(e);
    return *this;
  }

  // Ends the archive; the bytes written into memory.
  std::string finish() {
    check(archive_write_close(a_), "close");
    if (out_ != nullptr && std::fflush(out_) != 0) throw std::runtime_error("archive close: the file write failed");
    return std::move(bytes_);
  }

 private:
  void setup(ArchiveFormat format) {
    if (format == ArchiveFormat::kTarGz) {
      check(archive_write_set_format_pax_restricted(a_), "format");
      check(archive_write_add_filter_gzip(a_), "gzip");
    } else {
      check(archive_write_set_format_zip(a_), "format");
    }
    archive_write_set_bytes_in_last_block(a_, 1);
  }
  archive_entry* entry(std::string_view name, unsigned type, int mode) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, std::string(name).c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, static_cast<mode_t>(mode));
    archive_entry_set_mtime(e, 1700000000, 0);
    return e;
  }
  void check(int r, const char* what) {
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      throw std::runtime_error(std::string("archive ") + what + ": " +
                               (archive_error_string(a_) ? archive_error_string(a_) : "?"));
    }
  }
  static la_ssize_t on_write(archive*, void* self, const void* buffer, size_t length) {
    static_cast<ArchiveWriter*>(self)->bytes_.append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  }

  archive* a_;
  std::FILE* out_ = nullptr;
  std::string bytes_;
};

// A release host for the install: archives under their download paths, and
// the releases API's record of the tag naming each archive's SHA-256 the way
// the real API does ("assets": [{"name", "digest": "sha256:<hex>"}]).
class ReleasePublisher {
 public:
  static constexpr const char* kRecordPath = "/repos/ggml-org/llama.cpp/releases/tags/b13171";

  explicit ReleasePublisher(fakes::FakeFileHost& host) : host_(host) { write_record(); }

  // Serves `bytes` at `path` and publishes their digest under the path's
  // last component.
  void publish(const std::string& path, std::string bytes, fakes::FileOptions options = {}) {
    digests_[path.substr(path.rfind('/') + 1)] = "sha256:" + core::sha256_hex(bytes);
    host_.add_file(path, std::move(bytes), options);
    write_record();
  }
  // Publishes `digest` (any JSON value) for `name` in place of the real one.
  void set_digest(const std::string& name, nlohmann::json digest) {
    digests_[name] = std::move(digest);
    write_record();
  }

 private:
  void write_record() {
    nlohmann::json assets = nlohmann::json::array();
    for (const auto& [name, digest] : digests_) {
      assets.push_back({{"name", name}, {"digest", digest}, {"size", 1}});
    }
    host_.add_file(kRecordPath, nlohmann::json{{"tag_name", "b13171"}, {"assets", assets}}.dump());
  }

  fakes::FakeFileHost& host_;
  std::map<std::string, nlohmann::json> digests_;
};

}  // namespace quillon::test_support
