// The workspace listing and the default agent record that build_app_state
// makes from it.

#include "agent/agent_state.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "state/temp_folder.h"

namespace quillon::agent {
namespace {

using Files = std::vector<std::string>;

void touch(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WorkspaceListing, RegularFilesRelativeSortedByBytes) {
  testing::TempFolder temp;
  const fs::path root = temp.path();
  touch(root / "a.txt");
  touch(root / "B.txt");
  touch(root / "sub" / "c.txt");
  touch(root / "a-b");
  touch(root / "a" / "b");
  touch(root / "deep" / "er" / "still" / "z.bin");
  touch(root / ".hidden");
  touch(root / "\xc3\xa9t\xc3\xa9.md");  // "été.md": non-ASCII sorts after ASCII
  fs::create_directories(root / "e");     // an empty folder leaves no trace
  fs::create_directories(root / "f" / "g");

  EXPECT_EQ(list_workspace_files(root),
            (Files{".hidden", "B.txt", "a-b", "a.txt", "a/b", "deep/er/still/z.bin", "sub/c.txt",
                   "\xc3\xa9t\xc3\xa9.md"}));
}

TEST(WorkspaceListing, RootsThatCannotBeListedGiveNothing) {
  testing::TempFolder temp;
  touch(temp.path() / "file.txt");
  fs::create_directories(temp.path() / "empty");
  fs::create_symlink(temp.path() / "missing", temp.path() / "dangling");
  struct Case {
    const char* name;
    fs::path root;
  };
  const Case cases[] = {
      {"missing", temp.path() / "nope"},
      {"a regular file", temp.path() / "file.txt"},
      {"a broken link", temp.path() / "dangling"},
      {"an empty folder", temp.path() / "empty"},
      {"the empty path", fs::path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list_workspace_files(c.root), Files{});
  }
}

TEST(WorkspaceListing, LinksInsideAreFollowedOnceAndLoopsEnd) {
  testing::TempFolder temp;
  const fs::path root = temp.path() / "ws";
  const fs::path outside = temp.path() / "outside";
  touch(root / "sub" / "f.txt");
  touch(outside / "o.txt");
  touch(temp.path() / "target.txt");
  fs::create_directory_symlink(outside, root / "out");             // a folder outside: not entered
  fs::create_directory_symlink("/", root / "everything");           // nor the whole system
  fs::create_symlink(temp.path() / "target.txt", root / "ln.txt");  // a file outside: not listed
  fs::create_symlink("sub/f.txt", root / "in.txt");                 // a file inside: listed
  fs::create_symlink(root / "gone", root / "broken");               // skipped
  fs::create_directory_symlink(root, root / "sub" / "up");          // back to an ancestor
  fs::create_directory_symlink(root / "sub", root / "sub" / "self");

  EXPECT_EQ(list_workspace_files(root), (Files{"in.txt", "sub/f.txt"}));
}

TEST(WorkspaceListing, StopsAtTwentyThousandFiles) {
  testing::TempFolder temp;
  for (std::size_t i = 0; i < kMaxListedFiles + 5; ++i) {
    std::ofstream(temp.path() / ("f" + std::to_string(i)), std::ios::binary).flush();
  }
  const Files files = list_workspace_files(temp.path());
  EXPECT_EQ(files.size(), kMaxListedFiles);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
}

TEST(WorkspaceListing, RootGivenThroughALink) {
  testing::TempFolder temp;
  touch(temp.path() / "real" / "x" / "y.txt");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "alias");
  EXPECT_EQ(list_workspace_files(temp.path() / "alias"), Files{"x/y.txt"});
}

TEST(WorkspaceListing, NamesThatAreNotTextAndBackslashes) {
  testing::TempFolder temp;
  touch(temp.path() / "bad\xff.txt");
  touch(temp.path() / "win\\style.txt");
  EXPECT_EQ(list_workspace_files(temp.path()), (Files{"bad\xef\xbf\xbd.txt", "win/style.txt"}));
}

// Entries that no permission check is about, so that they bind the superuser
// too: a pipe (which blocks whoever opens it for reading), a link to one, a
// socket, a loop of links and a dangling link are no files and no folders;
// the walk steps over them and lists the rest.
TEST(WorkspaceListing, EntriesThatAreNeitherFilesNorFoldersAreSkipped) {
  testing::TempFolder temp;
  const fs::path root = temp.path();
  touch(root / "a.txt");
  touch(root / "sub" / "b.txt");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / "sub" / "pipe.txt").c_str(), 0600), 0);
  fs::create_symlink(root / "pipe", root / "to-pipe");
  fs::create_symlink(root / "loop-b", root / "loop-a");
  fs::create_symlink(root / "loop-a", root / "loop-b");
  fs::create_symlink(root / "gone", root / "dangling");
  // A socket bound under a short name of its own (socket paths are short).
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (root / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  // A walk that opened the pipe would never return: it runs on a thread of
  // its own and is given a deadline.
  auto done = std::make_shared<std::promise<Files>>();
  auto listed = done->get_future();
  std::thread([done, root] { done->set_value(list_workspace_files(root)); }).detach();
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the walk blocked on an entry";
  EXPECT_EQ(listed.get(), (Files{"a.txt", "sub/b.txt"}));
  ::close(sock);
}

TEST(DefaultAgentState, IdleRecordForTheWorkspace) {
  const fs::path workspace = fs::path("/data") / "Quillon\xff" / "workspace";
  const AgentState state = default_agent_state(workspace, {"a.txt", "b/c.txt"});
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.goal, "");
  EXPECT_EQ(state.workspace_dir, "/data/Quillon\xef\xbf\xbd/workspace");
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
