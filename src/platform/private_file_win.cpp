#include "platform/private_file.h"

#include "platform/file_sync.h"

namespace quillon::platform {

// The data folder lies in the user's own profile, whose access list already
// keeps other users out: the whole-file replace is enough here.
Status replace_private_file(const std::filesystem::path& target, std::string_view text) {
  return replace_file_whole(target, text);
}

}  // namespace quillon::platform
