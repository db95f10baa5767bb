// The worker list and workers.json, the reachability checks, and this
// machine's rpc-server (the fake inference server in its rpc-server mode).

#include <gtest/gtest.h>

#include "support/test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_install.h"
#include "workers/reachability.h"
#include "workers/workers.h"

namespace quillon::workers {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using test_support::process_alive;
using test_support::read_file;
using test_support::wait_until;
using test_support::write_file;

// A listening loopback socket on a port of the system's choice.
struct Listener {
  boost::asio::io_context io;
  // The constructor binds and listens at once, and port 0 lets the system choose. Clients can
  // connect although nothing accepts, because the backlog takes them.
  ip::tcp::acceptor acceptor{io, ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// A loopback port that nothing listens on (bound, read back, closed).
std::uint16_t closed_port() {
  // The probe is closed on return, so the port is merely likely to stay free, not reserved.
  Listener probe;
  return probe.port();
}

class WorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "engine");
    // Without the guard in work_, run() would return at once, since nothing is queued yet.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // stop_share needs running threads, so it comes before the guard is released and the context
    // stopped. Tests that never called make() have nothing to stop.
    if (workers_) run(stop_share(*workers_));
    for (long pid : rpc_pids()) {
      // Process ids come from the fake's own start records, so a server that Workers had lost
      // track of would be found here too.
      EXPECT_TRUE(wait_until([pid] { return !process_alive(pid); }, 5s)) << "rpc-server still runs: " << pid;
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<Workers> make(std::vector<std::string> entries = {}) {
    WorkerTimings timings;
    // Checks repeat every 100 ms, which lets tests see several rounds within their 10-second
    // waits.
    timings.check_interval = 100ms;
    timings.share_ready_deadline = 10s;
    timings.share_poll = 20ms;
    workers_ = std::make_shared<Workers>(dir_.path(), std::move(entries), timings);
    return workers_;
  }

  // A link to the fake, or a copy where links cannot be made.
  void install_fake_rpc_server() {
    std::error_code ec;
    fs::create_symlink(QUILLON_FAKE_LLAMA_SERVER, engine::rpc_server_exe_path(dir_.path()), ec);
    // Reached when the link could not be made; this overload throws, so a failed copy fails the
    // test.
    if (ec) fs::copy_file(QUILLON_FAKE_LLAMA_SERVER, engine::rpc_server_exe_path(dir_.path()));
  }

  std::vector<nlohmann::json> rpc_starts() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(dir_.path() / "engine" / "fake_rpc_starts.jsonl"));
    for (std::string line; std::getline(in, line);) {
      // The file holds one JSON object per line, in order of starting, so index 0 is the first
      // start.
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  std::vector<long> rpc_pids() const {
    std::vector<long> out;
    for (const auto& start : rpc_starts()) out.push_back(start["pid"].get<long>());
    return out;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    // The result travels as optional<T> and is unwrapped after get(). An exception thrown in the
    // coroutine is rethrown by get() in the test thread.
    auto future = boost::asio::co_spawn(io_, wrap(std::move(work)), boost::asio::use_future);
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("did not finish in time");
    return std::move(*future.get());
  }
  // A void coroutine has no value to wrap, so it is spawned directly; get() is still needed to
  // pass on exceptions.
  void run(boost::asio::awaitable<void> work) {
    auto future = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("did not finish in time");
    future.get();
  }

  ShareStatus share() { return run(share_status(*workers_)); }
  // Without confirmed set, an address beyond loopback is answered with the warning and nothing
  // starts. The wide port type lets out-of-range numbers through to that check.
  Status share_on(std::string host, std::uint32_t port, bool confirmed = false) {
    ShareRequest request;
    request.enabled = true;
    request.host = std::move(host);
    request.port = port;
    request.confirmed = confirmed;
    return run(set_share(*workers_, request));
  }

  // Order matters: the guard is built from io_, so it must follow it, and dir_ outlives the
  // objects that use its path.
  test_support::TempDir dir_{"quillon-workers-test-"};
  boost::asio::io_context io_{4};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<Workers> workers_;

 private:
  // Status has no default value, which use_future needs; optional has one.
  template <typename T>
  static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> work) {
    co_return co_await std::move(work);
  }
};

// --- The list and its file ----------------------------------------------------

TEST_F(WorkersTest, ReplacingTheListWritesTheFileThatTheNextStartReads) {
  auto workers = make();
  // Loopback entries only: a new list is checked (connected to) at once.
  Status replaced = run(replace_workers(workers, {"localhost:50052", "[::1]:7", "127.0.0.2:1"}));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
  // The comparison covers the exact bytes: two-space indent, entries in the order given, no
  // newline at the end.
  EXPECT_EQ(read_file(workers_file_path(dir_.path())),
            "{\n  \"workers\": [\n    \"localhost:50052\",\n    \"[::1]:7\",\n    \"127.0.0.2:1\"\n  ]\n}");
  // The engine folder is there because SetUp made it; workers.json must be the only thing the
  // replacement added.
  EXPECT_EQ(test_support::file_tree(dir_.path()), (std::set<std::string>{"engine/", "workers.json"}))
      << "no temporary file is left";
  // load_workers reads the file and worker_entries asks the live object, so together they show
  // that disk and memory agree.
  EXPECT_EQ(load_workers(dir_.path()), (std::vector<std::string>{"localhost:50052", "[::1]:7", "127.0.0.2:1"}));
  EXPECT_EQ(run(worker_entries(*workers)), load_workers(dir_.path()));

  ASSERT_TRUE(run(replace_workers(workers, {})).has_value());
  // Clearing the list writes an empty array; the file is not removed.
  EXPECT_EQ(read_file(workers_file_path(dir_.path())), "{\n  \"workers\": []\n}");
  EXPECT_TRUE(run(worker_entries(*workers)).empty());
}

TEST_F(WorkersTest, ABadEntryIsRefusedAndTheFileAndListStayAsTheyWere) {
  auto workers = make();
  ASSERT_TRUE(run(replace_workers(workers, {"127.0.0.1:1", "127.0.0.1:2"})).has_value());
  const std::string before = read_file(workers_file_path(dir_.path()));
  const std::vector<std::string> bad = {
      "a b:1", "a;b:1", "a", "a:0", "a:70000", "::1:50052", std::string(300, 'h') + ":1",
  };
  for (const auto& entry : bad) {
    SCOPED_TRACE(entry);
    Status refused = run(replace_workers(workers, {"127.0.0.1:3", entry}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message.rfind("Invalid worker \"" + entry + "\"", 0), 0u)
        << refused.error().message;
    EXPECT_EQ(read_file(workers_file_path(dir_.path())), before);
    EXPECT_EQ(run(worker_entries(*workers)), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}));
  }
}

TEST_F(WorkersTest, AFileThatIsNotWholeAndGoodGivesNoWorkers) {
  // The texts cover an empty file, broken JSON, a wrong top-level type, a wrong type for the list,
  // a non-string entry, an invalid address and text after the closing brace. Where "a:1" is
  // present it is good by itself, yet it is dropped with the rest.
  const std::vector<std::string> texts = {
      "", "{", "[]", R"({"workers": "a:1"})", R"({"workers": ["a:1", 2]})",
      R"({"workers": ["a:1", "b c:2"]})", R"({"workers": ["a:1"]} trailing)",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    write_file(workers_file_path(dir_.path()), text);
    EXPECT_TRUE(load_workers(dir_.path()).empty());
  }
  // A missing file means no workers, just like a damaged one.
  fs::remove(workers_file_path(dir_.path()));
  EXPECT_TRUE(load_workers(dir_.path()).empty());
  // Unknown keys are ignored and do not spoil the list.
  write_file(workers_file_path(dir_.path()), R"({"workers": ["a:1"], "other": 1})");
  EXPECT_EQ(load_workers(dir_.path()), std::vector<std::string>{"a:1"});
}

// --- Reachability --------------------------------------------------------------

TEST_F(WorkersTest, ReachableOnlyWhereSomethingListens) {
  make();
  Listener listener;
  // The listener still holds its port while closed_port() probes, so the two numbers cannot be
  // equal.
  const std::uint16_t closed = closed_port();
  EXPECT_TRUE(run(tcp_reachable("127.0.0.1", listener.port(), 500ms)));
  EXPECT_TRUE(run(tcp_reachable("localhost", listener.port(), 500ms)));
  EXPECT_FALSE(run(tcp_reachable("127.0.0.1", closed, 500ms)));
}

TEST_F(WorkersTest, ChecksRunWhileThePagePollsAndShowInTheStatus) {
  Listener listener;
  const std::string open = "127.0.0.1:" + std::to_string(listener.port());
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  auto workers = make({open, closed});

  WorkersStatus fresh = run(workers_status(*workers));
  ASSERT_EQ(fresh.list.size(), 2u);
  // An empty optional means not checked yet, which is different from false, checked and not
  // reachable.
  EXPECT_EQ(fresh.list[0].reachable, std::nullopt) << "no check before the first poll";
  EXPECT_EQ(fresh.list[0].checked_at, std::nullopt);

  // Taken before the poll, in milliseconds since the epoch as checked_at is, so that a stamp made
  // by the first round cannot be smaller.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Reading the status does not start checks by itself; note_poll does, and the checker runs on
  // the executor passed in.
  note_poll(workers, io_.get_executor());
  WorkersStatus checked;
  // The two entries may be finished at different moments, so the wait goes on until both carry a
  // time.
  ASSERT_TRUE(wait_until([&] {
    checked = run(workers_status(*workers));
    return checked.list[0].checked_at.has_value() && checked.list[1].checked_at.has_value();
  }, 10s));
  EXPECT_EQ(checked.list[0].address, open);
  EXPECT_EQ(checked.list[0].reachable, true);
  EXPECT_EQ(checked.list[1].address, closed);
  EXPECT_EQ(checked.list[1].reachable, false);
  EXPECT_GE(*checked.list[0].checked_at, before);

  // Further rounds come while polls do; the checker ends once they stop.
  const std::int64_t first = *checked.list[0].checked_at;
  // Polling again on each turn keeps the checker alive. The time has to be strictly later than the
  // first, which proves a new round and not the old result read again.
  ASSERT_TRUE(wait_until([&] {
    note_poll(workers, io_.get_executor());
    // The time can be read without a test because the list is unchanged and its first entry
    // already had one.
    return *run(workers_status(*workers)).list[0].checked_at > first;
  }, 10s));
  // No note_poll happens from here on, so the checker has to notice the silence and clear the
  // flag. The flag is atomic since the checker runs on other threads.
  EXPECT_TRUE(wait_until([&] { return !workers->checking.load(); }, 10s));
}

TEST_F(WorkersTest, ANewListIsCheckedAtOnceAndDropsTheOldChecks) {
  Listener listener;
  const std::string open = "127.0.0.1:" + std::to_string(listener.port());
  auto workers = make({"127.0.0.1:" + std::to_string(closed_port())});
  note_poll(workers, io_.get_executor());
  // The old entry must have a result first; otherwise the test could not tell a dropped result
  // from one that never existed.
  ASSERT_TRUE(wait_until([&] { return run(workers_status(*workers)).list[0].checked_at.has_value(); }, 10s));

  ASSERT_TRUE(run(replace_workers(workers, {open})).has_value());
  WorkersStatus s;
  // There is no further note_poll after the replacement. The size is tested before index 0 is
  // read, and a result left over from the old closed port would show up as false below.
  ASSERT_TRUE(wait_until([&] {
    s = run(workers_status(*workers));
    return s.list.size() == 1 && s.list[0].reachable.has_value();
  }, 10s));
  EXPECT_EQ(s.list[0].address, open);
  EXPECT_EQ(s.list[0].reachable, true);
}

// --- Sharing this machine ---------------------------------------------------

TEST_F(WorkersTest, SharingStartsRpcServerWithTheAddressAndTheSwitchEndsIt) {
  make();
  install_fake_rpc_server();
  // The fake has to listen on this port itself, so it must be one that is free.
  const std::uint16_t port = closed_port();
  Status started = share_on("127.0.0.1", port);
  ASSERT_TRUE(started.has_value()) << started.error().message;

  // Stops the test before index 0 is read if nothing was started.
  ASSERT_EQ(rpc_starts().size(), 1u);
  // Four plain strings in braces make a JSON array. Host and port are separate arguments, and the
  // port is passed as text.
  EXPECT_EQ(rpc_starts()[0]["args"],
            nlohmann::json({"-H", "127.0.0.1", "-p", std::to_string(port)}));
  const long pid = rpc_pids()[0];
  ShareStatus s = share();
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, port);
  EXPECT_EQ(s.error, std::nullopt);
  // The status alone could be wrong; a real connection shows that the port is open.
  EXPECT_TRUE(run(tcp_reachable("127.0.0.1", port, 500ms)));
  EXPECT_NE(read_file(dir_.path() / "logs" / "rpc-server.log").find("endpoint 127.0.0.1:" + std::to_string(port)),
            std::string::npos);

  // The request is left at its defaults and carries no address, so the port expected at the end
  // can only come from the earlier start.
  ShareRequest off;
  ASSERT_TRUE(run(set_share(*workers_, off)).has_value());
  // The id was saved before the switch, because the status offers no handle on a process that has
  // ended.
  EXPECT_TRUE(wait_until([pid] { return !process_alive(pid); }, 5s));
  s = share();
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.port, port) << "the address is kept for the next start";
}

TEST_F(WorkersTest, ANewAddressRestartsRpcServer) {
  make();
  install_fake_rpc_server();
  ASSERT_TRUE(share_on("127.0.0.1", closed_port()).has_value());
  const long first = rpc_pids().at(0);
  // The first server is still listening, so the system cannot hand out its port again and the new
  // address really differs.
  const std::uint16_t port = closed_port();
  ASSERT_TRUE(share_on("127.0.0.1", port).has_value());
  // There is no waiting here: set_share may return only after the old process is gone.
  EXPECT_FALSE(process_alive(first));
  // Two records mean one start per address; a third would show a needless restart.
  ASSERT_EQ(rpc_starts().size(), 2u);
  EXPECT_EQ(rpc_starts()[1]["args"], nlohmann::json({"-H", "127.0.0.1", "-p", std::to_string(port)}));
  EXPECT_TRUE(share().running);
}

TEST_F(WorkersTest, APortInUseIsTheShareError) {
  make();
  install_fake_rpc_server();
  // Stays open to the end of the test and so keeps the port occupied.
  Listener taken;
  const std::string in_use = "rpc-server cannot listen on 127.0.0.1:" + std::to_string(taken.port()) +
                             ": Address already in use";
  Status started = share_on("127.0.0.1", taken.port());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, in_use);
  ShareStatus s = share();
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.running);
  // The failure is returned to the caller and also kept in the status, with the same text.
  EXPECT_EQ(s.error, in_use);
  EXPECT_TRUE(rpc_starts().empty()) << "refused before rpc-server was started";
}

TEST_F(WorkersTest, AnRpcServerThatExitsAtStartShowsItsOwnWords) {
  // A port taken between the test and the start, as rpc-server reports it.
  make();
  install_fake_rpc_server();
  // The fake's settings must be in place before share_on starts it. They make it print the line
  // and exit with code 1 instead of listening.
  write_file(dir_.path() / "engine" / "fake_llama.json",
             R"({"exit_early":{"code":1,"lines":["bind failed: Address already in use"]}})");
  Status failed = share_on("127.0.0.1", closed_port());
  ASSERT_FALSE(failed.has_value());
  // The message joins the exit code and the program's own output, with the output on a new line.
  EXPECT_EQ(failed.error().message, "rpc-server exited early (exit code: 1):\nbind failed: Address already in use");
  ShareStatus s = share();
  EXPECT_EQ(s.error, failed.error().message);
  EXPECT_FALSE(s.enabled);
}

TEST_F(WorkersTest, RefusalsBeforeAnythingStarts) {
  make();
  install_fake_rpc_server();
  const std::string warning =
      "Anyone who can reach 192.168.1.5:50052 can use this machine's memory and processors; share only "
      "on a network you trust.";
  struct Case {
    const char* host;
    std::uint32_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"192.168.1.5", 50052, warning},
      {"0.0.0.0", 7, share_warning("0.0.0.0", 7)},
      {"[::]", 7, share_warning("[::]", 7)},
      {"a b", 50052, "Invalid sharing address \"a b\": the host may hold only letters"},
      {"127.0.0.1", 0, "The sharing port must be a number from 1 to 65535"},
      {"127.0.0.1", 70000, "The sharing port must be a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Status refused = share_on(c.host, c.port);
    ASSERT_FALSE(refused.has_value());
    // Only the beginning is compared, since the expected text for "a b" is shorter than the full
    // message. A message that is too short is taken whole and fails to match.
    EXPECT_EQ(refused.error().message.substr(0, c.error.size()), c.error);
  }
  EXPECT_TRUE(rpc_starts().empty());
  EXPECT_FALSE(share().enabled);

  // Removing a symbolic link leaves its target alone, so the fake itself remains for other tests.
  // The address used next is valid and loopback, so the missing program is what gets reported.
  fs::remove(engine::rpc_server_exe_path(dir_.path()));
  Status missing = share_on("127.0.0.1", 50052);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, kNoRpcServerText);
  EXPECT_FALSE(share().available);
}

TEST_F(WorkersTest, AnRpcServerThatEndsByItselfIsNoticedByTheNextStatus) {
  make();
  install_fake_rpc_server();
  ASSERT_TRUE(share_on("127.0.0.1", closed_port()).has_value());
  const long pid = rpc_pids().at(0);
  // The process is killed behind the back of Workers, with no call to stop sharing.
  platform::kill_process_tree(static_cast<std::uint32_t>(pid));
  ShareStatus s;
  // Nothing but status requests is made here, so asking for the status must be enough to discover
  // the exit.
  ASSERT_TRUE(wait_until([&] {
    s = share();
    return !s.running;
  }, 5s));
  EXPECT_FALSE(s.enabled);
  // A killed process is reported differently on POSIX and on Windows, so the helper supplies the
  // text for the current system.
  EXPECT_EQ(s.error, "rpc-server exited unexpectedly (" +
                         test_support::killed_exit_text(QUILLON_FAKE_LLAMA_SERVER, {"--sleep-child"}) + ")");
}

TEST_F(WorkersTest, TheWindowCloseStopEndsTheTrackedRpcServer) {
  make();
  install_fake_rpc_server();
  ASSERT_TRUE(share_on("127.0.0.1", closed_port()).has_value());
  const long pid = rpc_pids().at(0);
  // This is a plain call and not a coroutine, so it needs neither run() nor the io_context.
  // TearDown still calls stop_share afterwards, which therefore meets a server that is already
  // dead.
  kill_share_tree(*workers_);
  // The process may take a moment to disappear after the kill, hence the wait.
  EXPECT_TRUE(wait_until([pid] { return !process_alive(pid); }, 5s));
}

}  // namespace
}  // namespace quillon::workers
