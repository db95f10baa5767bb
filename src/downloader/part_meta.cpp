/*
 * Stores the state of a partial download as one JSON object and loads it again. Writing goes from
 * meta_json to a temporary file that is then renamed over the record; reading takes the whole
 * text, has it checked against meta_schema, and then picks the values out by position. The member
 * names in meta_json, the field order in meta_schema and the indices in read_part_meta must
 * therefore change together.
 */
#include "downloader/part_meta.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/json_writer.h"
#include "core/record_reader.h"
#include "platform/file_io.h"
#include "platform/system.h"

namespace quillon::downloader {

namespace fs = std::filesystem;

namespace {

const core::Schema& meta_schema() {
  using core::Field;
  using core::Schema;
  static const std::shared_ptr<const Schema> part = Schema::record(
      "PartRange", {Field{"start", Schema::u64()}, Field{"end", Schema::u64()}, Field{"done", Schema::u64()}});
  static const std::shared_ptr<const Schema> meta = Schema::record(
      "PartMeta", {Field{"etag", Schema::optional(Schema::string())},
                   Field{"linked_etag", Schema::optional(Schema::string())},
                   Field{"sha256", Schema::optional(Schema::string())},
                   Field{"total", Schema::optional(Schema::u64())}, Field{"restart", Schema::boolean()},
                   Field{"parts", Schema::list(part)}});
  return *meta;
}

std::optional<std::string> optional_text(core::Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.take_str();
}

std::string meta_json(const PartMeta& meta) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.member("etag", meta.etag);
  w.member("linked_etag", meta.linked_etag);
  w.member("sha256", meta.sha256);
  // Written by hand so that an unknown length becomes null and stays distinct from a known length
  // of 0.
  w.key("total");
  if (meta.total) {
    w.integer(*meta.total);
  } else {
    w.null();
  }
  w.member("restart", meta.restart);
  w.key("parts");
  w.begin_array();
  for (const PartRange& p : meta.parts) {
    w.begin_object();
    w.member("start", p.start);
    w.member("end", p.end);
    w.member("done", p.done);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace

fs::path meta_path_for(const fs::path& part) {
  fs::path meta = part;
  meta += ".meta";
  return meta;
}

Result<std::optional<PartMeta>> read_part_meta(const fs::path& meta_path) {
  std::FILE* f = platform::open_file(meta_path, "rb");
  if (f == nullptr) {
    if (errno == ENOENT) return std::optional<PartMeta>();
    return fail(std::generic_category().message(errno));
  }
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 both at the end and on an error, so ferror tells them apart, and it has to be
  // asked before the stream is closed.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return fail("cannot read " + platform::path_to_text(meta_path.filename()));
  auto value = core::read_record(text, meta_schema(), core::Trailing::kForbid);
  if (!value.has_value()) return fail(value.error().message);
  auto& items = value->items();
  PartMeta meta;
  meta.etag = optional_text(items[0]);
  meta.linked_etag = optional_text(items[1]);
  meta.sha256 = optional_text(items[2]);
  if (!items[3].is_null()) meta.total = items[3].u64();
  meta.restart = items[4].boolean();
  for (const core::Value& p : items[5].items()) {
    const auto& f3 = p.items();
    PartRange range{f3[0].u64(), f3[1].u64(), f3[2].u64()};
    // The order matters: with end below start the unsigned subtraction would wrap to a huge
    // length. For start 100 and end 200, done may be 0 to 100, while 101 rejects the whole record,
    // not just that part.
    if (range.end < range.start || range.done > range.end - range.start) return fail("a part out of its bounds");
    meta.parts.push_back(range);
  }
  return std::optional<PartMeta>(std::move(meta));
}

Status write_part_meta(const fs::path& meta_path, const PartMeta& meta) {
  fs::path temp = meta_path;
  temp += ".tmp";
  const std::string text = meta_json(meta);
  std::FILE* out = platform::open_file(temp, "wb");
  if (out == nullptr) return fail(std::generic_category().message(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // Saved now because fclose may overwrite errno before the message is made.
  const int write_error = errno;
  // Buffered bytes may reach the disk only here, so a failed close counts as a failed write.
  const bool closed = std::fclose(out) == 0;
  std::error_code ec;
  if (!written || !closed) {
    const int error = !written ? write_error : errno;
    fs::remove(temp, ec);
    return fail(std::generic_category().message(error));
  }
  // Until this succeeds an existing record keeps its old content, since only the temporary file
  // was touched.
  fs::rename(temp, meta_path, ec);
  if (ec) {
    // A second code, so the cleanup cannot replace the rename's error in ec.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(ec.message());
  }
  return ok();
}

void remove_part_meta(const fs::path& meta_path) {
  std::error_code ec;
  fs::remove(meta_path, ec);
}

}  // namespace quillon::downloader
