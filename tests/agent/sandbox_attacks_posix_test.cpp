// Attacks on the sandbox that only POSIX systems allow here: a second actor
// swapping a folder for a link, special files (a pipe, a device), a loop of
// links and a full disk. A sentinel folder beside the workspace must end as
// it began.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/attack_fixture.h"
#include "support/link_swapper.h"

namespace quillon::agent {
namespace {

using core::Json;
using testing::AttackTest;
using testing::read_file;
using testing::refusal;
using testing::write_file;

// Another process flips "flip" between a real folder and a link to the
// outside folder while the tools write, read and edit below it.
TEST_F(AttackTest, AFolderSwappedForALinkNeverLeadsOut) {
  write_file(root_ / "flip" / "secret.txt", "INSIDE");
  write_file(root_ / "flip" / "edit.txt", "A");
  long attempts = 0;
  long refused = 0;
  long escapes = 0;
  {
    test_support::LinkSwapper swapper(root_ / "flip", "../outside");
    std::vector<PlanStepState> plan;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
      const std::string write_path = "flip/w" + std::to_string(i % 50) + ".txt";
      const struct {
        std::string tool;
        std::string path;
        Json arguments;
      } calls[] = {
          {"write_file", write_path, Json{{"path", write_path}, {"content", "W"}}},
          {"read_file", "flip/secret.txt", Json{{"path", "flip/secret.txt"}}},
          {"edit_file", "flip/edit.txt", Json{{"path", "flip/edit.txt"}, {"target", "A"}, {"replacement", "A"}}},
      };
      for (const auto& call : calls) {
        ++attempts;
        const Json result = Json::parse(execute_tool(root_, call.tool, call.arguments, plan).result_json);
        if (result["ok"] == true) {
          if (result.contains("content") && result["content"] != "INSIDE") ++escapes;
          continue;
        }
        ++refused;
        EXPECT_EQ(result["error"], "Escaped workspace root: " + call.path);
      }
    }
    EXPECT_GT(swapper.flips(), 0);
  }
  std::printf("swap through the tools: %ld attempts, %ld refused, %ld escapes\n", attempts, refused, escapes);
  EXPECT_GT(refused, 0) << "the swap never raced a tool";
  EXPECT_EQ(escapes, 0);
}

TEST_F(AttackTest, PipesAndDevicesAreRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0666), 0);
  const bool device = ::mknod((root_ / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;

  std::vector<std::string> paths = {"pipe"};
  if (device) paths.push_back("zero");
  else std::printf("no device file (mknod refused): the pipe stands for it\n");
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const Json args{{"path", path}, {"content", "X"}, {"target", "S"}, {"replacement", "X"}};
    EXPECT_EQ(run_with_deadline("read_file", args), refusal("Read error: not a regular file"));
    EXPECT_EQ(run_with_deadline("write_file", args), refusal("Write error: not a regular file"));
    EXPECT_EQ(run_with_deadline("edit_file", args), refusal("File not found: not a regular file"));
  }
  struct stat st {};
  ASSERT_EQ(::lstat((root_ / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A loop of links leads nowhere, not out: the system's words.
TEST_F(AttackTest, ALinkLoopIsNotCalledAnEscape) {
  fs::create_symlink("loop_b", root_ / "loop_a");
  fs::create_symlink("loop_a", root_ / "loop_b");
  EXPECT_EQ(run_with_deadline("edit_file", Json{{"path", "loop_a"}, {"target", "x"}}),
            refusal("File not found: Too many levels of symbolic links"));
}

// The failure of a write that runs out of room, in a child process: a small
// tmpfs in a private mount namespace when the child may mount one (as root),
// else a file-size limit with SIGXFSZ ignored. The child writes what went
// wrong to `report` (empty: nothing) and its method's name to `method`.
void failed_writes_in_child(const fs::path& dir, const fs::path& report, const fs::path& method) {
  std::string used = "tmpfs";
  std::string expected = "No space left on device";
  const bool mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       ::mount("quillon-test", dir.c_str(), "tmpfs", 0, "size=256k") == 0;
  const std::string original = "ORIGINAL " + std::string(4000, 'o');
  write_file(dir / "old.txt", original);
  if (mounted) {
    // Fill what is left.
    std::ofstream filler(dir / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  } else {
    used = "file-size limit";
    expected = "File too large";
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  std::string problems;
  std::vector<PlanStepState> plan;
  const std::string large(200 * 1024, 'L');
  const std::string edited =
      execute_tool(dir, "edit_file", Json{{"path", "old.txt"}, {"target", "ORIGINAL"}, {"replacement", large}}, plan)
          .result_json;
  if (edited != refusal("Edit write error: " + expected)) problems += "edit_file answered " + edited + "\n";
  const std::string written = execute_tool(dir, "write_file", Json{{"path", "old.txt"}, {"content", large}}, plan).result_json;
  if (written != refusal("Write error: " + expected)) problems += "write_file answered " + written + "\n";
  if (read_file(dir / "old.txt") != original) problems += "the old file changed\n";
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != "old.txt" && name != "filler") problems += "left behind: " + name + "\n";
  }
  if (mounted) ::umount(dir.c_str());
  write_file(report, problems);
  write_file(method, used);
}

TEST_F(AttackTest, AWriteThatRunsOutOfRoomLeavesTheOldFileAsItWas) {
  const fs::path dir = tmp_.path() / "small";
  fs::create_directories(dir);
  const fs::path report = tmp_.path() / "report.txt";
  const fs::path method = tmp_.path() / "method.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    failed_writes_in_child(dir, report, method);
    ::_exit(0);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the child did not finish";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::printf("room ran out through: %s\n", read_file(method).c_str());
  ASSERT_TRUE(fs::exists(report));
  EXPECT_EQ(read_file(report), "");
}

}  // namespace
}  // namespace quillon::agent
