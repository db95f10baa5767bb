/*
 * Chains open_file, sync_file and rename_over so that the rename is reached only after write,
 * flush and close have all succeeded.
 */
#include "platform/file_sync.h"

#include "platform/file_io.h"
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
  // Built from the target's own path, so the temporary file shares its folder and the rename need
  // not cross volumes.
  fs::path temp = target;
  temp += std::string(".") + suffix + ".tmp";
  std::FILE* out = open_file(temp, "wb");
  if (out == nullptr) return fail("Cannot create " + path_to_text(temp) + ": " + errno_text());
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // A failed write's text is taken here, before fclose can overwrite errno.
  Status synced = written ? sync_file(out) : fail(errno_text());
  // Closed after a failure too: Windows would refuse to remove a file this stream still holds
  // open.
  const bool closed = std::fclose(out) == 0;
  std::error_code ec;
  if (!written || !synced.has_value() || !closed) {
    const std::string why = !synced.has_value() ? synced.error().message : errno_text();
    fs::remove(temp, ec);
    return fail("Cannot write " + path_to_text(temp) + ": " + why);
  }
  ec = rename_over(temp, target);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail("Cannot replace " + path_to_text(target) + ": " + ec.message());
  }
  return ok();
}

}  // namespace quillon::platform
