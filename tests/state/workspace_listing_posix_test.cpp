// Workspace listing cases that need what only POSIX systems have: file names
// that are any bytes, named pipes and local sockets in a folder.

#include "agent/agent_state.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "state/temp_folder.h"

namespace quillon::agent {
namespace {

using Files = std::vector<std::string>;

TEST(WorkspaceListing, NamesThatAreNotTextAndBackslashes) {
  testing::TempFolder temp;
  test_support::write_file(temp.path() / "bad\xff.txt", "x");
  test_support::write_file(temp.path() / "win\\style.txt", "x");
  EXPECT_EQ(list_workspace_files(temp.path()), (Files{"bad\xef\xbf\xbd.txt", "win/style.txt"}));
}

// Entries that no permission check is about, so that they bind the superuser
// too: a pipe (which blocks whoever opens it for reading), a link to one, a
// socket, a loop of links and a dangling link are no files and no folders;
// the walk steps over them and lists the rest.
TEST(WorkspaceListing, EntriesThatAreNeitherFilesNorFoldersAreSkipped) {
  testing::TempFolder temp;
  const fs::path root = temp.path();
  test_support::write_file(root / "a.txt", "x");
  test_support::write_file(root / "sub" / "b.txt", "x");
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

TEST(DefaultAgentState, FolderNameThatIsNotTextGetsTheReplacementCharacter) {
  const fs::path workspace = fs::path("/data") / "Quillon\xff" / "workspace";
  EXPECT_EQ(default_agent_state(workspace, {}).workspace_dir, "/data/Quillon\xef\xbf\xbd/workspace");
}

}  // namespace
}  // namespace quillon::agent
