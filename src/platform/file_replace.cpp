#include "platform/file_sync.h"

#include "platform/system.h"

#include <cerrno>
#include <system_error>

namespace quillon::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::generic_category().message(errno); }

}  // namespace

Status replace_file_whole(const fs::path& target, std::string_view bytes) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(secure_random_u32()));
  const fs::path temp = target.string() + "." + suffix + ".tmp";
  std::FILE* out = std::fopen(temp.string().c_str(), "wb");
  if (out == nullptr) return fail("Cannot create " + temp.string() + ": " + errno_text());
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  Status synced = written ? sync_file(out) : fail(errno_text());
  const bool closed = std::fclose(out) == 0;
  std::error_code ec;
  if (!written || !synced.has_value() || !closed) {
    const std::string why = !synced.has_value() ? synced.error().message : errno_text();
    fs::remove(temp, ec);
    return fail("Cannot write " + temp.string() + ": " + why);
  }
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail("Cannot replace " + target.string() + ": " + ec.message());
  }
  return ok();
}

}  // namespace quillon::platform
