// Attacks on the sandbox that need no help from the path text and that only
// POSIX systems allow here: a second actor swapping a folder for a link,
// special files (a pipe, a device, a hard link to an outside file), a full
// disk and a file far larger than what a tool returns. A sentinel folder
// beside the workspace must end as it began.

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
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_test_support.h"
#include "agent/tools.h"
#include "support/link_swapper.h"

namespace quillon::agent {
namespace {

using core::Json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class AttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "workspace";
    outside_ = tmp_.path() / "outside";
    fs::create_directories(root_);
    write_file(outside_ / "secret.txt", "SECRET");
    before_ = test_support::tree_contents(outside_);
  }
  void TearDown() override {
    EXPECT_EQ(test_support::tree_contents(outside_), before_) << "the outside folder changed";
  }

  // The tool's result, or "<blocked>" when it has not answered after ten
  // seconds (it runs on a thread of its own, left behind then).
  std::string run_with_deadline(const std::string& name, const Json& arguments) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto result = answer->get_future();
    std::thread([answer, root = root_, name, arguments] {
      std::vector<PlanStepState> plan;
      answer->set_value(execute_tool(root, name, arguments, plan).result_json);
    }).detach();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<blocked>";
    return result.get();
  }

  TempDir tmp_;
  fs::path root_;
  fs::path outside_;
  std::map<std::string, std::string> before_;
};

std::string refusal(const std::string& message) { return Json{{"error", message}, {"ok", false}}.dump(); }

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

TEST_F(AttackTest, PipesDevicesAndHardLinksAreRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0666), 0);
  const bool device = ::mknod((root_ / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  ASSERT_EQ(::link((outside_ / "secret.txt").c_str(), (root_ / "hard").c_str()), 0);
  write_file(root_ / "twin_a", "twin");
  ASSERT_EQ(::link((root_ / "twin_a").c_str(), (root_ / "twin_b").c_str()), 0);
  before_ = test_support::tree_contents(outside_);  // the link count is no content

  struct Case {
    std::string path;
    std::string why;
  };
  std::vector<Case> cases = {{"pipe", "not a regular file"},
                             {"hard", "file has other hard links"},
                             {"twin_b", "file has other hard links"}};
  if (device) cases.push_back({"zero", "not a regular file"});
  else std::printf("no device file (mknod refused): the pipe stands for it\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Json args{{"path", c.path}, {"content", "X"}, {"target", "S"}, {"replacement", "X"}};
    EXPECT_EQ(run_with_deadline("read_file", args), refusal("Read error: " + c.why));
    EXPECT_EQ(run_with_deadline("write_file", args), refusal("Write error: " + c.why));
    EXPECT_EQ(run_with_deadline("edit_file", args), refusal("File not found: " + c.why));
  }
  struct stat st {};
  ASSERT_EQ(::lstat((root_ / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(read_file(root_ / "twin_a"), "twin");
}

// Errors other than an escape keep the system's words.
TEST_F(AttackTest, SystemErrorsAreNotCalledEscapes) {
  const std::string long_name(300, 'n');
  fs::create_symlink("loop_b", root_ / "loop_a");
  fs::create_symlink("loop_a", root_ / "loop_b");
  EXPECT_EQ(run_with_deadline("write_file", Json{{"path", long_name}, {"content", "x"}}),
            refusal("Write error: File name too long"));
  EXPECT_EQ(run_with_deadline("read_file", Json{{"path", long_name}}),
            refusal("Read error: File name too long"));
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

// The largest amount of memory the process has held so far, in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(AttackTest, AHugeFileIsReadInPiecesAndTooLargeToEdit) {
  const fs::path big = root_ / "big.bin";
  {
    std::ofstream(big, std::ios::binary).flush();
    fs::resize_file(big, std::uint64_t{1} << 30);  // 1 GiB of NUL bytes, sparse
  }
  const long before = peak_kib();
  const Json read = Json::parse(run_with_deadline("read_file", Json{{"path", "big.bin"}}));
  const long grown = peak_kib() - before;
  EXPECT_EQ(read.value("content", std::string("<none>")), std::string(6000, '\0'));
  EXPECT_LT(grown, 64 * 1024) << "reading 1 GiB grew the peak by " << grown << " KiB";
  EXPECT_EQ(run_with_deadline("edit_file", Json{{"path", "big.bin"}, {"target", "x"}}),
            refusal("File not found: file too large to edit (64 MiB at most)"));
  {
    // One bad byte at the very end fails the whole read.
    std::fstream out(big, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp((std::int64_t{1} << 30) - 1);
    out.put('\xFF');
  }
  EXPECT_EQ(run_with_deadline("read_file", Json{{"path", "big.bin"}}),
            refusal("Read error: stream did not contain valid UTF-8"));
  EXPECT_LT(peak_kib() - before, 64 * 1024);
}

}  // namespace
}  // namespace quillon::agent
