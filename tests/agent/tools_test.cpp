// The workspace sandbox and the seven tools.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "agent/agent_test_support.h"
#include "agent/tools.h"
#include "support/test_support.h"

namespace quillon::agent {
namespace {

using core::Json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A workspace beside a folder "outside" that must never be read or written,
// and a sibling "workspace2" whose name starts like the workspace's. Links
// inside the workspace lead out in every way the sandbox must refuse.
class SandboxTest : public ::testing::Test {
 protected:
  // Builds three sibling folders in one temporary folder, then the links, then the snapshot that
  // TearDown compares. The snapshot comes last so that it holds the finished outside folder.
  void SetUp() override {
    root_ = tmp_.path() / "workspace";
    outside_ = tmp_.path() / "outside";
    fs::create_directories(root_ / "notes");
    fs::create_directories(tmp_.path() / "workspace2");
    write_file(root_ / "notes" / "todo.txt", "inside");
    write_file(outside_ / "secret.txt", "SECRET");
    // A check that compared paths as plain strings would take "workspace2" for something below
    // "workspace"; the "sibling" link leads here to show that it doesn't.
    write_file(tmp_.path() / "workspace2" / "x.txt", "SIBLING");
    // Where the system makes no links (Wine), the cases through them are left out.
    std::error_code ec;
    // The target is relative to the link's own folder, so "../outside" means the folder beside the
    // workspace. This first link is also the probe: it reports failure through ec, while the links
    // below use the throwing calls because links are then known to work.
    fs::create_directory_symlink("../outside", root_ / "out_dir", ec);
    links_ = !ec;
    if (links_) {
      fs::create_symlink("../outside/secret.txt", root_ / "out_file");
      // The target doesn't exist yet. A write that followed this link would create a new file
      // outside, so a check made only on existing targets would miss it.
      fs::create_symlink("../outside/new.txt", root_ / "dangling");
      // Here the target's parent folder is missing too, which matters because write_file creates
      // the folders it needs.
      fs::create_symlink("../outside/newdir/new.txt", root_ / "dangling_deep");
      fs::create_symlink("/nonexistent-quillon/abs.txt", root_ / "dangling_abs");
      // Two hops: "chain" names "dangling", which looks like an inside path, and only the second
      // link leaves the workspace.
      fs::create_symlink("dangling", root_ / "chain");
      fs::create_directory_symlink("../workspace2", root_ / "sibling");
      fs::create_symlink("loop_b", root_ / "loop_a");
      fs::create_symlink("loop_a", root_ / "loop_b");
      fs::create_directory_symlink("notes", root_ / "in_link");
      // The counterpart of "dangling": the target is missing as well but lies inside, so a write
      // through it must succeed and create notes/fresh.txt.
      fs::create_symlink("notes/fresh.txt", root_ / "in_dangling");
    } else {
      no_links_ = ec.message();
    }
    outside_before_ = test_support::file_tree(outside_);
  }

  // Runs after each test of this fixture, even one that stopped at a failed ASSERT or was skipped,
  // so the tests don't repeat the check of the outside folder themselves.
  void TearDown() override {
    EXPECT_EQ(test_support::file_tree(outside_), outside_before_) << "the outside folder changed";
    EXPECT_EQ(read_file(outside_ / "secret.txt"), "SECRET");
    EXPECT_FALSE(fs::exists(tmp_.path() / "nonexistent-quillon"));
  }

  // Hands over the fixture's plan, so plan changes carry over from one call to the next within a
  // test.
  ToolOutcome run(const std::string& name, const Json& arguments) {
    return execute_tool(root_, name, arguments, plan_);
  }

  TempDir tmp_;
  fs::path root_;
  fs::path outside_;
  std::set<std::string> outside_before_;
  std::vector<PlanStepState> plan_;
  // Tests that are only about links skip when this is false; the table tests drop their link cases
  // and still run the rest.
  bool links_ = false;
  std::string no_links_;  // the system's reason when it makes no links
};

// Checks the path resolver alone, without a tool: which texts it accepts, what they resolve to,
// and the exact message for each refusal.
TEST_F(SandboxTest, ResolvesOrRefusesEveryPath) {
  struct Case {
    std::string path;
    // No value means the path must be refused; an empty string means it must resolve to the root
    // itself, as "." does.
    std::optional<std::string> inside;  // the resolved path below the root
    std::string error;                  // when refused
  };
  // Results are compared with the canonical root because the temporary folder may itself be
  // reached through a link.
  const fs::path canonical_root = fs::canonical(root_);
  // The shape of the text picks the message. A drive or server share with a path after it is
  // called absolute, while "C:x", a bare "\\server" and a single leading slash are called
  // traversal. A ".." part is refused even where the path would end up inside, as in
  // "notes/../secret.txt", but "..." and "..notes" are ordinary names.
  std::vector<Case> cases = {
      {"notes/../secret.txt", {}, "Path traversal blocked: notes/../secret.txt"},
      {"../x", {}, "Path traversal blocked: ../x"},
      {"sub/..", {}, "Path traversal blocked: sub/.."},
      {"/etc/x", {}, "Path traversal blocked: /etc/x"},
      {"\\x", {}, "Path traversal blocked: \\x"},
      {"C:x", {}, "Path traversal blocked: C:x"},
      {"\\\\server", {}, "Path traversal blocked: \\\\server"},
      {"C:\\x", {}, "Absolute paths forbidden: C:\\x"},
      {"c:/x", {}, "Absolute paths forbidden: c:/x"},
      {"\\\\server\\share\\x", {}, "Absolute paths forbidden: \\\\server\\share\\x"},
      {"//server/share", {}, "Absolute paths forbidden: //server/share"},
      {"\\\\?\\C:\\x", {}, "Absolute paths forbidden: \\\\?\\C:\\x"},
      {"", {}, "Empty path"},
      {" \t\xE3\x80\x80 ", {}, "Empty path"},
      {"   notes.txt  ", "notes.txt", ""},
      {"./a.txt", "a.txt", ""},
      {"sub//b.txt", "sub/b.txt", ""},
      {"sub\\b.txt", "sub/b.txt", ""},
      {"...", "...", ""},
      {"..notes", "..notes", ""},
      {".", "", ""},
      {"notes/new/deeper.txt", "notes/new/deeper.txt", ""},
  };
  const std::vector<Case> link_cases = {
      {"in_link/todo.txt", "in_link/todo.txt", ""},
      {"in_dangling", "in_dangling", ""},
      {"out_dir", {}, "Escaped workspace root: out_dir"},
      {"out_dir/secret.txt", {}, "Escaped workspace root: out_dir/secret.txt"},
      {"out_dir/new.txt", {}, "Escaped workspace root: out_dir/new.txt"},
      {"out_dir/newdir/new.txt", {}, "Escaped workspace root: out_dir/newdir/new.txt"},
      {"out_file", {}, "Escaped workspace root: out_file"},
      {"dangling", {}, "Escaped workspace root: dangling"},
      {"dangling_deep", {}, "Escaped workspace root: dangling_deep"},
      {"dangling_abs", {}, "Escaped workspace root: dangling_abs"},
      {"chain", {}, "Escaped workspace root: chain"},
      {"sibling/x.txt", {}, "Escaped workspace root: sibling/x.txt"},
      {"sibling/new.txt", {}, "Escaped workspace root: sibling/new.txt"},
      // A loop leads nowhere, not out: the tool reports the system's error.
      {"loop_a", "loop_a", ""},
  };
  if (links_) cases.insert(cases.end(), link_cases.begin(), link_cases.end());
  else std::printf("no links here (%s): only the cases of the path text\n", no_links_.c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = resolve_workspace_path(root_, c.path);
    if (c.inside.has_value()) {
      ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
      // The root needs its own branch: joining an empty path would add a trailing separator, and
      // the two paths would then compare unequal.
      EXPECT_EQ(resolved.value(), c.inside->empty() ? canonical_root : canonical_root / *c.inside);
    } else {
      ASSERT_FALSE(resolved.has_value()) << resolved.value();
      EXPECT_EQ(resolved.error().message, c.error);
    }
  }
}

// Sends such paths through the tools themselves and compares the whole JSON answer. Whether
// anything outside was touched is settled by TearDown.
TEST_F(SandboxTest, ToolsThroughLinksThatLeadOutTouchNothingOutside) {
  struct Case {
    std::string tool;
    std::string path;
    std::string result;
  };
  // The strings with a NUL are built with an explicit length, 10 for "out_file", the NUL and "x",
  // since a plain literal would end at the NUL. Cut there, the name would become the link
  // "out_file" and lead to the secret.
  std::vector<Case> cases = {
      {"write_file", "../outside/secret.txt", R"({"error":"Path traversal blocked: ../outside/secret.txt","ok":false})"},
      // A name with a NUL byte is never cut short at the NUL.
      {"read_file", std::string("out_file\0x", 10),
       R"({"error":"Read error: file name contained an unexpected NUL byte","ok":false})"},
      {"write_file", std::string("out_file\0x", 10),
       R"({"error":"Write error: file name contained an unexpected NUL byte","ok":false})"},
      {"write_file", std::string("nul\0dir/x.txt", 13),
       R"({"error":"Write error: file name contained an unexpected NUL byte","ok":false})"},
  };
  // Resolving accepts "loop_a", so its refusal comes from opening the file and carries the
  // system's words behind the tool's own prefix.
  const std::vector<Case> link_cases = {
      {"read_file", "out_dir/secret.txt", R"({"error":"Escaped workspace root: out_dir/secret.txt","ok":false})"},
      {"read_file", "out_file", R"({"error":"Escaped workspace root: out_file","ok":false})"},
      {"write_file", "out_dir/secret.txt", R"({"error":"Escaped workspace root: out_dir/secret.txt","ok":false})"},
      {"write_file", "out_dir/new.txt", R"({"error":"Escaped workspace root: out_dir/new.txt","ok":false})"},
      {"write_file", "out_dir/newdir/new.txt",
       R"({"error":"Escaped workspace root: out_dir/newdir/new.txt","ok":false})"},
      {"write_file", "out_file", R"({"error":"Escaped workspace root: out_file","ok":false})"},
      {"write_file", "dangling", R"({"error":"Escaped workspace root: dangling","ok":false})"},
      {"write_file", "dangling_deep", R"({"error":"Escaped workspace root: dangling_deep","ok":false})"},
      {"write_file", "chain", R"({"error":"Escaped workspace root: chain","ok":false})"},
      {"edit_file", "out_file", R"({"error":"Escaped workspace root: out_file","ok":false})"},
      {"write_file", "sibling/x.txt", R"({"error":"Escaped workspace root: sibling/x.txt","ok":false})"},
      {"read_file", "loop_a", R"({"error":"Read error: Too many levels of symbolic links","ok":false})"},
      {"write_file", "loop_a", R"({"error":"Write error: Too many levels of symbolic links","ok":false})"},
      // Links that stay inside work.
      {"write_file", "in_dangling", R"({"bytes":4,"ok":true,"path":"in_dangling"})"},
      {"read_file", "in_link/todo.txt", R"({"content":"inside","ok":true,"path":"in_link/todo.txt"})"},
  };
  if (links_) cases.insert(cases.end(), link_cases.begin(), link_cases.end());
  else std::printf("no links here (%s): only the cases without them\n", no_links_.c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.path);
    // One set of arguments serves all three tools. The target "SECRET" is the text of the outside
    // file, so an edit that got through the link would find a match and change it.
    const ToolOutcome outcome =
        run(c.tool, Json{{"path", c.path}, {"content", "data"}, {"target", "SECRET"}, {"replacement", "x"}});
    EXPECT_EQ(outcome.result_json, c.result);
    EXPECT_FALSE(outcome.finished);
  }
  if (links_) {
    // The write to "in_dangling" must have created the file the link points to, with the four
    // bytes its answer reported.
    EXPECT_EQ(read_file(root_ / "notes" / "fresh.txt"), "data");
  }
  // Had the name "nul\0dir/x.txt" been cut at the NUL, the write would have left an entry called
  // "nul" in the workspace.
  EXPECT_FALSE(fs::exists(root_ / "nul"));
}

// The root given is itself a link to the workspace. Inside paths must still be accepted, and
// outside ones refused, by measuring against the real folder; comparing real targets with the
// link's own path would make every file look like an escape.
TEST_F(SandboxTest, AWorkspaceRootThatIsALinkIsCanonicalizedFirst) {
  if (!links_) GTEST_SKIP() << "no links here: " << no_links_;
  const fs::path link_root = tmp_.path() / "root_link";
  fs::create_directory_symlink("workspace", link_root);
  auto resolved = resolve_workspace_path(link_root, "notes/todo.txt");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  // The answer lies below the real workspace folder, not below "root_link".
  EXPECT_EQ(resolved.value(), fs::canonical(root_) / "notes" / "todo.txt");
  EXPECT_EQ(execute_tool(link_root, "read_file", Json{{"path", "notes/todo.txt"}}, plan_).result_json,
            R"({"content":"inside","ok":true,"path":"notes/todo.txt"})");
  auto escaped = resolve_workspace_path(link_root, "out_dir/x");
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().message, "Escaped workspace root: out_dir/x");
}

// Lists a workspace with links that form a cycle, that give one folder two names and that lead
// out.
TEST_F(SandboxTest, ListingEntersEachInsideFolderOnceAndNothingOutside) {
  if (!links_) GTEST_SKIP() << "no links here: " << no_links_;
  // notes/up leads back to the root: the walk must still end.
  fs::create_directory_symlink("..", root_ / "notes" / "up");
  const std::vector<std::string> files = list_workspace_files(root_);
  std::set<std::string> unique(files.begin(), files.end());
  // The set drops repeats, so equal sizes mean that no path was listed twice.
  EXPECT_EQ(unique.size(), files.size());
  // "notes" and "in_link" are the same folder. Which name the walk reaches first is left open, so
  // either one is accepted.
  EXPECT_TRUE(unique.count("notes/todo.txt") == 1 || unique.count("in_link/todo.txt") == 1);
  // What the tools refuse is not listed either.
  EXPECT_EQ(unique.count("out_file"), 0u);
  EXPECT_EQ(unique.count("out_dir/secret.txt"), 0u);
  EXPECT_EQ(unique.count("sibling/x.txt"), 0u);
  EXPECT_EQ(unique.count("dangling"), 0u);
}

// For the tools' ordinary behaviour: the workspace is the temporary folder itself, with no links
// and no outside folder to guard. Each test gets a new fixture, so it starts with an empty plan.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.path(); }
  ToolOutcome run(const std::string& name, const Json& arguments) {
    return execute_tool(root_, name, arguments, plan_);
  }
  // Reduces the plan to its statuses so that a whole plan can be compared in one line.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& s : plan_) out.push_back(s.status);
    return out;
  }

  TempDir tmp_;
  fs::path root_;
  std::vector<PlanStepState> plan_;
};

// The count is in bytes, not characters: the single character written here takes two. The three
// missing folder levels of the path show that parents are created on the way.
TEST_F(ToolsTest, WriteFileCreatesFoldersAndCountsBytes) {
  EXPECT_EQ(run("write_file", Json{{"path", "reports/2024/summary.md"}, {"content", "\xC3\xA9"}}).result_json,
            R"({"bytes":2,"ok":true,"path":"reports/2024/summary.md"})");
  EXPECT_EQ(read_file(root_ / "reports" / "2024" / "summary.md"), "\xC3\xA9");
  // The path in the result is the argument as sent, blanks and all.
  EXPECT_EQ(run("write_file", Json{{"path", "   notes.txt  "}, {"content", "x"}}).result_json,
            R"({"bytes":1,"ok":true,"path":"   notes.txt  "})");
  // The blanks are trimmed for the file's name although the answer above keeps them.
  EXPECT_EQ(read_file(root_ / "notes.txt"), "x");
  // A missing content writes an empty file; a folder in the way fails.
  EXPECT_EQ(run("write_file", Json{{"path", "empty.txt"}}).result_json, R"({"bytes":0,"ok":true,"path":"empty.txt"})");
  // Relies on the first call of this test, which made "reports" a folder.
  EXPECT_EQ(run("write_file", Json{{"path", "reports"}, {"content", "x"}}).result_json,
            R"({"error":"Write error: Is a directory","ok":false})");
}

// The edits build on each other: "a-a-a" becomes "b-a-a", then "b-a". The order of the calls
// matters, as each expected byte count is the size of the whole file after that edit.
TEST_F(ToolsTest, EditFileReplacesTheFirstOccurrenceOnly) {
  write_file(root_ / "a.txt", "a-a-a");
  EXPECT_EQ(run("edit_file", Json{{"path", "a.txt"}, {"target", "a"}, {"replacement", "b"}}).result_json,
            R"({"bytes":5,"ok":true,"path":"a.txt"})");
  EXPECT_EQ(read_file(root_ / "a.txt"), "b-a-a");
  // Without a replacement the target is deleted: removing the first "-a" from "b-a-a" leaves three
  // bytes.
  EXPECT_EQ(run("edit_file", Json{{"path", "a.txt"}, {"target", "-a"}}).result_json,
            R"({"bytes":3,"ok":true,"path":"a.txt"})");
  EXPECT_EQ(read_file(root_ / "a.txt"), "b-a");
  // An empty target could be said to match at the start of any text; here it counts as not found,
  // so nothing is inserted.
  EXPECT_EQ(run("edit_file", Json{{"path", "a.txt"}, {"target", ""}, {"replacement", "z"}}).result_json,
            R"({"error":"Target text not found","ok":false})");
  EXPECT_EQ(run("edit_file", Json{{"path", "a.txt"}, {"target", "q"}}).result_json,
            R"({"error":"Target text not found","ok":false})");
  // The file is opened before the target is judged: with both wrong, the answer names the missing
  // file.
  EXPECT_EQ(run("edit_file", Json{{"path", "missing.txt"}, {"target", ""}}).result_json,
            R"({"error":"File not found: No such file or directory","ok":false})");
  // The byte E9 opens a longer UTF-8 sequence that never comes. The target "caf" is present, so
  // the refusal must come from checking the text and not from the search.
  write_file(root_ / "latin1.txt", "caf\xE9");
  EXPECT_EQ(run("edit_file", Json{{"path", "latin1.txt"}, {"target", "caf"}}).result_json,
            R"({"error":"File not found: stream did not contain valid UTF-8","ok":false})");
  // None of the failed edits above may have changed the file.
  EXPECT_EQ(read_file(root_ / "a.txt"), "b-a");
}

// The limit counts characters: 6000 two-byte characters, 12000 bytes, come back whole, and one
// more character is dropped without an error or a mark.
TEST_F(ToolsTest, ReadFileCutsAtSixThousandCharacters) {
  write_file(root_ / "long.txt", std::string(10000, 'x'));
  std::string two_byte;
  for (int i = 0; i < 6000; ++i) two_byte += "\xC3\xA9";
  write_file(root_ / "wide.txt", two_byte);
  write_file(root_ / "wider.txt", two_byte + "\xC3\xA9");
  write_file(root_ / "latin1.txt", "caf\xE9");
  fs::create_directory(root_ / "folder");

  // The fallback text turns an error answer, which has no "content", into an ordinary mismatch
  // instead of an exception.
  auto content = [&](const std::string& path) {
    const Json result = Json::parse(run("read_file", Json{{"path", path}}).result_json);
    return result.value("content", std::string("<none>"));
  };
  EXPECT_EQ(content("long.txt"), std::string(6000, 'x'));
  EXPECT_EQ(content("wide.txt"), two_byte);
  EXPECT_EQ(content("wider.txt"), two_byte);
  EXPECT_EQ(run("read_file", Json{{"path", "latin1.txt"}}).result_json,
            R"({"error":"Read error: stream did not contain valid UTF-8","ok":false})");
  EXPECT_EQ(run("read_file", Json{{"path", "missing.txt"}}).result_json,
            R"({"error":"Read error: No such file or directory","ok":false})");
  EXPECT_EQ(run("read_file", Json{{"path", "folder"}}).result_json,
            R"({"error":"Read error: Is a directory","ok":false})");
  // Arguments that are not an object leave every path empty.
  EXPECT_EQ(run("read_file", Json::array({"long.txt"})).result_json, R"({"error":"Empty path","ok":false})");
  EXPECT_EQ(run("read_file", Json("long.txt")).result_json, R"({"error":"Empty path","ok":false})");
  // A path of the wrong type is treated like a missing one, not turned into the text "3".
  EXPECT_EQ(run("read_file", Json{{"path", 3}}).result_json, R"({"error":"Empty path","ok":false})");
}

// A read returns only the start of a file but must check all of it, piece by piece. These cases
// put characters and bad bytes around offset 65536, far beyond the 6000 characters returned, so
// the errors show that checking goes on after the cut.
TEST_F(ToolsTest, CharactersAcrossReadPiecesAreChecked) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;
  };
  // In the first case the 65535 letters fill offsets 0 to 65534, so the two bytes of the next
  // character fall at 65535 and 65536, on both sides of the boundary. Judging each piece alone
  // would reject this valid text. The last two cases are the reverse: a character that never
  // finishes and a continuation byte that nothing started must both fail.
  const Case cases[] = {
      {"a character split by the piece boundary", std::string(65535, 'a') + e_acute + "b",
       Json{{"content", std::string(6000, 'a')}, {"ok", true}, {"path", "f.txt"}}.dump()},
      {"six thousand wide characters", [&] { std::string s; for (int i = 0; i < 7000; ++i) s += e_acute; return s; }(),
       Json{{"content", [&] { std::string s; for (int i = 0; i < 6000; ++i) s += e_acute; return s; }()},
            {"ok", true}, {"path", "f.txt"}}.dump()},
      {"an unfinished character at the end", std::string(70000, 'a') + "\xC3",
       R"({"error":"Read error: stream did not contain valid UTF-8","ok":false})"},
      {"a stray continuation byte after a boundary", std::string(65536, 'a') + "\x80",
       R"({"error":"Read error: stream did not contain valid UTF-8","ok":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root_ / "f.txt", c.bytes);
    EXPECT_EQ(run("read_file", Json{{"path", "f.txt"}}).result_json, c.answer);
  }
}

// Follows one plan through a series of calls, where each step depends on the status left by the
// one before. Entries that are not strings are dropped but empty strings are kept, so four entries
// make three steps, and the first is in progress from the start.
TEST_F(ToolsTest, PlanStepsMoveOnWithEachWrite) {
  EXPECT_EQ(run("write_plan", Json{{"steps", Json::array({"a", 3, "", "b"})}}).result_json,
            R"({"ok":true,"step_count":3})");
  ASSERT_EQ(plan_.size(), 3u);
  EXPECT_EQ(plan_[0].title, "a");
  EXPECT_EQ(plan_[1].title, "");
  EXPECT_EQ(plan_[2].title, "b");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"in_progress", "pending", "pending"}));

  // A successful write closes the current step and opens the next one.
  run("write_file", Json{{"path", "x.txt"}, {"content", "1"}});
  EXPECT_EQ(statuses(), (std::vector<std::string>{"done", "in_progress", "pending"}));
  // A failed tool leaves the plan as it was.
  run("write_file", Json{{"path", "../x.txt"}});
  // The file holds "1", so this target is not found; together with the blocked path above it
  // covers a failure of each tool that can move the plan.
  run("edit_file", Json{{"path", "x.txt"}, {"target", "nope"}});
  EXPECT_EQ(statuses(), (std::vector<std::string>{"done", "in_progress", "pending"}));
  // Two successes close the last two steps: the edit finishes the second, and the write, which
  // merely empties the file, finishes the third.
  run("edit_file", Json{{"path", "x.txt"}, {"target", "1"}, {"replacement", "2"}});
  run("write_file", Json{{"path", "x.txt"}});
  EXPECT_EQ(statuses(), (std::vector<std::string>{"done", "done", "done"}));

  // Steps that are not an array count as none, and the call still succeeds: it replaces the old
  // plan with an empty one.
  EXPECT_EQ(run("write_plan", Json{{"steps", "a"}}).result_json, R"({"ok":true,"step_count":0})");
  EXPECT_TRUE(plan_.empty());
  // Fills the plan again; otherwise the next call would have nothing to clear and the check after
  // it would prove nothing.
  run("write_plan", Json{{"steps", Json::array({"a"})}});
  EXPECT_EQ(run("write_plan", Json::object()).result_json, R"({"ok":true,"step_count":0})");
  EXPECT_TRUE(plan_.empty());
}

// Calls advance_plan directly with plans the tools would not easily produce. The first step in
// progress becomes done and the one right after it becomes in progress, even if it was done
// already, as in the first case. With no step in progress nothing moves, and the last step has no
// successor to open.
TEST(AdvancePlan, MovesOneStep) {
  struct Case {
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {{"done", "in_progress", "done"}, {"done", "done", "in_progress"}},
      {{"pending", "pending"}, {"pending", "pending"}},
      {{"in_progress"}, {"done"}},
      {{"in_progress", "in_progress"}, {"done", "in_progress"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<PlanStepState> plan;
    // The title is a filler; only the statuses are compared.
    for (const auto& s : c.before) plan.push_back({"t", s});
    advance_plan(plan);
    std::vector<std::string> after;
    for (const auto& s : plan) after.push_back(s.status);
    EXPECT_EQ(after, c.after);
  }
}

// Finishing closes every step at once, including "b", which was still pending. The finished flag
// is checked apart from the JSON text, since it is a separate field of the outcome.
TEST_F(ToolsTest, FinishMarksThePlanDone) {
  run("write_plan", Json{{"steps", Json::array({"a", "b"})}});
  ToolOutcome outcome = run("finish", Json{{"summary", "All good"}});
  EXPECT_EQ(outcome.result_json, R"({"finished":true,"ok":true,"summary":"All good"})");
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"done", "done"}));
  EXPECT_EQ(run("finish", Json::object()).result_json, R"({"finished":true,"ok":true,"summary":"Done."})");
  // A summary that is not a string falls back to "Done." like a missing one, but an empty string
  // is kept as given.
  EXPECT_EQ(run("finish", Json{{"summary", 3}}).result_json, R"({"finished":true,"ok":true,"summary":"Done."})");
  EXPECT_EQ(run("finish", Json{{"summary", ""}}).result_json, R"({"finished":true,"ok":true,"summary":""})");
}

// Whole results print as integers and others are rounded to six decimals. Wholeness is judged
// before rounding: 3.0000001 rounds to 3.0 and keeps its decimal point. Whole values beyond 64
// bits stop at the nearest limit, so 2**70 gives 2^63 - 1 and its negative gives -2^63. Negative
// zero prints as plain 0.
TEST_F(ToolsTest, CalculateReportsWholeValuesAsIntegers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10/4", R"({"ok":true,"result":2.5})"},
      {"2**10", R"({"ok":true,"result":1024})"},
      {"1/3", R"({"ok":true,"result":0.333333})"},
      {"2**0.5", R"({"ok":true,"result":1.414214})"},
      {"2**70", R"({"ok":true,"result":9223372036854775807})"},
      {"-(2**70)", R"({"ok":true,"result":-9223372036854775808})"},
      {"3.0000001", R"({"ok":true,"result":3.0})"},
      {"0.1+0.2", R"({"ok":true,"result":0.3})"},
      {"-0.0", R"({"ok":true,"result":0})"},
      {"1/0", R"({"error":"Division by zero","ok":false})"},
  };
  for (const auto& [expression, result] : cases) {
    SCOPED_TRACE(expression);
    EXPECT_EQ(run("calculate", Json{{"expression", expression}}).result_json, result);
  }
  // A missing expression gets the parser's kind of message, not one about a missing argument.
  EXPECT_EQ(run("calculate", Json::object()).result_json, R"({"error":"Expected number or expression","ok":false})");
}

TEST_F(ToolsTest, ListFilesAndUnknownNames) {
  write_file(root_ / "B.txt", "");
  write_file(root_ / "a.txt", "");
  write_file(root_ / "sub" / "c.txt", "");
  fs::create_directory(root_ / "e");
  // The order goes by byte value, which puts "B" (66) before "a" (97). The empty folder "e"
  // doesn't appear, because folders show only through the files in them.
  EXPECT_EQ(run("list_files", Json::object()).result_json, R"({"files":["B.txt","a.txt","sub/c.txt"],"ok":true})");

  // Tool names must match exactly, in case and in blanks. Trimming a name is done earlier, by
  // parse_tool_call, and not repeated here.
  EXPECT_EQ(run("Read_File", Json{{"path", "a.txt"}}).result_json, R"({"error":"Unknown tool: Read_File","ok":false})");
  EXPECT_EQ(run("", Json::object()).result_json, R"({"error":"Unknown tool: ","ok":false})");
  EXPECT_EQ(run(" list_files", Json::object()).result_json, R"({"error":"Unknown tool:  list_files","ok":false})");
}

// The root "gone" is never created, which to the tools is the same as one that was removed.
// Reading and writing report it, while listing answers with an empty list and still succeeds.
TEST_F(ToolsTest, ARemovedWorkspaceRootIsReported) {
  const fs::path gone = root_ / "gone";
  EXPECT_EQ(execute_tool(gone, "read_file", Json{{"path", "a.txt"}}, plan_).result_json,
            R"({"error":"Workspace root invalid: No such file or directory","ok":false})");
  EXPECT_EQ(execute_tool(gone, "write_file", Json{{"path", "a.txt"}}, plan_).result_json,
            R"({"error":"Workspace root invalid: No such file or directory","ok":false})");
  EXPECT_EQ(execute_tool(gone, "list_files", Json::object(), plan_).result_json, R"({"files":[],"ok":true})");
  // write_file creates missing folders below the root, but it must not bring back the root itself.
  EXPECT_FALSE(fs::exists(gone));
}

}  // namespace
}  // namespace quillon::agent
