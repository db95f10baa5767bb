/*
 * Sets up process-wide state such as variables, the umask and standard descriptors, calls the
 * system layer and compares its answers with what that state calls for. Since later tests share
 * the process, changes are undone: EnvGuard restores variables, the OpenFolder fixture restores
 * PATH, and the umask is put back by hand. What cannot be undone without harm, closing standard
 * streams, happens in forked children that report through their exit code. Variables are written
 * through set_env, where nullopt means unset, a state kept apart from empty throughout.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <functional>
#include <cstdlib>
#include <map>
#include <set>

#include "platform/platform_test_support.h"

namespace quillon::platform {
namespace {

using test_support::TempDir;

// Saves the named variables and puts them back when the test ends.
class EnvGuard {
 public:
  // Must be constructed before the test changes a listed variable, as it records the values found
  // at that moment. The optional keeps an unset variable apart from an empty one.
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* name : names) saved_[name] = env(name);
  }
  // Runs as well when a failed assertion leaves the test early, so changed values do not reach the
  // next test.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value.has_value()) {
        quillon::platform::set_env(name.c_str(), value->c_str());
      } else {
        quillon::platform::set_env(name.c_str(), std::nullopt);
      }
    }
  }
  // A copy would restore the same variables a second time, possibly after another test had set
  // them.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value.has_value()) {
    quillon::platform::set_env(name, value->c_str());
  } else {
    quillon::platform::set_env(name, std::nullopt);
  }
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. A failed stat
// gives 0, which matches none of the modes expected here, so a missing folder fails the check.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(DataParentDir, FollowsTheVariablesInOrder) {
  EnvGuard guard({"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "TMPDIR"});
  const mode_t old_umask = ::umask(022);
  TempDir homes;
  TempDir tmp;
  // Set after both folders are made, so their place does not depend on it. A folder of its own
  // makes the temporary fallback easy to tell from the other answers.
  quillon::platform::set_env("TMPDIR", tmp.path().c_str());
  const fs::path with_share = homes.path() / "with-share";
  fs::create_directories(with_share / ".local" / "share");
  // Set by hand because creation is subject to the umask; the check at the end needs a known mode
  // to show that nothing changed it.
  fs::permissions(with_share / ".local" / "share", fs::perms(0755));

  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    Opt local, xdg, home;
    fs::path expected;
  };
  // The rows take away one variable after another. Empty values differ by variable: an empty
  // LOCALAPPDATA ends the search with an empty path, while an empty XDG_DATA_HOME or HOME passes
  // on to the next choice.
  const Case cases[] = {
      {"LOCALAPPDATA wins over everything", "/srv/local", "/srv/xdg", with_share.string(), "/srv/local"},
      {"empty LOCALAPPDATA still counts as set", "", "/srv/xdg", with_share.string(), fs::path()},
      {"XDG_DATA_HOME next", std::nullopt, "/srv/xdg", with_share.string(), "/srv/xdg"},
      {"empty XDG_DATA_HOME is skipped", std::nullopt, "", with_share.string(),
       with_share / ".local" / "share"},
      {"HOME share folder when it exists", std::nullopt, std::nullopt, with_share.string(),
       with_share / ".local" / "share"},
      {"empty HOME falls to temp", std::nullopt, std::nullopt, "", tmp.path()},
      {"no HOME at all falls to temp", std::nullopt, std::nullopt, std::nullopt, tmp.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_or_unset("LOCALAPPDATA", c.local);
    set_or_unset("XDG_DATA_HOME", c.xdg);
    set_or_unset("HOME", c.home);
    EXPECT_EQ(data_parent_dir(), c.expected);
  }
  EXPECT_FALSE(fs::exists("/srv/xdg"));  // only the HOME folders are ever made
  EXPECT_EQ(mode_of(with_share / ".local" / "share"), 0755u);  // an existing one is left as it is
  ::umask(old_umask);
}

// A new account has no ~/.local/share yet: it is made (mode 0700, as for
// every folder the XDG rules have a program create), never the temporary
// folder, which the system wipes.
TEST(DataParentDir, MakesTheMissingShareFolderUnderHome) {
  EnvGuard guard({"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"});
  quillon::platform::set_env("LOCALAPPDATA", std::nullopt);
  quillon::platform::set_env("XDG_DATA_HOME", std::nullopt);
  // Under 022 a folder made with the usual 0777 would come out as 0755, so the 0700 found below
  // must have been asked for.
  const mode_t old_umask = ::umask(022);
  TempDir homes;

  struct Case {
    const char* name;
    // Gets a home folder that exists and is empty, and shapes it for the case.
    std::function<void(const fs::path&)> prepare;
    mode_t local_mode;  // of .local afterwards; 0: not checked
  };
  // Folders made on the way get 0700 too, while a .local that exists keeps its mode; 0751 is
  // chosen because neither the umask nor the function would produce it.
  const Case cases[] = {
      {"nothing under HOME", [](const fs::path&) {}, 0700},
      {".local without share",
       [](const fs::path& home) {
         fs::create_directories(home / ".local");
         fs::permissions(home / ".local", fs::perms(0751));
       },
       0751},
      {"HOME itself missing", [](const fs::path& home) { fs::remove_all(home); }, 0700},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each row, so folders made for one case cannot satisfy the next.
    const fs::path home = homes.path() / std::to_string(n++);
    fs::create_directories(home);
    c.prepare(home);
    quillon::platform::set_env("HOME", home.c_str());
    EXPECT_EQ(data_parent_dir(), home / ".local" / "share");
    EXPECT_TRUE(fs::is_directory(home / ".local" / "share"));
    EXPECT_EQ(mode_of(home / ".local" / "share"), 0700u);
    EXPECT_EQ(mode_of(home / ".local"), c.local_mode);
  }

  // When the folder cannot be made the answer stays, and the data folder's
  // own creation meets the failure later.
  const fs::path blocked = homes.path() / "blocked";
  fs::create_directories(blocked);
  // A plain file in the place of .local makes it impossible to create share beneath it. The file
  // must also survive the attempt.
  test_support::write_file(blocked / ".local", "not a folder");
  quillon::platform::set_env("HOME", blocked.c_str());
  EXPECT_EQ(data_parent_dir(), blocked / ".local" / "share");
  EXPECT_TRUE(fs::is_regular_file(blocked / ".local"));
  ::umask(old_umask);
}

// Each closed standard descriptor is opened on the null device, in a child
// process of its own (closing the test's own would hide its output).
TEST(StandardStreams, ClosedOnesAreOpenedOnTheNullDevice) {
  struct stat null_st {};
  ASSERT_EQ(::stat("/dev/null", &null_st), 0);
  // The empty set is the control: with nothing closed, the call must change nothing.
  const std::vector<std::vector<int>> closed_sets = {{1}, {0, 2}, {0, 1, 2}, {}};
  for (const auto& closed : closed_sets) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct stat before {};
      // Taken before the closing, as the test may itself run without a standard output; the
      // comparison below makes sense only if there was one.
      const bool had_stdout = ::fstat(1, &before) == 0;
      for (int fd : closed) ::close(fd);
      ensure_standard_streams();
      int code = 0;
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        // Each fault has its own bit in the exit code: 1, 2, 4 for a descriptor that is not open,
        // 8, 16, 32 for one that is not the null device. An exit code of 16 thus means that
        // descriptor 1 was opened, but on something else.
        if (::fstat(fd, &st) != 0) code |= 1 << fd;
        const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
        // Device number and type identify the null device whatever path it was opened by.
        const bool is_null = st.st_rdev == null_st.st_rdev && S_ISCHR(st.st_mode);
        if (was_closed && !is_null) code |= 8 << fd;
        // A descriptor that was open is left alone.
        if (fd == 1 && !was_closed && had_stdout && st.st_ino != before.st_ino) code |= 64;
      }
      // Writing to what is now the null device succeeds.
      if (::write(1, "x", 1) != 1) code |= 128;
      ::_exit(code);
    }
    int status = 0;
    // Polls with a limit so that a child stuck in the call fails the test instead of hanging it.
    const bool ended = test_support::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                                std::chrono::seconds(20));
    if (!ended) ::kill(child, SIGKILL);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// An unset variable gives nullopt and an empty one an empty string; data_parent_dir's treatment of
// LOCALAPPDATA depends on this difference.
TEST(Env, DistinguishesUnsetFromEmpty) {
  EnvGuard guard({"QUILLON_PLATFORM_TEST_VAR"});
  quillon::platform::set_env("QUILLON_PLATFORM_TEST_VAR", std::nullopt);
  EXPECT_EQ(env("QUILLON_PLATFORM_TEST_VAR"), std::nullopt);
  quillon::platform::set_env("QUILLON_PLATFORM_TEST_VAR", "");
  EXPECT_EQ(env("QUILLON_PLATFORM_TEST_VAR"), std::optional<std::string>(""));
  quillon::platform::set_env("QUILLON_PLATFORM_TEST_VAR", "a b");
  EXPECT_EQ(env("QUILLON_PLATFORM_TEST_VAR"), std::optional<std::string>("a b"));
}

TEST(SystemFacts, ProcessorsAndMemoryAreReported) {
  EXPECT_GT(logical_processor_count(), 0u);
  // Any machine that builds this has more than 64 MiB.
  EXPECT_GT(total_physical_memory_bytes(), std::uint64_t{64} << 20);
  EXPECT_EQ(server_program_name(), "llama-server");
  EXPECT_FALSE(temp_dir().empty());
}

TEST(SecureRandom, DrawsDifferAndEveryBitTakesBothValues) {
  constexpr int kDraws = 2000;
  std::set<std::uint32_t> seen;
  std::bitset<32> ones;
  std::bitset<32> zeros;
  for (int i = 0; i < kDraws; ++i) {
    std::uint32_t v = secure_random_u32();
    seen.insert(v);
    // `ones` gathers the bits seen set and `zeros`, through the complement, the bits seen clear. A
    // bit stuck at 1 would never appear in `zeros`; a fair bit keeps one value through 2000 draws
    // with a chance far too small to matter.
    ones |= std::bitset<32>(v);
    zeros |= std::bitset<32>(~v);
  }
  // Collisions among 2000 uniform 32-bit draws are rare (expected ~0.0005).
  EXPECT_GE(seen.size(), static_cast<std::size_t>(kDraws - 2));
  EXPECT_TRUE(ones.all()) << ones;
  EXPECT_TRUE(zeros.all()) << zeros;
}

TEST(PathToText, ReplacesInvalidBytes) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Valid UTF-8 passes through byte for byte. The byte ff cannot occur in UTF-8, and c3 at the end
  // lacks its second byte; each becomes one replacement character, ef bf bd.
  const Case cases[] = {
      {"/home/u/QuillonDesktop", "/home/u/QuillonDesktop"},
      {"/data/caf\xc3\xa9/\xe6\xa8\xa1\xe5\x9e\x8b", "/data/caf\xc3\xa9/\xe6\xa8\xa1\xe5\x9e\x8b"},
      {"/data/bad\xff name", "/data/bad\xef\xbf\xbd name"},
      {"/data/cut\xc3", "/data/cut\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(path_to_text(fs::path(c.bytes)), c.text);
  }
}

// open_folder is exercised with a stand-in for xdg-open found through PATH.
class OpenFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_.path());
    saved_path_ = env("PATH");
  }
  // Runs after a failed assertion too, and unsets PATH again if it was unset before.
  void TearDown() override { set_or_unset("PATH", saved_path_); }

  void install_fake(const std::string& script) {
    fs::path program = bin_.path() / "xdg-open";
    test_support::write_file(program, script);
    fs::permissions(program, fs::perms::owner_all);
    quillon::platform::set_env("PATH", (bin_.path().string() + ":/usr/bin:/bin").c_str());
  }

  TempDir bin_;
  TempDir work_;
  std::optional<std::string> saved_path_;
};

TEST_F(OpenFolder, StartsTheFileManagerWithoutWaitingAndReapsIt) {
  const fs::path out = work_.path() / "out.txt";
  const fs::path release = work_.path() / "release";
  // The stand-in waits for a file that the test makes only after open_folder
  // has returned, so a waiting open_folder would make it report "timeout".
  install_fake("#!/bin/sh\n"
               "n=0\n"
               "while [ ! -e '" + release.string() + "' ] && [ $n -lt 3000 ]; do\n"
               "  sleep 0.01; n=$((n+1))\n"
               "done\n"
               "if [ -e '" + release.string() + "' ]; then r=released; else r=timeout; fi\n"
               "printf '%s|%s|%s|%s|%s\\n' \"$1\" \"$r\" \"$(readlink /proc/$$/fd/0)\" "
               "\"$(readlink /proc/$$/fd/1)\" \"$$\" > '" + out.string() + ".tmp'\n"
               "mv '" + out.string() + ".tmp' '" + out.string() + "'\n");
  // The space checks that the path arrives as one argument; split, the script's $1 would end at
  // "my".
  const fs::path folder = work_.path() / "my models";

  ASSERT_TRUE(open_folder(folder).has_value());
  // Made after the call has returned. Had open_folder waited for the script, its 3000 rounds of
  // 0.01 seconds would have run out and it would have reported "timeout".
  test_support::write_file(release, "");

  // The script writes to a .tmp name and renames it when done, so once out.txt exists its line is
  // complete.
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(out); }));
  std::string line = test_support::read_file(out);
  // The fields are the argument, the outcome, the targets of standard input and output, and last
  // the script's pid, which is parsed from what follows this prefix.
  std::string expected_prefix = folder.string() + "|released|/dev/null|/dev/null|";
  ASSERT_EQ(line.substr(0, expected_prefix.size()), expected_prefix) << line;
  pid_t pid = std::stoi(line.substr(expected_prefix.size()));
  // Reaped in the background: the pid disappears instead of staying a zombie.
  EXPECT_TRUE(test_support::wait_until([&] { return ::kill(pid, 0) != 0; }))
      << "state " << test_support::process_state(pid).value_or('?');
}

TEST_F(OpenFolder, MissingFileManagerIsAnError) {
  // No system folders this time, or an installed xdg-open could be found and started.
  quillon::platform::set_env("PATH", bin_.path().c_str());  // holds no xdg-open
  auto result = open_folder(work_.path());
  ASSERT_FALSE(result.has_value());
  // The start error's text must reach the caller with the program's name in front.
  EXPECT_EQ(result.error().message, "Failed starting xdg-open: No such file or directory");
}

}  // namespace
}  // namespace quillon::platform
