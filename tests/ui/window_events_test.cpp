// The window's event handler: the close request ends the tracked inference
// server's whole process tree before it asks for exit code 0; nothing else
// reacts to any event.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <unistd.h>

#include "engine/engine_manager.h"
#include "platform/child_process.h"
#include "state/app_state.h"
#include "support/test_support.h"
#include "ui/window.h"
#include "platform/system.h"

namespace quillon::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::process_alive;
using test_support::wait_until;

// Each test drives the handler with its own state_. The tests that need a running server call
// start_tree, which registers a real shell and its child as tracked; the others leave the engine
// with no process at all.
class WindowEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture and the tests reach into this manager just for tracked_pid, so the temporary
    // folder and two null pointers are enough to build it.
    state_.engine = std::make_shared<engine::EngineManager>(fs::temp_directory_path(), nullptr, nullptr);
  }

  // A process group like the inference server's: a shell and a child of it.
  // Returns false when it could not be started.
  bool start_tree() {
    // Process id plus test name keeps parallel runs and neighbouring tests from reading each
    // other's child pid.
    child_pid_file_ = fs::temp_directory_path() /
                      ("quillon-ui-child-" + std::to_string(quillon::platform::current_process_id()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    // $! is the pid of the background sleep. The final wait keeps the shell alive as its parent,
    // so the tree has two living members to end.
    options.args = {"-c", "sleep 1000 & echo $! > '" + child_pid_file_.string() + "'; wait"};
    auto spawned = platform::ChildProcess::spawn(options);
    if (!spawned.has_value()) return false;
    leader_.emplace(std::move(spawned).value());
    leader_pid_ = leader_->pid();
    // The shell creates the file before echo fills it, so an early read may find it empty. The
    // extraction then fails and the next poll opens the file afresh.
    const bool started = wait_until([this] {
      std::ifstream in(child_pid_file_);
      return static_cast<bool>(in >> child_pid_);
    }, 20s);
    // The leader is tracked even if the child's pid never arrived; a false result then stops the
    // test at its ASSERT.
    std::lock_guard g(state_.engine->tracked_pid->mutex);
    state_.engine->tracked_pid->pid = leader_pid_;
    return started;
  }

  void TearDown() override {
    // Runs after a failed ASSERT too, so no sleep is left behind for its 1000 seconds. Zero means
    // that no shell was started.
    if (leader_pid_ != 0) platform::kill_process_tree(leader_pid_);
    std::error_code ignored;
    fs::remove(child_pid_file_, ignored);
  }

  // Copies the pid under the mutex; nullopt means that no server is tracked.
  std::optional<std::uint32_t> tracked() {
    std::lock_guard g(state_.engine->tracked_pid->mutex);
    return state_.engine->tracked_pid->pid;
  }

  state::AppState state_;
  std::optional<platform::ChildProcess> leader_;
  std::uint32_t leader_pid_ = 0;
  long child_pid_ = 0;
  fs::path child_pid_file_;
};

TEST_F(WindowEventTest, CloseRequestEndsTheTrackedTreeThenAsksForExitZero) {
  ASSERT_TRUE(start_tree());
  LoopControl control;
  on_window_event(WindowEvent::kCloseRequested, control, state_);
  // The handler returns only once the tree is gone.
  EXPECT_FALSE(process_alive(leader_pid_));
  // Ending the shell alone would leave the sleep running as an orphan, so the child is checked by
  // its own pid.
  EXPECT_FALSE(process_alive(child_pid_));
  EXPECT_EQ(tracked(), std::nullopt);
  EXPECT_TRUE(control.exit_requested);
  EXPECT_EQ(control.exit_code, 0);
}

TEST_F(WindowEventTest, CloseRequestWithNothingTrackedAsksForExitZero) {
  LoopControl control;
  on_window_event(WindowEvent::kCloseRequested, control, state_);
  EXPECT_TRUE(control.exit_requested);
  EXPECT_EQ(control.exit_code, 0);
}

// The tree must survive and also stay tracked, or a later close request would have nothing to end.
TEST_F(WindowEventTest, OtherEventsChangeNothing) {
  ASSERT_TRUE(start_tree());
  LoopControl control;
  on_window_event(WindowEvent::kOther, control, state_);
  EXPECT_FALSE(control.exit_requested);
  EXPECT_TRUE(process_alive(leader_pid_));
  EXPECT_TRUE(process_alive(child_pid_));
  EXPECT_EQ(tracked(), leader_pid_);
}

// The first close sets the exit request; neither an unrelated event nor a second close may clear
// it or change the code.
TEST_F(WindowEventTest, ARequestedEndStandsThroughLaterEvents) {
  LoopControl control;
  on_window_event(WindowEvent::kCloseRequested, control, state_);
  for (WindowEvent later : {WindowEvent::kOther, WindowEvent::kCloseRequested}) {
    on_window_event(later, control, state_);
    EXPECT_TRUE(control.exit_requested);
    EXPECT_EQ(control.exit_code, 0);
  }
}

TEST(StartUrl, IsTheLoopbackRootAtThePort) {
  EXPECT_EQ(start_url(8080), "http://127.0.0.1:8080/");
  EXPECT_EQ(start_url(1), "http://127.0.0.1:1/");
}

}  // namespace
}  // namespace quillon::ui
