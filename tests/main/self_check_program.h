#pragma once
// The self-check tests' fixture: a temporary folder, and the built program
// run with LOCALAPPDATA of the test's choosing, its output captured.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/system.h"
#include "support/test_support.h"

namespace quillon::app {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it when the object goes.
class TempFolder : public test_support::TempDir {
 public:
  TempFolder() : test_support::TempDir("quillon-main-") {}
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

// Sets or clears LOCALAPPDATA for the life of the object; children inherit it.
class ScopedLocalAppData {
 public:
  explicit ScopedLocalAppData(std::optional<std::string> value) {
    old_ = quillon::platform::env("LOCALAPPDATA");
    quillon::platform::set_env("LOCALAPPDATA", value);
  }
  ~ScopedLocalAppData() {
    quillon::platform::set_env("LOCALAPPDATA", old_);
  }

 private:
  std::optional<std::string> old_;
};

class SelfCheckProgram : public ::testing::Test {
 protected:
  // Runs the program with LOCALAPPDATA set to `local_app_data` and waits at
  // most 60 seconds. Standard output goes to `stdout_file` when given.
  std::optional<Outcome> run(const std::vector<std::string>& args, const std::string& local_app_data,
                             std::optional<fs::path> stdout_file = std::nullopt,
                             std::optional<fs::path> working_dir = std::nullopt) {
    const fs::path out_path = stdout_file.value_or(io_.path() / "stdout.txt");
    const fs::path err_path = io_.path() / "stderr.txt";
    auto out = platform::FileHandle::create_truncate(out_path);
    auto err = platform::FileHandle::create_truncate(err_path);
    if (!out.has_value() || !err.has_value()) {
      ADD_FAILURE() << "cannot create the output files";
      return std::nullopt;
    }
    ScopedLocalAppData env(local_app_data);
    platform::SpawnOptions options;
    options.program = platform::path_from_text(QUILLON_DESKTOP_BIN);
    options.args = args;
    options.working_dir = working_dir;
    options.stdout_to = &*out;
    options.stderr_to = &*err;
    options.null_stdin = true;
    auto child = platform::ChildProcess::spawn(options);
    if (!child.has_value()) {
      ADD_FAILURE() << "spawn failed: " << child.error().message;
      return std::nullopt;
    }
    auto ended = child->wait_for(std::chrono::seconds(60));
    if (!ended.has_value() || !ended->has_value()) {
      ADD_FAILURE() << "the program did not end within 60 seconds";
      return std::nullopt;  // the handle's drop kills it
    }
    Outcome outcome{**ended, stdout_file ? std::string() : read_text(out_path), read_text(err_path)};
    return outcome;
  }

  // Runs the self-check with `argument` after "--self-check" and expects the
  // program to refuse it as not text before it does anything else.
  void expect_argument_refused(const std::string& argument) {
    const auto outcome = run({"--self-check", argument}, platform::path_to_text(home_.path()));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->status.signaled);
    EXPECT_EQ(outcome->status.code, 101);
    EXPECT_EQ(outcome->out, "");
    EXPECT_NE(outcome->err.find("argument 2 is not valid UTF-8 text"), std::string::npos) << outcome->err;
    EXPECT_TRUE(fs::is_empty(home_.path())) << "nothing may happen before the check";
  }

  TempFolder io_;    // captured output
  TempFolder home_;  // LOCALAPPDATA
};

}  // namespace quillon::app
