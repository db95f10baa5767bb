#include "agent/agent_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>
#include <system_error>

#include "core/text.h"
#include "platform/system.h"

namespace quillon::agent {

namespace {

// A folder's identity, to spot a folder that the walk has entered before.
using FolderId = std::pair<dev_t, ino_t>;

// Owns one open directory stream (and its descriptor).
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// One pass over each folder with readdir: the entry type that the system
// reports saves a status call for plain files and folders; only links (and
// entries of unknown type) are looked at with fstatat, following links.
// Every name is opened relative to its folder's descriptor, so no full path
// is ever built. `relative` holds the folder's path below the root with a
// trailing "/" (empty for the root). Links to folders are followed, but a
// folder that the walk has already entered (through a link back to an
// ancestor, or a second link to the same folder) is not entered again: the
// walk stays finite and visits each folder once.
void collect_workspace_files(int folder_fd, std::string& relative, std::set<FolderId>& visited,
                   std::vector<std::string>& out) {
  DirHandle dir(::fdopendir(folder_fd));
  if (!dir) {
    ::close(folder_fd);
    return;
  }
  const int fd = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) return;  // the end, or the listing broke off: keep what was found
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;

    bool is_folder = entry->d_type == DT_DIR;
    bool is_file = entry->d_type == DT_REG;
    if (!is_folder && !is_file) {
      struct stat st {};
      if (::fstatat(fd, name, &st, 0) != 0) continue;  // broken link, vanished entry
      is_folder = S_ISDIR(st.st_mode);
      is_file = S_ISREG(st.st_mode);
    }
    const std::size_t mark = relative.size();
    relative.append(name);
    if (is_folder) {
      const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st {};
      if (child >= 0 && ::fstat(child, &st) == 0) {
        if (visited.insert(FolderId{st.st_dev, st.st_ino}).second) {
          relative.push_back('/');
          collect_workspace_files(child, relative, visited, out);  // takes the descriptor
        } else {
          ::close(child);
        }
      } else if (child >= 0) {
        ::close(child);
      }
    } else if (is_file) {
      // Names are bytes: text that is not UTF-8 gets U+FFFD, and a "\" in a
      // name reads as a separator, as in every listing the page shows.
      std::string text = core::is_valid_utf8(relative) ? relative : core::utf8_lossy(relative);
      std::replace(text.begin(), text.end(), '\\', '/');
      out.push_back(std::move(text));
    }
    relative.resize(mark);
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
    // A root that cannot be opened as a folder (missing, no access, a file)
    // lists as empty.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return files;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return files;
    }
    std::set<FolderId> visited{FolderId{st.st_dev, st.st_ino}};
    std::string relative;
    collect_workspace_files(fd, relative, visited, files);
  } catch (const std::exception&) {
    // Only allocation can throw here; a partial listing is still a listing.
  }
  // std::string orders by unsigned bytes, which is the UTF-8 byte order.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace quillon::agent
