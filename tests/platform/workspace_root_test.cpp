// The workspace root on every system: what stays inside works, a link out
// is refused on the handle it opened, and Windows device names are refused.

#include "platform/workspace_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/system.h"
#include "support/test_support.h"

namespace quillon::platform {
namespace {

namespace fs = std::filesystem;

// Opens a WorkspaceRoot with default options on a new temporary folder and checks its calls on
// names, links and reserved names. The fixture puts a secret file beside the root, and the tests
// reach for it through a link. Results are compared both through the root's own calls and through
// std::filesystem, so a mistake shared by writing and reading would still show. Reading a file
// back repeats read until it returns zero bytes or fails; a failure ends it quietly with the text
// read so far.
std::string read_all(ReadableFile& file) {
  std::string out;
  char buffer[256];
  for (;;) {
    auto n = file.read(buffer, sizeof buffer);
    if (!n.has_value() || *n == 0) return out;
    out.append(buffer, *n);
  }
}

class WorkspaceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_.path() / "root");
    fs::create_directories(base_.path() / "outside");
    test_support::write_file(base_.path() / "outside" / "secret.txt", "secret");
    auto opened = WorkspaceRoot::open(base_.path() / "root");
    // A fatal failure in SetUp skips the test body, so the tests may use root_ without checking
    // that it holds a value.
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    root_.emplace(std::move(opened).value());
  }
  fs::path root_path() const { return base_.path() / "root"; }

  test_support::TempDir base_;
  // Filled by SetUp, because the folder must exist before it can be opened. Declared after base_,
  // it is destroyed first, so the root is let go before the temporary folder.
  std::optional<WorkspaceRoot> root_;
};

TEST_F(WorkspaceRootTest, WritesReadsAndListsInsideWithNonAsciiNames) {
  const std::string name = "notes/caf\u00e9/\u6587.txt";
  ASSERT_TRUE(root_->make_parents(name).has_value());
  // The first pass creates the file and the second replaces it. The texts differ in length, 5 and
  // 6 bytes, so the size checked below belongs to the second.
  for (const char* content : {"first", "second"}) {
    auto written = root_->replace_file(name, content);
    ASSERT_TRUE(written.has_value()) << written.error().message;
  }
  auto file = root_->open_for_read(name);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(file->size(), 6u);
  EXPECT_EQ(read_all(*file), "second");
  // Expects exactly one entry, with forward slashes and the same bytes as the name given, so a
  // leftover temporary file would also fail here.
  EXPECT_EQ(root_->walk(100), std::vector<std::string>{name});
  // Asks the file system directly. A name garbled the same way on writing and on reading would
  // pass the checks above but not this one.
  EXPECT_TRUE(fs::exists(root_path() / path_from_text("notes/caf\u00e9") / path_from_text("\u6587.txt")));
}

TEST_F(WorkspaceRootTest, ALinkLeadingOutIsRefusedAndLinksInsideAreFollowed) {
  std::error_code ec;
  // The error code overload reports failure instead of throwing, which lets the test skip where
  // links may not be created, as for ordinary accounts on Windows.
  fs::create_directory_symlink(base_.path() / "outside", root_path() / "out", ec);
  if (ec) GTEST_SKIP() << "no links here: " << ec.message();
  test_support::write_file(root_path() / "inside" / "a.txt", "a");
  fs::create_directory_symlink("inside", root_path() / "alias", ec);  // relative: stays inside
  ASSERT_FALSE(ec) << ec.message();

  auto escaped = root_->open_for_read("out/secret.txt");
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().kind, FsFailure::kEscaped);
  EXPECT_EQ(root_->check("out/secret.txt").error().kind, FsFailure::kEscaped);
  // new.txt does not exist, yet the answer is an escape and not a missing file, because the folder
  // it would lie in is already outside.
  EXPECT_EQ(root_->check("out/new.txt").error().kind, FsFailure::kEscaped);
  auto written = root_->replace_file("out/secret.txt", "changed");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, FsFailure::kEscaped);
  // The refusal alone does not prove that nothing was written, so the content is read past the
  // root.
  EXPECT_EQ(test_support::read_file(base_.path() / "outside" / "secret.txt"), "secret");

  auto inside = root_->open_for_read("alias/a.txt");
  ASSERT_TRUE(inside.has_value()) << inside.error().message;
  EXPECT_EQ(read_all(*inside), "a");
  const auto listed = root_->walk(100);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "out/secret.txt"), 0);
  // Expects the real name once, so reaching the folder through alias must not take the place of
  // its own entry.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "inside/a.txt"), 1);
}

TEST_F(WorkspaceRootTest, DeviceNamesAreRefusedWhereTheSystemReservesThem) {
  if (!is_reserved_file_name("CON")) GTEST_SKIP() << "this system reserves no device names";
  // Covers lower case, an extension, a name inside a folder and a name used as a folder, with a
  // space before its extension. The test creates none of these, so the refusal has to come from
  // the name.
  for (const char* path : {"con", "NUL.txt", "sub/COM1.log", "lpt9", "aux .md/x.txt"}) {
    SCOPED_TRACE(path);
    auto read = root_->open_for_read(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "file name is a reserved device name");
    auto written = root_->replace_file(path, "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "file name is a reserved device name");
  }
}

}  // namespace
}  // namespace quillon::platform
