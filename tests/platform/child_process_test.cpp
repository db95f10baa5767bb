/*
 * Starts short shell scripts and forked helpers, then checks from the outside what became of their
 * descriptors, signals, process groups and lifetimes. Most tests build options with shell() or the
 * fixture's logged(), start the child through spawn_ok() and collect its end with finish(). Facts
 * that a child alone can see are echoed into a log file, which the test reads back; liveness comes
 * from /proc and from signal 0. The sleeping children run for 120 seconds against deadlines of 30
 * seconds or less, so an end seen in time comes from a kill and not from the sleep running out.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <sstream>
#include <vector>

#include "platform/platform_test_support.h"

namespace quillon::platform {
namespace {

using namespace std::chrono_literals;
using test_support::process_alive;
using test_support::read_file;
using test_support::TempDir;
using test_support::wait_until;

// The whole script is one argument after -c, so quotes, redirections and $$ are left to the shell.
// A script that starts with exec replaces the shell, which makes child.pid() the pid of the sleep
// itself; without exec the shell stays on as its parent.
SpawnOptions shell(const std::string& script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  return options;
}

// There is no child to hand back after a failed start, and the ASSERT macros need a void function,
// so this aborts the whole test program. Tests that expect a failure, or must restore state first,
// call ChildProcess::spawn directly.
ChildProcess spawn_ok(const SpawnOptions& options) {
  auto child = ChildProcess::spawn(options);
  if (!child.has_value()) {
    ADD_FAILURE() << "spawn failed: " << child.error().message;
    std::abort();
  }
  return std::move(child).value();
}

// Waits with a deadline; a child still running then is killed so that the
// test ends either way.
ExitStatus finish(ChildProcess& child) {
  // The result has two layers: the outer one fails when the waiting itself failed, the inner one
  // is empty while the child still runs.
  auto status = child.wait_for(30s);
  EXPECT_TRUE(status.has_value());
  if (status.has_value() && status.value().has_value()) return *status.value();
  ADD_FAILURE() << "child still running at the deadline";
  (void)child.kill();
  // The wait has no deadline and relies on the kill just before it. A default status stands in if
  // waiting fails, as the failure is already recorded.
  return child.wait().value_or(ExitStatus{});
}

// Reads the whole file anew on each poll and clears the list first, so a pid is not counted twice.
// On a timeout the pids found so far are returned, so callers check the size before they index.
std::vector<pid_t> read_pids(const fs::path& file, std::size_t count) {
  std::vector<pid_t> pids;
  bool complete = wait_until([&] {
    std::istringstream in(read_file(file));
    pids.clear();
    pid_t pid;
    while (in >> pid) pids.push_back(pid);
    return pids.size() >= count;
  });
  EXPECT_TRUE(complete) << "only " << pids.size() << " pids in " << file;
  return pids;
}

// A log file opened the way the engine opens its server log: one handle for
// standard output and a clone for standard error.
class WithLog : public ::testing::Test {
 protected:
  // The clone is taken while `out` still holds the file; the moves into the members come last. A
  // fatal failure here keeps the test body from running with empty handles.
  void SetUp() override {
    log_path_ = dir_.path() / "server.log";
    auto out = FileHandle::create_truncate(log_path_);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    auto err = out->clone();
    ASSERT_TRUE(err.has_value()) << err.error().message;
    out_ = std::move(out).value();
    err_ = std::move(err).value();
  }

  // The options hold pointers to the fixture's own handles, so they must not be used after the
  // fixture is gone.
  SpawnOptions logged(const std::string& script) {
    SpawnOptions options = shell(script);
    options.stdout_to = &out_;
    options.stderr_to = &err_;
    return options;
  }

  // Declared before the handles and so destroyed after them: the folder outlives the open log.
  TempDir dir_;
  fs::path log_path_;
  FileHandle out_;
  FileHandle err_;
};

TEST(FileHandle, CreateTruncateEmptiesAndClonesShareOneOffset) {
  TempDir dir;
  const fs::path path = dir.path() / "log.txt";
  test_support::write_file(path, "old content that must go\n");

  auto first = FileHandle::create_truncate(path);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(fs::file_size(path), 0u);
  auto second = first->clone();
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_NE(first->native(), second->native());
  // The flag belongs to each descriptor, not to the open file, so the clone has to be checked as
  // well as the original.
  for (const FileHandle* h : {&first.value(), &second.value()}) {
    EXPECT_NE(::fcntl(h->native(), F_GETFD) & FD_CLOEXEC, 0) << "fd " << h->native();
  }

  // The writes alternate to show the shared offset: "ab" at 0, "cd" at 2, "ef" at 4. With an
  // offset each, "cd" would overwrite "ab" and the file would hold "cdef".
  ASSERT_EQ(::write(first->native(), "ab", 2), 2);
  ASSERT_EQ(::write(second->native(), "cd", 2), 2);
  ASSERT_EQ(::write(first->native(), "ef", 2), 2);
  EXPECT_EQ(read_file(path), "abcdef");

  FileHandle moved = std::move(first).value();
  EXPECT_TRUE(moved.valid());
  EXPECT_FALSE(FileHandle().valid());
  // An empty handle has nothing to duplicate, which must come back as an error and not as a second
  // empty handle.
  auto bad_clone = FileHandle().clone();
  EXPECT_FALSE(bad_clone.has_value());
}

TEST(FileHandle, CreateFailuresCarryTheSystemsDescription) {
  TempDir dir;
  test_support::write_file(dir.path() / "plain", "x");
  struct Case {
    fs::path path;
    std::string message;
  };
  // Three ways to fail: a parent folder that is missing, a path that is itself a folder, and a
  // parent that is a plain file.
  const Case cases[] = {
      {dir.path() / "missing" / "log.txt", "No such file or directory"},
      {dir.path(), "Is a directory"},
      {dir.path() / "plain" / "log.txt", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto handle = FileHandle::create_truncate(c.path);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().message, c.message);
  }
}

// The first member tells how to read the number: false for an exit code, true for a signal. The
// pair {true, 0} shows that success needs a normal exit as well as a zero.
TEST(ExitStatus, Text) {
  EXPECT_EQ((ExitStatus{false, 0}).text(), "exit code: 0");
  EXPECT_EQ((ExitStatus{false, 1}).text(), "exit code: 1");
  EXPECT_EQ((ExitStatus{true, 9}).text(), "signal: 9");
  EXPECT_TRUE((ExitStatus{false, 0}).success());
  EXPECT_FALSE((ExitStatus{true, 0}).success());
}

// The script switches streams at each step. " four" goes to standard error and still lands behind
// "three" on the same line, which needs both handles to share one offset.
TEST_F(WithLog, BothStreamsLandInTheLogInOrder) {
  auto child = spawn_ok(logged(
      "echo one; echo two >&2; printf 'three'; printf ' four\\n' >&2; echo five; exit 0"));
  ExitStatus status = finish(child);
  EXPECT_TRUE(status.success()) << status.text();
  EXPECT_EQ(read_file(log_path_), "one\ntwo\nthree four\nfive\n");
}

// Standard error is the one stream given a handle, so the script reports there. Standard input is
// passed on by default and becomes the null device with null_stdin, while standard output without
// a handle goes there in both runs.
TEST_F(WithLog, StreamsWithoutHandleGoToTheNullDevice) {
  char own_stdin[4096] = {};
  // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
  if (::readlink("/proc/self/fd/0", own_stdin, sizeof own_stdin - 1) <= 0) {
    GTEST_SKIP() << "this test process has no standard input to pass on";
  }

  SpawnOptions options = shell("echo in=$(readlink /proc/$$/fd/0) out=$(readlink /proc/$$/fd/1) >&2");
  options.stderr_to = &err_;
  auto inherited = spawn_ok(options);
  // Waiting for the first child before the second starts fixes the order of the two log lines.
  finish(inherited);
  options.null_stdin = true;
  auto nulled = spawn_ok(options);
  finish(nulled);

  EXPECT_EQ(read_file(log_path_), "in=" + std::string(own_stdin) + " out=/dev/null\n" +
                                      "in=/dev/null out=/dev/null\n");
}

TEST_F(WithLog, WorkingFolderIsHonoured) {
  TempDir work;
  SpawnOptions options = logged("pwd -P; echo here > made_here.txt");
  options.working_dir = work.path();
  auto child = spawn_ok(options);
  EXPECT_TRUE(finish(child).success());
  // pwd -P prints the path with links resolved, so the expected path is made canonical too; a
  // temporary folder reached through a link would differ otherwise.
  EXPECT_EQ(read_file(log_path_), fs::canonical(work.path()).string() + "\n");
  EXPECT_TRUE(fs::exists(work.path() / "made_here.txt"));
}

TEST_F(WithLog, RelativeProgramIsTakenFromOurFolderNotTheChilds) {
  // Like the engine's program under a relative data folder: both the program
  // and the working folder are given relative to our current folder.
  fs::create_directories(dir_.path() / "engine");
  const fs::path program = dir_.path() / "engine" / "tool.sh";
  // The script prints the last part of its current folder, which shows where it ran as well as
  // that it ran.
  test_support::write_file(program, "#!/bin/sh\necho tool ran in $(basename \"$(pwd)\")\n");
  fs::permissions(program, fs::perms::owner_all);

  const fs::path saved = fs::current_path();
  // The current folder belongs to the whole process, so it is put back right after the spawn and
  // before an assertion can leave the test. Were the program looked up after the change to
  // "engine", the path tried would be engine/engine/tool.sh, which does not exist.
  fs::current_path(dir_.path());
  SpawnOptions options;
  options.program = fs::path("engine") / "tool.sh";
  options.working_dir = fs::path("engine");
  options.stdout_to = &out_;
  options.stderr_to = &err_;
  auto child = ChildProcess::spawn(options);
  fs::current_path(saved);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_TRUE(finish(child.value()).success());
  EXPECT_EQ(read_file(log_path_), "tool ran in engine\n");
}

TEST(ChildProcess, ExitStatuses) {
  struct Case {
    std::string script;
    std::string text;
    bool success;
  };
  // 255 is the largest code that fits the eight bits of an exit status. In the kill rows $$ is the
  // shell's own pid, so the child ends itself by the signal.
  const Case cases[] = {
      {"exit 0", "exit code: 0", true},
      {"exit 3", "exit code: 3", false},
      {"exit 255", "exit code: 255", false},
      {"kill -9 $$", "signal: 9", false},
      {"kill -TERM $$", "signal: 15", false},
      {"kill -USR1 $$", "signal: 10", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = spawn_ok(shell(c.script));
    ExitStatus status = finish(child);
    EXPECT_EQ(status.text(), c.text);
    EXPECT_EQ(status.success(), c.success);
    // The status stays available once seen.
    auto again = child.try_wait();
    // The child is already reaped and the system has no status left to give, so this answer has to
    // come from what the handle kept.
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(again.value().has_value());
    EXPECT_EQ(again.value()->text(), c.text);
  }
}

TEST(ChildProcess, TryWaitWhileRunningThenKill) {
  auto child = spawn_ok(shell("exec sleep 120"));
  auto running = child.try_wait();
  ASSERT_TRUE(running.has_value()) << running.error().message;
  // A value that holds nothing means "still running"; an error would have no outer value. The
  // short wait below must run out with the same answer.
  EXPECT_FALSE(running.value().has_value());
  auto bounded = child.wait_for(20ms);
  ASSERT_TRUE(bounded.has_value());
  EXPECT_FALSE(bounded.value().has_value());
  EXPECT_TRUE(process_alive(static_cast<pid_t>(child.pid())));

  ASSERT_TRUE(child.kill().has_value());
  auto status = child.wait();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->text(), "signal: 9");
  // Once reaped, kill sends nothing (the pid could be reused) and succeeds.
  EXPECT_TRUE(child.kill().has_value());
  // A second wait has no process left to wait for and must return the stored status at once.
  EXPECT_EQ(child.wait()->text(), "signal: 9");
}

TEST(ChildProcess, ProcessGroupChoice) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "own group" : "our group");
    SpawnOptions options = shell("exec sleep 120");
    options.own_process_group = own;
    auto child = spawn_ok(options);
    const auto pid = static_cast<pid_t>(child.pid());
    // The leader of a new group has a group id equal to its pid. Each handle is dropped with its
    // sleep still running, in the second round inside the test's own group, so a drop that
    // signalled that group would end the test too.
    EXPECT_EQ(::getpgid(pid), own ? pid : ::getpgrp());
  }
}

TEST_F(WithLog, DropKillsTheWholeGroupAndReapsTheChild) {
  pid_t leader = 0;
  pid_t grandchild = 0;
  {
    // The shell stays as leader, with the sleep as its background child. Killing the leader alone
    // would leave that sleep running.
    auto child = spawn_ok(logged("sleep 120 & echo $!; wait"));
    leader = static_cast<pid_t>(child.pid());
    // Waiting for the pid makes sure the grandchild exists before the drop; otherwise the drop
    // could come before the shell had started it.
    auto pids = read_pids(log_path_, 1);
    ASSERT_EQ(pids.size(), 1u);
    grandchild = pids[0];
    ASSERT_TRUE(process_alive(grandchild));
  }
  // The leader was reaped by the drop, so its pid is gone entirely.
  EXPECT_NE(::kill(leader, 0), 0);
  // The grandchild is not ours to reap, so its end is polled for, and a zombie counts as ended.
  EXPECT_TRUE(wait_until([&] { return !process_alive(grandchild); }));
}

TEST(ChildProcess, MoveAssignmentEndsTheReplacedProcess) {
  auto first = spawn_ok(shell("exec sleep 120"));
  auto second = spawn_ok(shell("exec sleep 120"));
  const auto first_pid = static_cast<pid_t>(first.pid());
  // Read before the move, since `second` gives up its process there.
  const auto second_pid = second.pid();
  first = std::move(second);
  // Checked once, without polling: the old process must be killed and reaped by the time the
  // assignment returns. A zombie would still answer signal 0.
  EXPECT_NE(::kill(first_pid, 0), 0);
  EXPECT_EQ(first.pid(), second_pid);
  EXPECT_TRUE(process_alive(static_cast<pid_t>(second_pid)));
}

TEST(ChildProcess, WithoutKillOnDropItRunsOnAndIsReapedLater) {
  // The first round turns the option off, the second leaves it on and calls detach(). Both must
  // let the sleep survive the end of the block.
  for (bool use_detach : {false, true}) {
    SCOPED_TRACE(use_detach ? "detach()" : "kill_on_drop = false");
    pid_t pid = 0;
    {
      SpawnOptions options = shell("exec sleep 120");
      options.kill_on_drop = use_detach;  // detach() must win over it
      auto child = spawn_ok(options);
      pid = static_cast<pid_t>(child.pid());
      if (use_detach) child.detach();
    }
    EXPECT_TRUE(process_alive(pid));
    // The handle is gone, so the process is ended by pid; left alone it would sleep on after the
    // test.
    kill_process_tree(static_cast<std::uint32_t>(pid), 30s);
    // Ended and reaped, by the tree kill or the background reaper: no zombie.
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }))
        << "state " << test_support::process_state(pid).value_or('?');
  }
}

// Each failure must come back from spawn itself with the system's text, not as a child that exits
// with a code such as the 127 a shell gives for an unknown command.
TEST(ChildProcess, StartFailuresAreErrorsNotChildren) {
  TempDir dir;
  const fs::path not_executable = dir.path() / "plain.sh";
  test_support::write_file(not_executable, "#!/bin/sh\nexit 0\n");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    const char* name;
    SpawnOptions options;
    std::string message;
  };
  SpawnOptions missing_path;
  missing_path.program = dir.path() / "no-such-program";
  SpawnOptions missing_name;
  // A bare name without a slash, to cover the other way of naming a program than the full path
  // above.
  missing_name.program = "quillon-no-such-program-anywhere";
  // The program exists here, so the error can come from the folder alone.
  SpawnOptions missing_folder = shell("exit 0");
  missing_folder.working_dir = dir.path() / "no-such-folder";
  SpawnOptions no_exec_bit;
  no_exec_bit.program = not_executable;
  const Case cases[] = {
      {"missing program path", missing_path, "No such file or directory"},
      {"missing program name", missing_name, "No such file or directory"},
      {"missing working folder", missing_folder, "No such file or directory"},
      {"file without execute permission", no_exec_bit, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::spawn(c.options);
    ASSERT_FALSE(child.has_value()) << "started pid " << child->pid();
    EXPECT_EQ(child.error().message, c.message);
  }
}

TEST_F(WithLog, ChildInheritsOnlyTheStandardDescriptors) {
  // A descriptor opened without close-on-exec, as other libraries may do.
  int leaky = ::open("/dev/null", O_RDONLY);
  // With a standard stream closed, open would return a number below 3, which the child rightly has
  // open.
  ASSERT_GE(leaky, 3);
  // The parent's descriptor numbers are written into the script, which looks for them in its own
  // /proc entry. The final "end" shows that the loop ran, so a child that printed nothing cannot
  // pass.
  auto child = spawn_ok(logged("for fd in " + std::to_string(leaky) + " " +
                               std::to_string(out_.native()) + " " +
                               std::to_string(err_.native()) +
                               "; do [ -e /proc/$$/fd/$fd ] && echo open $fd; done; echo end"));
  finish(child);
  ::close(leaky);
  EXPECT_EQ(read_file(log_path_), "end\n");
}

// An ignored signal stays ignored across exec, unlike one with a handler, so the child's defaults
// have to be restored on purpose. A child that inherited an ignored SIGTERM would not react to a
// polite request to stop.
TEST_F(WithLog, SignalsWeIgnoreAreDefaultInTheChild) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_term {};
  struct sigaction old_pipe {};
  ::sigaction(SIGTERM, &ignore, &old_term);
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  // The test's own settings are put back right after the start, before the log is read or an
  // assertion can leave the test. $$ names the shell, so the line shows the shell's mask and not
  // the one of grep.
  auto child = spawn_ok(logged("grep '^SigIgn:' /proc/$$/status"));
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  finish(child);

  std::string line = read_file(log_path_);
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  // "SigIgn:" is seven characters; the hexadecimal mask follows after white space, which stoull
  // skips.
  unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
  // Signal n is bit n-1: SIGTERM, 15, is 0x4000 and SIGPIPE, 13, is 0x1000.
  EXPECT_EQ(mask & (1ull << (SIGTERM - 1)), 0u) << line;
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
}

TEST_F(WithLog, KillProcessTreeEndsChildAndAllDescendants) {
  // Two children and, through a nested shell, a grandchild of the leader.
  auto child = spawn_ok(logged(
      "sleep 120 & echo $!; sleep 120 & echo $!; "
      "sh -c 'sleep 120 & echo $!; wait' & wait"));
  const auto leader = static_cast<pid_t>(child.pid());
  // Each pid comes from a sleep: two under the leader and one under the nested shell. All three
  // must be running before the kill, or a late one could be missed.
  auto pids = read_pids(log_path_, 3);
  ASSERT_EQ(pids.size(), 3u);
  for (pid_t pid : pids) ASSERT_TRUE(process_alive(pid)) << pid;

  kill_process_tree(child.pid(), 30s);

  // No polling here: kill_process_tree must not return before the processes have ended.
  for (pid_t pid : pids) EXPECT_FALSE(process_alive(pid)) << pid;
  EXPECT_FALSE(process_alive(leader));
  // The leader's status is kept for the handle even though the tree kill
  // reaped it.
  auto status = child.try_wait();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  ASSERT_TRUE(status.value().has_value());
  EXPECT_EQ(status.value()->text(), "signal: 9");
  EXPECT_TRUE(child.kill().has_value());
}

// The waiting thread may or may not have reached wait() when the tree is killed. Both orders must
// give signal 9, whichever call reaps the child.
TEST(KillProcessTree, WakesAnOwnerBlockedInWait) {
  auto child = spawn_ok(shell("exec sleep 120"));
  auto waiter = std::async(std::launch::async, [&child] { return child.wait(); });
  kill_process_tree(child.pid(), 30s);
  // get() below has no deadline, so after a timeout the child is killed directly to release the
  // waiting thread. The thread uses `child` by reference and must be done before it goes away.
  if (waiter.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "wait() did not return after the tree kill";
    ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
  }
  auto status = waiter.get();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->text(), "signal: 9");
}

TEST(KillProcessTree, EndedProcessesReturnLongBeforeTheLimit) {
  // An ended child not yet reaped (a zombie our handle still owns), and one
  // whose pid is gone altogether.
  auto zombie = spawn_ok(shell("exit 4"));
  const auto zombie_pid = static_cast<pid_t>(zombie.pid());
  // Nothing is called on the handle but pid() up to here, as a wait or try_wait would reap the
  // child and leave no zombie to test.
  ASSERT_TRUE(wait_until([&] { return test_support::process_state(zombie_pid) == 'Z'; }));
  auto reaped = spawn_ok(shell("exit 0"));
  finish(reaped);

  for (std::uint32_t pid : {zombie.pid(), reaped.pid()}) {
    SCOPED_TRACE(pid);
    const auto start = std::chrono::steady_clock::now();
    kill_process_tree(pid, 120s);
    // Not a speed check: only that it did not sit out its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  }
  // Killing a zombie changes nothing: the owner still sees its own exit.
  auto status = zombie.try_wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status.value().has_value());
  // The child's own code 4 must survive; "signal: 9" would mean that the kill had replaced the
  // status.
  EXPECT_EQ(status.value()->text(), "exit code: 4");
}

TEST(ChildProcess, EndWithParentOutlivesTheSpawningThreadButNotTheProcessEvenIgnoringSigterm) {
  // A fork of this test stands for the program: it starts the child from a
  // thread that ends at once (a parent-death signal is tied to the forking
  // thread), reports the child's pid, and is then killed with SIGKILL.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(report[0]);
    pid_t child_pid = -1;
    // detach() keeps the handle's drop at the end of the thread from killing the child, so what
    // ends it later is the death of the program. If the start fails, child_pid stays -1 and that
    // value is reported.
    std::thread([&child_pid] {
      // The child ignores SIGTERM, as a hung server may.
      SpawnOptions options = shell("trap '' TERM; exec sleep 120");
      options.end_with_parent = true;
      auto child = ChildProcess::spawn(options);
      if (!child.has_value()) return;
      child_pid = static_cast<pid_t>(child->pid());
      child->detach();
    }).join();
    ssize_t written = ::write(report[1], &child_pid, sizeof child_pid);
    (void)written;
    // The fork must not return into the test framework; it stays here until SIGKILL ends it
    // without running a destructor.
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t child_pid = -1;
  pollfd readable{report[0], POLLIN, 0};
  // Our copy of the write end is closed, so a program that dies early shows up as end of file
  // instead of using up the 20 seconds.
  if (::poll(&readable, 1, 20'000) == 1) {
    EXPECT_EQ(::read(report[0], &child_pid, sizeof child_pid), static_cast<ssize_t>(sizeof child_pid));
  }
  ::close(report[0]);
  const bool started = child_pid > 0;
  if (started) {
    // Here the timeout is the success: for 300 ms after the report the child must not end, though
    // its spawning thread is gone.
    EXPECT_FALSE(wait_until([&] { return !process_alive(child_pid); }, 300ms))
        << "the child ended with the thread that asked for it";
  }
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  // Asserted after the program has been killed and reaped, so leaving early strands no process.
  ASSERT_TRUE(started) << "the child did not start";
  const bool ended = wait_until([&] { return !process_alive(child_pid); }, 10s);
  // Clean up before the failure is reported, or the child would sleep on.
  if (!ended) ::kill(child_pid, SIGKILL);
  EXPECT_TRUE(ended) << "the child outlived the program";
}

TEST(KillProcessTree, NeverSignalsItsCallersOwnGroup) {
  // Done in a forked child that leads a group of its own, so that a fault
  // ends only that child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    // For kill(), 0 stands for the caller's group, and after setpgid the fork's own pid names that
    // group too. Neither call may signal it; exit code 7 proves that both returned.
    kill_process_tree(0, 100ms);
    kill_process_tree(static_cast<std::uint32_t>(::getpid()), 100ms);
    ::_exit(7);
  }
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child runs and its pid once, at the end, which also
  // reaps it.
  bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "");
}

}  // namespace
}  // namespace quillon::platform
