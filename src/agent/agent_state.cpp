#include "agent/agent_state.h"

#include <algorithm>
#include <system_error>

#include "core/text.h"
#include "platform/system.h"

namespace quillon::agent {

namespace {

// The walk follows links to folders. A folder whose canonical form is one of
// the folders above it on the current descent (a link back to an ancestor)
// is not entered again, which keeps the walk finite.
void collect_files(const fs::path& folder, const fs::path& relative, std::vector<fs::path>& ancestors,
                   std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  const fs::directory_iterator end;
  for (; it != end; it.increment(ec)) {
    if (ec) return;  // the listing broke off: keep what was found so far
    const fs::path name = it->path().filename();
    const fs::path path = folder / name;
    std::error_code sec;
    const fs::file_status status = fs::status(path, sec);  // follows links
    if (sec) continue;                                      // broken link, vanished entry
    if (fs::is_directory(status)) {
      fs::path canonical;
      std::error_code lec;
      if (fs::is_symlink(it->symlink_status(lec)) || lec) {
        std::error_code cec;
        canonical = fs::canonical(path, cec);
        if (cec) continue;
      } else {
        // A plain sub-folder: its canonical form follows from its parent's.
        canonical = ancestors.back() / name;
      }
      if (std::find(ancestors.begin(), ancestors.end(), canonical) != ancestors.end()) continue;
      ancestors.push_back(std::move(canonical));
      collect_files(path, relative / name, ancestors, out);
      ancestors.pop_back();
    } else if (fs::is_regular_file(status)) {
      out.push_back(core::replace_all(platform::path_to_text(relative / name), "\\", "/"));
    }
  }
}

}  // namespace

AgentState default_agent_state(const fs::path& workspace_dir, std::vector<std::string> files) {
  AgentState state;
  state.running = false;
  state.workspace_dir = platform::path_to_text(workspace_dir);
  state.status = "Idle";
  state.current_step = 0;
  state.max_steps = 12;
  state.files = std::move(files);
  return state;
}

std::vector<std::string> list_workspace_files(const fs::path& root) {
  std::vector<std::string> files;
  try {
    // A root whose canonical form cannot be had (missing, no access) lists as empty.
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    if (ec) return files;
    std::vector<fs::path> ancestors{std::move(canonical)};
    collect_files(root, fs::path(), ancestors, files);
  } catch (const std::exception&) {
    // Only allocation can throw here; a partial listing is still a listing.
  }
  // std::string orders by unsigned bytes, which is the UTF-8 byte order.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace quillon::agent
