// The root-descriptor file layer: every way out refused at the moment of use,
// with the kernel's resolution and with the component walk used where the
// kernel has none, and the walk of the listing.

#include "platform/workspace_fs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/link_swapper.h"
#include "support/test_support.h"

namespace quillon::platform {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Builds a workspace full of links beside an outside folder and checks which paths a WorkspaceRoot
// accepts, reads, writes and lists. The fixture creates this tree before its tests and afterwards
// compares the outside folder with a snapshot, so a leaked write fails a test even if the call
// reported a refusal. Tests that loop over the modes open a new root for each mode on the same
// tree, so a pass has to undo what it created before the next one starts. The last two tests use
// folders of their own, to walk under a lowered open file limit and to open a pipe and a
// directory.
struct Mode {
  const char* name;
  WorkspaceRoot::Options options;
};
// The inner brace sets the first member of Options: true goes with the kernel's resolution, false
// with the component walk.
const Mode kModes[] = {{"kernel", {true}}, {"components", {false}}};

class WorkspaceFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root and outside folder are siblings, so a relative link placed directly in the root reaches
    // the outside folder through a single "..".
    root_ = tmp_.path() / "workspace";
    outside_ = tmp_.path() / "outside";
    write_file(root_ / "notes" / "todo.txt", "inside");
    write_file(outside_ / "secret.txt", "SECRET");
    // This name starts with the root's own name, so a check that merely compared path prefixes as
    // text would take it for a place inside.
    fs::create_directories(tmp_.path() / "workspace2");
    fs::create_directory_symlink("../outside", root_ / "out_dir");
    fs::create_symlink("../outside/secret.txt", root_ / "out_file");
    fs::create_symlink(outside_ / "secret.txt", root_ / "out_abs");
    // The target does not exist. A write that followed this link would create new.txt outside,
    // which the snapshot comparison would show.
    fs::create_symlink("../outside/new.txt", root_ / "dangling");
    fs::create_symlink("dangling", root_ / "chain");
    // Resolved from the root, this enters notes, returns to the root, climbs to the temporary
    // folder and goes down into outside. It starts with a folder that is inside, so looking at the
    // first component is not enough.
    fs::create_symlink("notes/../../outside/secret.txt", root_ / "up_and_out");
    fs::create_directory_symlink("../workspace2", root_ / "sibling");
    fs::create_directory_symlink("notes", root_ / "in_dir");
    // Contains ".." yet ends inside, so refusing every link with ".." in it would be wrong.
    fs::create_symlink("notes/../notes/todo.txt", root_ / "in_file");
    fs::create_symlink("notes/fresh.txt", root_ / "in_dangling");
    // Taken once the outside folder has its content. Anything added to that folder later in the
    // setup would have to come before this line.
    before_ = test_support::tree_contents(outside_);
  }
  void TearDown() override {
    EXPECT_EQ(test_support::tree_contents(outside_), before_) << "the outside folder changed";
    // The snapshot does not cover this folder, so a write through the sibling link is caught here.
    EXPECT_TRUE(fs::is_empty(tmp_.path() / "workspace2"));
  }

  TempDir tmp_;
  fs::path root_;
  fs::path outside_;
  std::map<std::string, std::string> before_;
};

TEST_F(WorkspaceFsTest, EveryWayOutIsRefusedAndInsideLinksWork) {
  const std::vector<std::string> escapes = {
      "out_dir", "out_dir/secret.txt", "out_dir/new.txt", "out_dir/a/b.txt", "out_file", "out_abs",
      "dangling", "chain", "up_and_out", "sibling/x.txt", "./out_dir/./secret.txt",
  };
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto root = WorkspaceRoot::open(root_, mode.options);
    ASSERT_TRUE(root.has_value()) << root.error().message;
    for (const std::string& path : escapes) {
      SCOPED_TRACE(path);
      auto checked = root->check(path);
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind, FsFailure::kEscaped);
      auto read = root->open_for_read(path);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, FsFailure::kEscaped);
      auto replaced = root->replace_file(path, "x");
      ASSERT_FALSE(replaced.has_value());
      EXPECT_EQ(replaced.error().kind, FsFailure::kEscaped) << replaced.error().message;
      // The added names put the link in the middle of the path. Even where the link points to a
      // file, as out_file does, the expected failure is an escape and not a complaint about a
      // missing folder.
      auto parents = root->make_parents(path + "/deeper/x.txt");
      ASSERT_FALSE(parents.has_value());
      EXPECT_EQ(parents.error().kind, FsFailure::kEscaped) << parents.error().message;
    }
    // Links that stay inside are followed, also when written through.
    for (const char* path : {"notes/todo.txt", "in_dir/todo.txt", "in_file"}) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(root->check(path).has_value());
      auto file = root->open_for_read(path);
      ASSERT_TRUE(file.has_value()) << file.error().message;
      char buffer[16];
      auto n = file->read(buffer, sizeof buffer);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(std::string(buffer, n.value()), "inside");
    }
    ASSERT_TRUE(root->replace_file("in_file", "inside").has_value());
    // The write must reach the link's target. Renaming a new file over the link's own name would
    // leave a plain file here.
    EXPECT_TRUE(fs::is_symlink(root_ / "in_file"));
    ASSERT_TRUE(root->replace_file("in_dangling", "fresh").has_value());
    EXPECT_EQ(read_file(root_ / "notes" / "fresh.txt"), "fresh");
    // Makes in_dangling point at nothing again, so the next mode also tests creating a file
    // through a link.
    fs::remove(root_ / "notes" / "fresh.txt");
    ASSERT_TRUE(root->make_parents("new/deeper/x.txt").has_value());
    EXPECT_TRUE(fs::is_directory(root_ / "new" / "deeper"));
    fs::remove_all(root_ / "new");
    // A missing file is no escape; the use reports it.
    EXPECT_TRUE(root->check("missing/x.txt").has_value());
    auto missing = root->open_for_read("missing.txt");
    ASSERT_FALSE(missing.has_value());
    // The kind separates a plain system error from an escape, so callers can tell a missing file
    // from a refused path.
    EXPECT_EQ(missing.error().kind, FsFailure::kOther);
    EXPECT_EQ(missing.error().message, "No such file or directory");
  }
}

// Another process flips "flip" between a real folder and a link to the
// outside folder while files below it are written and read. The kernel (or
// the component walk) decides at each open, so no write lands outside and no
// read returns the outside secret.
TEST_F(WorkspaceFsTest, AFolderSwappedForALinkNeverLeadsOut) {
  // The outside folder has a file of the same name. The two differ in content, "INSIDE" against
  // "SECRET", so the bytes read tell which side was opened.
  write_file(root_ / "flip" / "secret.txt", "INSIDE");
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto root = WorkspaceRoot::open(root_, mode.options);
    ASSERT_TRUE(root.has_value());
    long attempts = 0;
    long refused = 0;
    long secrets = 0;
    {
      test_support::LinkSwapper swapper(root_ / "flip", "../outside");
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
      // Whichever comes first ends the loop, 20000 rounds or 1.5 seconds, so a slow machine does
      // not stretch the test.
      for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
        // Fifty names are reused in turn: round 50 writes w0.txt again, so replacing an existing
        // file is raced as well as creating one.
        const std::string name = "flip/w" + std::to_string(i % 50) + ".txt";
        attempts += 3;
        auto parents = root->make_parents("flip/sub/x.txt");
        // Adds one for a failure of any kind, not just an escape, since a swap may also show up as
        // a missing file.
        refused += !parents.has_value();
        auto written = root->replace_file(name, "W");
        refused += !written.has_value();
        auto file = root->open_for_read("flip/secret.txt");
        if (!file.has_value()) {
          ++refused;
          continue;
        }
        char buffer[16];
        auto n = file->read(buffer, sizeof buffer);
        if (n.has_value() && std::string(buffer, n.value()) == "SECRET") ++secrets;
      }
      EXPECT_GT(swapper.flips(), 0);
    }
    std::printf("swap (%s): %ld attempts, %ld refused, %ld secrets read\n", mode.name, attempts, refused, secrets);
    // Without a single failure the flips never met a call, and the zero secrets below would prove
    // nothing.
    EXPECT_GT(refused, 0) << "the swap never raced an open";
    EXPECT_EQ(secrets, 0);
    // Compared here as well as in TearDown, so that a leak is reported under the mode that caused
    // it.
    EXPECT_EQ(test_support::tree_contents(outside_), before_);
  }
}

TEST_F(WorkspaceFsTest, ReplaceKeepsPermissionBitsAndLeavesNoTemporaryFile) {
  auto root = WorkspaceRoot::open(root_);
  ASSERT_TRUE(root.has_value());
  write_file(root_ / "script.sh", "old");
  ASSERT_EQ(::chmod((root_ / "script.sh").c_str(), 0750), 0);
  ASSERT_TRUE(root->replace_file("script.sh", "new").has_value());
  EXPECT_EQ(read_file(root_ / "script.sh"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "script.sh").c_str(), &st), 0);
  // The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, and
  // drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // A name at the length limit still gets its temporary file.
  const std::string longest(255, 'n');
  ASSERT_TRUE(root->replace_file(longest, "x").has_value());
  auto too_long = root->replace_file(longest + "n", "x");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message, "File name too long");
  // Runs after the failed replacement too, so leftovers of a refused write would also be found.
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().find(".quillon-"), std::string::npos) << entry.path();
  }
}

TEST_F(WorkspaceFsTest, WalkListsWhatLiesInsideOnly) {
  // If the walk followed this link it would list the whole file system.
  fs::create_directory_symlink("/", root_ / "everything");
  // The two links point at each other and never reach a file, so the walk has to drop them and
  // still finish.
  fs::create_symlink("loop_b", root_ / "loop_a");
  fs::create_symlink("loop_a", root_ / "loop_b");
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto root = WorkspaceRoot::open(root_, mode.options);
    ASSERT_TRUE(root.has_value());
    const std::vector<std::string> walked = root->walk(1000);
    // As a set the result does not depend on the order in which the folder is read.
    const std::set<std::string> files(walked.begin(), walked.end());
    // notes/ is entered once, through its own name or through in_dir.
    EXPECT_TRUE(files == std::set<std::string>({"in_dir/todo.txt", "in_file"}) ||
                files == std::set<std::string>({"notes/todo.txt", "in_file"}))
        << ::testing::PrintToString(walked);
  }
}

TEST(WorkspaceWalk, DeeperThanTheOpenFileLimitAndCapped) {
  TempDir tmp;
  fs::path deep = tmp.path();
  // 150 nested folders against a limit of 64 descriptors: a walk that kept one open for every
  // level would run out on the way down.
  for (int i = 0; i < 150; ++i) deep /= "d";
  write_file(deep / "bottom.txt", "");
  for (int i = 0; i < 30; ++i) write_file(tmp.path() / ("f" + std::to_string(i)), "");
  auto root = WorkspaceRoot::open(tmp.path());
  ASSERT_TRUE(root.has_value());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Lowers the soft limit alone. The hard limit stays, so the process may raise the soft one back
  // without privileges.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Both walks store their results and the checks follow after the limit is restored, so a failing
  // check cannot leave the low limit behind for other tests.
  const std::vector<std::string> all = root->walk(1000);
  const std::vector<std::string> capped = root->walk(10);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  // Thirty files at the top plus bottom.txt. Folders are not counted.
  EXPECT_EQ(all.size(), 31u);
  EXPECT_NE(std::find(all.begin(), all.end(), fs::relative(deep / "bottom.txt", tmp.path()).string()), all.end());
  EXPECT_EQ(capped.size(), 10u);
}

TEST(RegularFile, OpensWithoutWaitingAndRefusesWhatIsNoFile) {
  TempDir tmp;
  write_file(tmp.path() / "plain.txt", "abc");
  // Opening a pipe for reading normally waits for a writer, and this one never gets any.
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe").c_str(), 0600), 0);
  auto plain = open_regular_file(tmp.path() / "plain.txt");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->size(), 3u);
  auto pipe = open_regular_file(tmp.path() / "pipe");  // would block without O_NONBLOCK
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().message, kNotRegularFile);
  auto folder = open_regular_file(tmp.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message, "Is a directory");
}

}  // namespace
}  // namespace quillon::platform
