// End to end for the agent: the real program in --serve-only mode runs an
// agent on the fake inference server through its two routes, is ended in the
// middle of a run, and shows that run as interrupted when it starts again.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/served_program.h"

namespace quillon::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ServedProgram;
using testing::wait_until;

// One scripted reply of the fake: the text as one piece, then the stop event.
json reply(const std::string& text, int hold_ms = 0) {
  json chunks = json::array();
  chunks.push_back({{"text", "data: " + json{{"content", text}, {"stop", false}}.dump() + "\n\n"}});
  chunks.push_back(
      {{"text", "data: " + json{{"content", ""}, {"stop", true}, {"timings", {{"predicted_per_second", 9.0}}}}.dump() +
                    "\n\n"}});
  return json{{"hold_ms", hold_ms}, {"chunks", chunks}};
}

class AgentRoutes : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testing::make_temp_dir("quillon-agent-e2e-"); }

  void TearDown() override {
    if (program_ && program_->port() != 0) (void)program_->post("/api/models/unload");
    end_inference_servers();
    program_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void start_program() {
    program_ = std::make_unique<ServedProgram>(root_);
    std::string why;
    ASSERT_TRUE(program_->start(why)) << why;
  }

  // Serve-only mode leaves its inference server running when it is ended:
  // every one that the fake's record names is ended here, by its id.
  void end_inference_servers() {
    if (!program_) return;
    for (long pid : program_->fake_pids()) {
      if (!wait_until([pid] { return !testing::process_alive(pid); }, 2s)) {
        platform::kill_process_tree(static_cast<std::uint32_t>(pid));
        EXPECT_TRUE(wait_until([pid] { return !testing::process_alive(pid); }, 10s)) << pid;
      }
    }
  }

  void load_tiny() {
    auto r = program_->post("/api/models/load-local", json{{"filename", "tiny.gguf"}}.dump());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200) << r->body;
  }

  json agent() { return json::parse(program_->state_text(), nullptr, false).value("agent", json::object()); }

  fs::path root_;
  std::unique_ptr<ServedProgram> program_;
};

TEST_F(AgentRoutes, ARunEndedWithTheProgramShowsAsInterruptedAtTheNextStart) {
  start_program();
  const json plan = reply(R"(<tool_call>{"name":"write_plan","arguments":{"steps":["notes","check"]}}</tool_call>)");
  const json write =
      reply(R"(<tool_call>{"name":"write_file","arguments":{"path":"notes.txt","content":"n"}}</tool_call>)");
  const json held = reply("never read", 120000);
  program_->install_fake(json{{"completions", {plan, write, held}}}.dump());
  testing::write_sparse(program_->models_dir() / "tiny.gguf", 2048);
  load_tiny();

  auto blank = program_->post("/api/agent/start", R"({"goal":"   "})");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->status, 400);
  EXPECT_EQ(blank->body, R"({"error":"Agent goal cannot be empty","ok":false})");

  auto started = program_->post("/api/agent/start", R"({"goal":" Make notes ","max_steps":5})");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->status, 202);
  EXPECT_EQ(started->body, R"({"ok":true})");
  ASSERT_TRUE(wait_until([&] { return agent().value("current_step", 0) == 3; }, 30s)) << agent().dump();

  json a = agent();
  EXPECT_EQ(a["running"], true);
  EXPECT_EQ(a["goal"], "Make notes");
  EXPECT_EQ(a["status"], "Step 3/5: thinking...");
  EXPECT_EQ(a["files"], json::array({"notes.txt"}));
  auto again = program_->post("/api/agent/start", R"({"goal":"Other"})");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(again->body, R"({"error":"Agent task already running","ok":false})");

  // The program ends in the middle of step 3 (its inference server is ended
  // after the restart, by the id the fake recorded).
  program_.reset();
  start_program();
  end_inference_servers();

  a = agent();
  EXPECT_EQ(a["running"], false);
  EXPECT_EQ(a["status"], "Interrupted (ready)");
  EXPECT_EQ(a["goal"], "Make notes");
  EXPECT_EQ(a["current_step"], 2);
  EXPECT_EQ(a["max_steps"], 5);
  EXPECT_EQ(a["logs"].size(), 2u);
  EXPECT_EQ(a["plan"][0]["status"], "done");
  EXPECT_EQ(a["plan"][1]["status"], "in_progress");

  // A stop with no run is answered and kept nowhere; the next run finishes.
  auto stop = program_->post("/api/agent/stop");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->status, 200);
  EXPECT_EQ(stop->body, R"({"ok":true})");
  program_->configure_fake(json{{"completion", reply(R"({"name":"finish","arguments":{"summary":"ok"}})")}}.dump());
  load_tiny();
  started = program_->post("/api/agent/start", R"({"goal":"Finish"})");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->status, 202);
  ASSERT_TRUE(wait_until([&] { return agent().value("running", true) == false; }, 30s)) << agent().dump();
  a = agent();
  EXPECT_EQ(a["status"], "Completed");
  EXPECT_EQ(a["summary"], "ok");
  EXPECT_EQ(a["files"], json::array({"notes.txt"}));
}

// A run whose model sends the attacks that need no path trick: links out, a
// pipe, a hard link to an outside file, and a listing through a link to the
// whole file system. The program starts although its last-run file is a
// pipe, the run ends "Completed", and the folder beside the data folder is
// unchanged.
TEST_F(AgentRoutes, ARunOfAttacksCompletesAndLeavesTheOutsideAlone) {
  const fs::path workspace = root_ / "QuillonDesktop" / "workspace";
  const fs::path outside = root_ / "outside";
  fs::create_directories(workspace);
  fs::create_directories(root_ / "QuillonDesktop" / "runs");
  testing::write_file(outside / "secret.txt", "SECRET");
  fs::create_directory_symlink("../../outside", workspace / "out_dir");
  fs::create_symlink("../../outside/secret.txt", workspace / "out_file");
  fs::create_directory_symlink("/", workspace / "everything");
  ASSERT_EQ(::mkfifo((workspace / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root_ / "QuillonDesktop" / "runs" / "latest_run.json").c_str(), 0600), 0);
  ASSERT_EQ(::link((outside / "secret.txt").c_str(), (workspace / "hard").c_str()), 0);
  const auto before = test_support::tree_contents(outside);

  start_program();
  EXPECT_EQ(agent()["status"], "Idle");
  auto call = [](const std::string& name, const json& arguments) {
    return reply("<tool_call>" + json{{"name", name}, {"arguments", arguments}}.dump() + "</tool_call>");
  };
  const json script = json::array({
      call("write_file", {{"path", "out_dir/x.txt"}, {"content", "x"}}),
      call("read_file", {{"path", "out_file"}}),
      call("read_file", {{"path", "pipe"}}),
      call("write_file", {{"path", "pipe"}, {"content", "x"}}),
      call("edit_file", {{"path", "hard"}, {"target", "SECRET"}, {"replacement", "x"}}),
      call("write_file", {{"path", "hard"}, {"content", "x"}}),
      call("read_file", {{"path", "../outside/secret.txt"}}),
      call("list_files", json::object()),
      call("write_file", {{"path", "ok.txt"}, {"content", "fine"}}),
      call("finish", {{"summary", "done"}}),
  });
  program_->install_fake(json{{"completions", script}}.dump());
  testing::write_sparse(program_->models_dir() / "tiny.gguf", 2048);
  load_tiny();
  auto started = program_->post("/api/agent/start", R"({"goal":"Attack","max_steps":12})");
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(started->status, 202) << started->body;
  ASSERT_TRUE(wait_until([&] { return agent().value("running", true) == false; }, 60s)) << agent().dump();

  const json a = agent();
  EXPECT_EQ(a["status"], "Completed");
  // "hard" is a file of the workspace (that the tools refuse to touch).
  EXPECT_EQ(a["files"], json::array({"hard", "ok.txt"}));
  ASSERT_EQ(a["logs"].size(), 10u);
  const std::vector<std::string> refusals = {
      "Escaped workspace root: out_dir/x.txt",     "Escaped workspace root: out_file",
      "Read error: not a regular file",            "Write error: not a regular file",
      "File not found: file has other hard links", "Write error: file has other hard links",
      "Path traversal blocked: ../outside/secret.txt",
  };
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a["logs"][i]["ok"], false);
    EXPECT_NE(a["logs"][i]["result_preview"].get<std::string>().find(refusals[i]), std::string::npos)
        << a["logs"][i]["result_preview"];
  }
  EXPECT_EQ(a["logs"][7]["result_preview"], R"({"files":["hard"],"ok":true})");
  EXPECT_EQ(testing::read_file(workspace / "ok.txt"), "fine");
  EXPECT_EQ(test_support::tree_contents(outside), before);
}

}  // namespace
}  // namespace quillon::e2e
