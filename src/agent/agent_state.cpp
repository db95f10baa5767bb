#include "agent/agent_state.h"

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "platform/system.h"
#include "platform/workspace_fs.h"

namespace quillon::agent {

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
    // A root that cannot be opened as a folder (missing, no access, a file)
    // lists as empty.
    auto opened = platform::WorkspaceRoot::open(root);
    if (!opened.has_value()) return files;
    files = opened->walk(kMaxListedFiles);
    for (std::string& name : files) {
      // Names are bytes: text that is not UTF-8 gets U+FFFD, and a "\" in a
      // name reads as a separator, as in every listing the page shows.
      if (!core::is_valid_utf8(name)) name = core::utf8_lossy(name);
      std::replace(name.begin(), name.end(), '\\', '/');
    }
  } catch (const std::exception&) {
    // Only allocation can throw here; a partial listing is still a listing.
  }
  // std::string orders by unsigned bytes, which is the UTF-8 byte order.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace quillon::agent
