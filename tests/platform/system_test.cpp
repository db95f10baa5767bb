#include "platform/system.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <bitset>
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
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* name : names) saved_[name] = env(name);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value.has_value()) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value.has_value()) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(DataParentDir, FollowsTheVariablesInOrder) {
  EnvGuard guard({"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "TMPDIR"});
  TempDir home_with_share;
  fs::create_directories(home_with_share.path() / ".local" / "share");
  TempDir home_without_share;
  TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);

  using Opt = std::optional<std::string>;
  const std::string with_share = home_with_share.path().string();
  const std::string without_share = home_without_share.path().string();
  struct Case {
    const char* name;
    Opt local, xdg, home;
    fs::path expected;
  };
  const Case cases[] = {
      {"LOCALAPPDATA wins over everything", "/srv/local", "/srv/xdg", with_share, "/srv/local"},
      {"empty LOCALAPPDATA still counts as set", "", "/srv/xdg", with_share, fs::path()},
      {"XDG_DATA_HOME next", std::nullopt, "/srv/xdg", with_share, "/srv/xdg"},
      {"empty XDG_DATA_HOME is skipped", std::nullopt, "", with_share,
       home_with_share.path() / ".local" / "share"},
      {"HOME share folder when it exists", std::nullopt, std::nullopt, with_share,
       home_with_share.path() / ".local" / "share"},
      {"HOME without share folder falls to temp", std::nullopt, std::nullopt, without_share,
       tmp.path()},
      {"no HOME at all falls to temp", std::nullopt, std::nullopt, std::nullopt, tmp.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_or_unset("LOCALAPPDATA", c.local);
    set_or_unset("XDG_DATA_HOME", c.xdg);
    set_or_unset("HOME", c.home);
    EXPECT_EQ(data_parent_dir(), c.expected);
  }
  // Computing it created nothing.
  EXPECT_FALSE(fs::exists(home_without_share.path() / ".local"));
}

TEST(Env, DistinguishesUnsetFromEmpty) {
  EnvGuard guard({"QUILLON_PLATFORM_TEST_VAR"});
  ::unsetenv("QUILLON_PLATFORM_TEST_VAR");
  EXPECT_EQ(env("QUILLON_PLATFORM_TEST_VAR"), std::nullopt);
  ::setenv("QUILLON_PLATFORM_TEST_VAR", "", 1);
  EXPECT_EQ(env("QUILLON_PLATFORM_TEST_VAR"), std::optional<std::string>(""));
  ::setenv("QUILLON_PLATFORM_TEST_VAR", "a b", 1);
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
  void TearDown() override { set_or_unset("PATH", saved_path_); }

  void install_fake(const std::string& script) {
    fs::path program = bin_.path() / "xdg-open";
    test_support::write_file(program, script);
    fs::permissions(program, fs::perms::owner_all);
    ::setenv("PATH", (bin_.path().string() + ":/usr/bin:/bin").c_str(), 1);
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
  const fs::path folder = work_.path() / "my models";

  ASSERT_TRUE(open_folder(folder).has_value());
  test_support::write_file(release, "");

  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(out); }));
  std::string line = test_support::read_file(out);
  std::string expected_prefix = folder.string() + "|released|/dev/null|/dev/null|";
  ASSERT_EQ(line.substr(0, expected_prefix.size()), expected_prefix) << line;
  pid_t pid = std::stoi(line.substr(expected_prefix.size()));
  // Reaped in the background: the pid disappears instead of staying a zombie.
  EXPECT_TRUE(test_support::wait_until([&] { return ::kill(pid, 0) != 0; }))
      << "state " << test_support::process_state(pid).value_or('?');
}

TEST_F(OpenFolder, MissingFileManagerIsAnError) {
  ::setenv("PATH", bin_.path().c_str(), 1);  // holds no xdg-open
  auto result = open_folder(work_.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Failed starting xdg-open: No such file or directory");
}

}  // namespace
}  // namespace quillon::platform
