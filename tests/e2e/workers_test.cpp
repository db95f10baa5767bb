// The worker routes of the real program: the list and workers.json, --rpc on
// the command line of a load, and this machine's rpc-server (the fake in its
// rpc-server mode) ended by an unload, an engine install and the program's
// own end by kill -9.

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/served_program.h"
#include "fakes/fake_file_host.h"
#include "support/install_archives.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::ServedProgram;

// A loopback port nothing listens on (bound, read back, closed).
std::uint16_t free_port() {
  // Port 0 lets the system pick an unused port. The number is read before the acceptor is
  // destroyed, which closes the socket.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// The arguments as one line, for the test's output.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  // The separator goes in front of an argument once there is text before it, so {"--port", "1"}
  // gives "--port 1" with no space at either end.
  for (const auto& arg : args) out += (out.empty() ? "" : " ") + arg;
  return out;
}

// The program already runs when a test body begins. TearDown then checks that neither kind of
// server process is left behind.
class WorkersRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::make_temp_dir("quillon-workers-e2e-");
    program_ = std::make_unique<ServedProgram>(root_);
    std::string why;
    ASSERT_TRUE(program_->start(why)) << why;
  }
  void TearDown() override {
    // Comes first because it posts an unload, which needs a program that still answers. That
    // unload also ends sharing, so a test may finish with the rpc-server running.
    if (program_) program_->end_inference_servers();
    // These processes are only watched, not killed: one that stays is a failure. The pids come
    // from a path that program_ supplies, so this must run before the reset.
    for (long pid : rpc_pids()) {
      EXPECT_TRUE(testing::wait_until([pid] { return !testing::process_alive(pid); }, 5s))
          << "rpc-server still runs: " << pid;
    }
    program_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  ServedProgram& program() { return *program_; }

  void install_fakes() {
    program().install_fake();
    // Links the same executable under a second name. install_fake() has to run first because it
    // creates the engine folder, and this call throws if the link already exists.
    fs::create_symlink(QUILLON_FAKE_LLAMA_SERVER, program().engine_dir() / "rpc-server");
  }

  // Reads one JSON record per line in file order, so back() is the latest start. A broken line
  // throws here and fails the test.
  std::vector<json> rpc_starts() const {
    std::vector<json> out;
    std::istringstream in(testing::read_file(program_->engine_dir() / "fake_rpc_starts.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  std::vector<long> rpc_pids() const {
    std::vector<long> out;
    // TearDown also runs when SetUp failed, so there may be no program to ask for a folder.
    if (!program_) return out;
    for (const auto& start : rpc_starts()) out.push_back(start["pid"].get<long>());
    return out;
  }

  // Switches sharing on at 127.0.0.1 and a free port; the rpc-server's pid.
  long share() {
    const std::uint16_t port = free_port();
    auto r = program().post("/api/workers/share",
                            R"({"enabled":true,"host":"127.0.0.1","port":)" + std::to_string(port) + "}");
    EXPECT_TRUE(r.has_value());
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // above and 0 stands for "no pid".
    if (!r.has_value()) return 0;
    EXPECT_EQ(r->status, 200) << r->body;
    // The state is read once, without waiting: when the 200 arrives, the rpc-server must already
    // count as running. The comparison covers the whole object, including its key order.
    auto s = program().state()["workers"]["share"];
    EXPECT_EQ(s, (nlohmann::ordered_json{{"enabled", true}, {"host", "127.0.0.1"}, {"port", port},
                                         {"running", true}, {"error", nullptr}, {"available", true}}));
    // Sharing can be switched on more than once in a test, so the last record belongs to this
    // start.
    const auto pids = rpc_pids();
    return pids.empty() ? 0 : pids.back();
  }

  fs::path root_;
  std::unique_ptr<ServedProgram> program_;
};

TEST_F(WorkersRoutes, TheListIsReplacedWholeOrRefusedNamingTheFirstBadEntry) {
  // Nothing listens on this port, so the background check further down has a definite answer: not
  // reachable.
  const std::string closed = "127.0.0.1:" + std::to_string(free_port());
  auto r = program().post("/api/workers", R"({"workers":[")" + closed + R"(","[::1]:50052"]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  const fs::path file = program().data_dir() / "workers.json";
  // Kept as text, so that the refusals below can be held against the exact bytes and not just an
  // equal list.
  const std::string saved = testing::read_file(file);
  EXPECT_EQ(json::parse(saved), json({{"workers", {closed, "[::1]:50052"}}}));

  auto list = program().state()["workers"]["list"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["address"], closed);
  // The new list is checked at once, in the background.
  ASSERT_TRUE(testing::wait_until([&] { return !program().state()["workers"]["list"][0]["checked_at"].is_null(); }));
  // Means something only after checked_at is set, which is why the wait comes before it.
  EXPECT_EQ(program().state()["workers"]["list"][0]["reachable"], false);

  struct Case {
    std::string body;
    int status;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {R"({"workers":["127.0.0.1:1","a b:1"]})", 400, R"({"error":"Invalid worker \"a b:1\": )"},
      {R"({"workers":["a;b:1"]})", 400, R"({"error":"Invalid worker \"a;b:1\": )"},
      {R"({"workers":["host"]})", 400, R"({"error":"Invalid worker \"host\": missing port)"},
      {R"({"workers":["a:0"]})", 400, R"({"error":"Invalid worker \"a:0\": the port)"},
      {R"({"workers":["a:70000"]})", 400, R"({"error":"Invalid worker \"a:70000\": the port)"},
      {R"({"workers":["::1:50052"]})", 400, R"({"error":"Invalid worker \"::1:50052\": an IPv6 address)"},
      {R"({"workers":[")" + std::string(300, 'n') + R"(:1"]})", 400,
       R"({"error":"Invalid worker \")" + std::string(300, 'n') + R"(:1\": the host name is longer)"},
      {R"({"workers":"a:1"})", 422, "Failed to deserialize the JSON body into the target type: workers"},
  };
  for (const auto& c : cases) {
    // Cut short because one body holds a host name of 300 characters.
    SCOPED_TRACE(c.body.substr(0, 60));
    auto refused = program().post("/api/workers", c.body);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, c.status);
    // substr stops at the end of a shorter body, which then shows as a mismatch and not as an
    // exception.
    EXPECT_EQ(refused->body.substr(0, c.error_start.size()), c.error_start) << refused->body;
    EXPECT_EQ(testing::read_file(file), saved);
  }
  // The refusals must leave the list in memory alone too, not just the file.
  EXPECT_EQ(program().state()["workers"]["list"].size(), 2u);
}

TEST_F(WorkersRoutes, ALoadPassesTheWorkersToTheServer) {
  install_fakes();
  testing::write_sparse(program().models_dir() / "tiny.gguf", 2048);
  const std::string a = "127.0.0.1:" + std::to_string(free_port());
  const std::string b = "[::1]:" + std::to_string(free_port());
  // The order matters: the empty list follows the full one on the same program, so the second load
  // shows that clearing the list takes --rpc away again.
  for (const auto& workers : {std::vector<std::string>{a, b}, std::vector<std::string>{}}) {
    SCOPED_TRACE(workers.size());
    auto r = program().post("/api/workers", json({{"workers", workers}}).dump());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200) << r->body;
    r = program().post("/api/models/load-local", R"({"filename":"tiny.gguf"})");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200) << r->body;
    // The fake adds a record per start, so after the second load the file holds both. The last
    // line that is not empty belongs to the load just made.
    std::istringstream in(testing::read_file(program().engine_dir() / "fake_starts.jsonl"));
    std::string line, last;
    while (std::getline(in, line)) {
      if (!line.empty()) last = line;
    }
    const auto args = json::parse(last)["args"].get<std::vector<std::string>>();
    std::cout << "llama-server " << joined(args) << "\n";
    const auto rpc = std::find(args.begin(), args.end(), "--rpc");
    if (workers.empty()) {
      EXPECT_EQ(rpc, args.end());
    } else {
      ASSERT_NE(rpc, args.end());
      // Compares from --rpc to the end of the arguments, so it also requires that the option comes
      // last and that both addresses form one value, joined by a comma in list order.
      EXPECT_EQ(std::vector<std::string>(rpc, args.end()), (std::vector<std::string>{"--rpc", a + "," + b}));
    }
  }
}

TEST_F(WorkersRoutes, SharingNeedsConfirmationBeyondLoopbackAndEndsWithAnUnload) {
  install_fakes();
  auto r = program().post("/api/workers/share", R"({"enabled":true,"host":"10.1.2.3","port":50052})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body,
            R"({"error":"Anyone who can reach 10.1.2.3:50052 can use this machine's memory and processors; )"
            R"(share only on a network you trust.","ok":false})");
  // The refusal must come before any process is started, not after.
  EXPECT_TRUE(rpc_starts().empty());

  const long pid = share();
  std::cout << "rpc-server " << joined(rpc_starts().back()["args"].get<std::vector<std::string>>())
            << "\n";
  // No model was loaded in this test, so ending the share cannot depend on there being one to
  // unload.
  r = program().post("/api/models/unload");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(testing::wait_until([pid] { return !testing::process_alive(pid); }, 5s));
  EXPECT_EQ(program().state()["workers"]["share"]["running"], false);
  // The unload switches the setting off as well, not just the process.
  EXPECT_EQ(program().state()["workers"]["share"]["enabled"], false);

  // Sharing must work again after an unload ended it; this time the switch itself ends it.
  const long second = share();
  r = program().post("/api/workers/share", R"({"enabled":false})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(testing::wait_until([second] { return !testing::process_alive(second); }, 5s));
}

TEST_F(WorkersRoutes, KillNineOfTheProgramEndsRpcServer) {
  install_fakes();
  const long pid = share();
  // Without this check, a process that had died early would pass the wait below.
  ASSERT_TRUE(testing::process_alive(pid));
  // SIGKILL leaves the program no chance to run any cleanup, so the rpc-server's end cannot rest
  // on the program's own shutdown code.
  program().kill_now();
  EXPECT_TRUE(testing::wait_until([pid] { return !testing::process_alive(pid); }, 5s))
      << "rpc-server outlived the program";
}

TEST_F(WorkersRoutes, AnEngineInstallEndsRpcServerAndKeepsItFromTheArchive) {
  // The program with a release host of the test's own.
  program_.reset();
  fakes::FakeFileHost host;
  test_support::ReleasePublisher release(host);
  // The archive carries the fake under both server names, so what gets installed can really be
  // started at the end of the test.
  const std::string fake = testing::read_file(QUILLON_FAKE_LLAMA_SERVER);
  const std::string archive = test_support::ArchiveWriter(test_support::ArchiveFormat::kTarGz)
                                  .folder("llama-b13171/")
                                  .file("llama-b13171/llama-server", fake, 0755)
                                  .file("llama-b13171/rpc-server", fake, 0755)
                                  .file("llama-b13171/llama-cli", "cli", 0755)
                                  .finish();
  release.publish("/ggml-org/llama.cpp/releases/download/b13171/llama-b13171-bin-ubuntu-x64.tar.gz", archive);
  // The two addresses are set in the environment at the spawn, which is why the first program had
  // to be replaced. The root is the same, so the data folder is too.
  program_ = std::make_unique<ServedProgram>(
      root_, std::vector<std::pair<std::string, std::string>>{{"QUILLON_RELEASE_HOST", host.url("")},
                                                              {"QUILLON_RELEASE_API", host.url("")}});
  std::string why;
  ASSERT_TRUE(program_->start(why)) << why;
  install_fakes();

  // Sharing has to be on before the install starts, so that there is a running rpc-server for it
  // to end.
  const long pid = share();
  auto r = program().post("/api/engine/install", R"({"variant":"cpu"})");
  ASSERT_TRUE(r.has_value());
  // 202 means the install was accepted and goes on in the background, so its result is read from
  // the state.
  EXPECT_EQ(r->status, 202);
  // Declared outside the wait so that the last state read is still there for the message check.
  nlohmann::ordered_json progress;
  ASSERT_TRUE(testing::wait_until([&] {
    progress = program().state()["engine"]["install_progress"];
    return progress["active"] == false;
  }, 30s));
  // "active" being false says that the install is over, not how it went; the message tells success
  // from failure.
  ASSERT_EQ(progress["message"], "Installed llama.cpp b13171 (cpu)") << progress.dump();
  // Checked without a wait: the old process must be gone by the time the install reports its end.
  EXPECT_FALSE(testing::process_alive(pid));
  const fs::path kept = program().engine_dir() / "rpc-server";
  // symlink_status does not follow links, so the link made by install_fakes() would fail here even
  // though it points to a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kept))) << "the archive's rpc-server replaced the link";
  EXPECT_NE(fs::status(kept).permissions() & fs::perms::owner_exec, fs::perms::none);
  // llama-cli was in the archive too; the install must leave it out.
  EXPECT_FALSE(fs::exists(program().engine_dir() / "llama-cli"));
  auto s = program().state()["workers"]["share"];
  EXPECT_EQ(s["available"], true);
  // The install ends sharing and does not start it again by itself.
  EXPECT_EQ(s["running"], false);
  // The installed rpc-server starts.
  share();
}

}  // namespace
}  // namespace quillon
