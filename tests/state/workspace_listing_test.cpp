// The workspace listing and the default agent record that build_app_state
// makes from it.

#include "agent/agent_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/system.h"
#include "state/temp_folder.h"

namespace quillon::agent {
namespace {

using Files = std::vector<std::string>;

// A file "x" at `relative` (UTF-8 text, "/" between components) below `root`.
void touch(const fs::path& root, std::string_view relative) {
  test_support::write_file(root / platform::path_from_text(relative), "x");
}

// Whether this system lets the test make symbolic links (Wine does not).
bool links_work(const fs::path& folder) {
  std::error_code ec;
  fs::create_symlink("target", folder / "probe-link", ec);
  if (ec) return false;
  fs::remove(folder / "probe-link", ec);
  return true;
}

TEST(WorkspaceListing, RegularFilesRelativeSortedByBytes) {
  testing::TempFolder temp;
  const fs::path root = temp.path();
  touch(root, "a.txt");
  touch(root, "B.txt");
  touch(root, "sub/c.txt");
  touch(root, "a-b");
  touch(root, "a/b");
  touch(root, "deep/er/still/z.bin");
  touch(root, ".hidden");
  touch(root, "\xc3\xa9t\xc3\xa9.md");  // "été.md": non-ASCII sorts after ASCII
  fs::create_directories(root / "e");     // an empty folder leaves no trace
  fs::create_directories(root / "f" / "g");

  EXPECT_EQ(list_workspace_files(root),
            (Files{".hidden", "B.txt", "a-b", "a.txt", "a/b", "deep/er/still/z.bin", "sub/c.txt",
                   "\xc3\xa9t\xc3\xa9.md"}));
}

TEST(WorkspaceListing, RootsThatCannotBeListedGiveNothing) {
  testing::TempFolder temp;
  touch(temp.path(), "file.txt");
  fs::create_directories(temp.path() / "empty");
  struct Case {
    const char* name;
    fs::path root;
  };
  std::vector<Case> cases = {
      {"missing", temp.path() / "nope"},
      {"a regular file", temp.path() / "file.txt"},
      {"an empty folder", temp.path() / "empty"},
      {"the empty path", fs::path()},
  };
  if (links_work(temp.path())) {
    fs::create_symlink(temp.path() / "missing", temp.path() / "dangling");
    cases.push_back({"a broken link", temp.path() / "dangling"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list_workspace_files(c.root), Files{});
  }
}

TEST(WorkspaceListing, LinksInsideAreFollowedOnceAndLoopsEnd) {
  testing::TempFolder temp;
  const fs::path root = temp.path() / "ws";
  const fs::path outside = temp.path() / "outside";
  if (!links_work(temp.path())) GTEST_SKIP() << "no symbolic links here";
  touch(root, "sub/f.txt");
  touch(outside, "o.txt");
  touch(temp.path(), "target.txt");
  fs::create_directory_symlink(outside, root / "out");             // a folder outside: not entered
  fs::create_directory_symlink("/", root / "everything");           // nor the whole system
  fs::create_symlink(temp.path() / "target.txt", root / "ln.txt");  // a file outside: not listed
  fs::create_symlink("sub/f.txt", root / "in.txt");                 // a file inside: listed
  fs::create_symlink(root / "gone", root / "broken");               // skipped
  fs::create_directory_symlink(root, root / "sub" / "up");          // back to an ancestor
  fs::create_directory_symlink(root / "sub", root / "sub" / "self");

  EXPECT_EQ(list_workspace_files(root), (Files{"in.txt", "sub/f.txt"}));
}

// The limit counts the files of every folder. They are spread over folders
// of 200: creating a file costs time in proportion to its folder's size
// under Wine, where one folder of 20,000 takes minutes to fill.
TEST(WorkspaceListing, StopsAtTwentyThousandFiles) {
  testing::TempFolder temp;
  for (std::size_t i = 0; i < kMaxListedFiles + 5; ++i) {
    const fs::path folder = temp.path() / ("d" + std::to_string(i / 200));
    if (i % 200 == 0) fs::create_directory(folder);
    std::ofstream(folder / ("f" + std::to_string(i)), std::ios::binary).flush();
  }
  const Files files = list_workspace_files(temp.path());
  EXPECT_EQ(files.size(), kMaxListedFiles);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
}

TEST(WorkspaceListing, RootGivenThroughALink) {
  testing::TempFolder temp;
  if (!links_work(temp.path())) GTEST_SKIP() << "no symbolic links here";
  touch(temp.path(), "real/x/y.txt");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "alias");
  EXPECT_EQ(list_workspace_files(temp.path() / "alias"), Files{"x/y.txt"});
}

TEST(WorkspaceListing, BackslashesInNamesReadAsSeparators) {
  testing::TempFolder temp;
  touch(temp.path(), "win\\style.txt");
  EXPECT_EQ(list_workspace_files(temp.path()), Files{"win/style.txt"});
}

TEST(DefaultAgentState, IdleRecordForTheWorkspace) {
  const fs::path workspace = platform::path_from_text("/data/Quill\xc3\xb4n/workspace");
  const AgentState state = default_agent_state(workspace, {"a.txt", "b/c.txt"});
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.goal, "");
  EXPECT_EQ(state.workspace_dir, "/data/Quill\xc3\xb4n/workspace");
  EXPECT_EQ(state.status, "Idle");
  EXPECT_EQ(state.current_step, 0u);
  EXPECT_EQ(state.max_steps, 12u);
  EXPECT_TRUE(state.plan.empty());
  EXPECT_EQ(state.files, (Files{"a.txt", "b/c.txt"}));
  EXPECT_TRUE(state.logs.empty());
  EXPECT_FALSE(state.summary.has_value());
  EXPECT_FALSE(state.error.has_value());
}

}  // namespace
}  // namespace quillon::agent
