// End to end for the agent: the real program in --serve-only mode runs an
// agent on the fake inference server through its two routes, is ended in the
// middle of a run, and shows that run as interrupted when it starts again.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillon::e2e
