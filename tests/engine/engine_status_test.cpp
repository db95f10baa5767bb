// Engine paths, the log tail and the status query without a running server.

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_fixture.h"

namespace quillon::engine::testing {
namespace {

TEST(EnginePaths, AreFixedJoinsOfTheDataFolder) {
  const fs::path data = "/data/Quillon";
  EXPECT_EQ(server_exe_path(data), data / "engine" / platform::server_program_name());
  EXPECT_EQ(server_log_path(data), data / "logs" / "llama-server.log");
  EXPECT_EQ(variant_file_path(data), data / "engine" / "variant.txt");
  // Working out the three paths must leave the disk alone, so the data folder still does not exist
  // after the calls. The check relies on the machine having no /data/Quillon of its own.
  EXPECT_FALSE(fs::exists(data));
}

class TailLogTest : public EngineFixture {};

TEST_F(TailLogTest, KeepsTheLastLines) {
  const std::string thirty = join(numbered("line", 30)) + "\n";
  struct Case {
    const char* name;
    std::string content;
    std::size_t lines;
    std::string expected;
  };
  // A final feed ends the last line and starts no new one, so "a\nb\n\n" holds "a", "b" and an
  // empty line, and asking for one line gives "". A carriage return goes only where it stands
  // before a feed or in the line end it belongs to. Each invalid byte becomes one U+FFFD (EF BF
  // BD): FF FE turns into two of them, and the cut-off C3 at the end into one.
  const std::vector<Case> cases = {
      {"30 lines keep 6..30", thirty, 25, join(numbered("line", 30), 5)},
      {"fewer lines than asked", "a\nb\nc\n", 25, "a\nb\nc"},
      {"carriage returns dropped", "a\r\nb\r\nc\r\n", 2, "b\nc"},
      {"last line without feed counts", "a\nb\nc", 2, "b\nc"},
      {"lone carriage return kept", "a\rb\n", 5, "a\rb"},
      {"inner empty lines kept", "a\n\nb\n", 2, "\nb"},
      {"trailing feed adds no line", "a\nb\n\n", 1, ""},
      {"empty file", "", 25, ""},
      {"zero lines", "a\nb\n", 0, ""},
      {"utf-8 text", "h\xC3\xA9llo\nw\xC3\xB6rld\n", 1, "w\xC3\xB6rld"},
      {"invalid utf-8 elsewhere", "ok\n\xFF\xFE\nlast\n", 1, "last"},
      {"invalid utf-8 in a kept line", "ok\n\xFF\xFE\nlast\n", 2, "\xEF\xBF\xBD\xEF\xBF\xBD\nlast"},
      {"truncated sequence at the end", "ok\nbad \xC3", 1, "bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir_ / "logs" / "llama-server.log";
    write_text(log, c.content);
    EXPECT_EQ(tail_log(log, c.lines), c.expected);
  }
}

TEST_F(TailLogTest, ReadsOnlyTheEndOfALongLog) {
  // 4 MiB of model text with stray bytes, then the lines a notice needs.
  std::string content;
  // FF is never valid UTF-8, and C3 followed by a space is an unfinished sequence. Both become
  // three-byte replacements, so a 24-byte line comes back as 28 bytes.
  const std::string noise = "token soup \xFF\xC3 more text\n";
  while (content.size() < (4u << 20)) content += noise;
  const std::vector<std::string> last = numbered("final", 25);
  content += join(last) + "\n";
  const fs::path log = dir_ / "logs" / "llama-server.log";
  write_text(log, content);
  EXPECT_EQ(tail_log(log, 25), join(last));
  // Lines beyond the window are cut at its start, never half a line.
  const std::string tail = tail_log(log, 100000);
  // The log is over 4 MiB, yet asking for 100000 lines returns less than 80 KiB. The limit is on
  // the decoded text, after stray bytes have grown into replacement characters.
  EXPECT_LT(tail.size(), 80u * 1024);
  // rfind with position 0 can match only at the very start, so this is a starts-with test: a
  // window that opens inside a line has to drop that piece.
  EXPECT_EQ(tail.rfind("token soup", 0), 0u);
}

TEST_F(TailLogTest, UnreadableLogGivesEmptyText) {
  EXPECT_EQ(tail_log(dir_ / "logs" / "missing.log", 25), "");
  fs::create_directories(dir_ / "logs" / "a-folder.log");
  EXPECT_EQ(tail_log(dir_ / "logs" / "a-folder.log", 25), "");
}

class EngineStatusTest : public EngineFixture {};

// Absence shows in two ways: the model, messages, errors and GPU layers are nullopt, while the log
// tail and the install texts are empty strings. Callers can't test them all alike.
TEST_F(EngineStatusTest, NothingInstalledNothingLoaded) {
  EngineStatus s = status();
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.variant, "none");
  EXPECT_EQ(s.exe_path, (dir_ / "engine" / platform::server_program_name()).string());
  EXPECT_EQ(s.loaded_model_id, std::nullopt);
  EXPECT_EQ(s.loaded_model_label, std::nullopt);
  EXPECT_FALSE(s.tidewell_active);
  EXPECT_FALSE(s.loading);
  EXPECT_EQ(s.loading_message, std::nullopt);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.last_log_tail, "");
  EXPECT_EQ(s.active_gpu_layers, std::nullopt);
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.install_progress.active);
  EXPECT_EQ(s.install_progress.variant, "");
  EXPECT_EQ(s.install_progress.message, "");
  EXPECT_EQ(s.install_progress.bytes_done, 0u);
  EXPECT_EQ(s.install_progress.bytes_total, 0u);
  EXPECT_EQ(s.install_progress.error, std::nullopt);
}

// Whether the engine is installed depends on the program being a regular file. The variant is the
// trimmed text of its own file, even when the program is gone. Only a missing or non-UTF-8 variant
// file falls back to "installed" or "none", by whether the program is there.
TEST_F(EngineStatusTest, VariantAndInstalledFollowTheFiles) {
  enum class Exe { kNone, kFile, kFolder };
  struct Case {
    const char* name;
    Exe exe;
    std::optional<std::string> variant_file;
    bool installed;
    std::string variant;
  };
  const std::vector<Case> cases = {
      {"word with CRLF", Exe::kFile, "vulkan\r\n", true, "vulkan"},
      {"unicode white space trimmed", Exe::kFile, "\xE2\x80\x83 cpu\t\n", true, "cpu"},
      {"empty file stays empty", Exe::kFile, "", true, ""},
      {"only white space", Exe::kFile, " \n ", true, ""},
      {"no variant file, program present", Exe::kFile, std::nullopt, true, "installed"},
      {"neither file", Exe::kNone, std::nullopt, false, "none"},
      {"program removed, variant kept", Exe::kNone, "vulkan", false, "vulkan"},
      {"folder in place of the program", Exe::kFolder, std::nullopt, false, "none"},
      {"variant not utf-8, program present", Exe::kFile, "vul\xFFkan", true, "installed"},
      {"variant not utf-8, no program", Exe::kNone, "\xFF", false, "none"},
  };
  const fs::path exe = server_exe_path(dir_);
  const fs::path variant = variant_file_path(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all is needed because an earlier case may have left a folder at this path; it also
    // accepts a path that does not exist.
    fs::remove_all(exe);
    fs::remove_all(variant);
    if (c.exe == Exe::kFile) write_text(exe, "#!/bin/sh\n");
    if (c.exe == Exe::kFolder) fs::create_directories(exe);
    // nullopt leaves the file out, while an empty string writes an empty file. The two give
    // different variants: the fallback word and "".
    if (c.variant_file.has_value()) write_text(variant, *c.variant_file);
    EngineStatus s = status();
    EXPECT_EQ(s.installed, c.installed);
    EXPECT_EQ(s.variant, c.variant);
    EXPECT_EQ(s.exe_path, exe.string());
  }
}

TEST_F(EngineStatusTest, CopiesTheSharedCells) {
  run(engine_->last_error->set(std::string("boom")));
  run(engine_->last_log_tail->set(std::string("tail")));
  run(engine_->loading_message->set(std::string("Starting Foo...")));
  run(engine_->generating.set(true));
  InstallProgress progress;
  progress.active = true;
  progress.variant = "cpu";
  progress.bytes_done = 5;
  progress.bytes_total = 9;
  run(engine_->install->set(progress));

  EngineStatus s = status();
  EXPECT_EQ(s.last_error, "boom");
  EXPECT_EQ(s.last_log_tail, "tail");
  // No loading flag was set above: it follows from a loading message being present, just as busy
  // follows from the generating cell.
  EXPECT_TRUE(s.loading);
  EXPECT_EQ(s.loading_message, "Starting Foo...");
  EXPECT_TRUE(s.busy);
  EXPECT_TRUE(s.install_progress.active);
  EXPECT_EQ(s.install_progress.variant, "cpu");
  EXPECT_EQ(s.install_progress.bytes_done, 5u);
  EXPECT_EQ(s.install_progress.bytes_total, 9u);
}

TEST_F(EngineStatusTest, KillServerTreeTakesThePidOutAndEndsTheTree) {
  platform::SpawnOptions options;
  options.program = QUILLON_FAKE_LLAMA_SERVER;
  options.args = {"--sleep-child"};
  auto child = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const long pid = child->pid();
  {
    // The pid is shared state, read and written under its mutex. The inner block releases the lock
    // before kill_server_tree is called.
    std::lock_guard g(engine_->tracked_pid->mutex);
    engine_->tracked_pid->pid = static_cast<std::uint32_t>(pid);
  }
  kill_server_tree(*engine_->tracked_pid);
  // There is no wait here, so the process must already be gone when kill_server_tree returns.
  EXPECT_FALSE(process_alive(pid));
  {
    std::lock_guard g(engine_->tracked_pid->mutex);
    // The pid has to be cleared as well, since the system may give the same number to another
    // process later.
    EXPECT_EQ(engine_->tracked_pid->pid, std::nullopt);
  }
  kill_server_tree(*engine_->tracked_pid);  // nothing tracked: a no-op
}

}  // namespace
}  // namespace quillon::engine::testing
