// Agent runs against the fake inference server, driven through the start and
// stop handlers: the step loop, its prompts, its ends and its saves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/run_agent.h"
#include "agent/tool_call.h"
#include "catalog/prompt.h"
#include "core/json.h"
#include "engine/engine_fixture.h"
#include "platform/platform_texts.h"
#include "server/handlers.h"

namespace quillon::agent {
namespace {

using core::Json;
using engine::testing::read_text;
using engine::testing::wait_until;
using engine::testing::write_text;
using namespace std::chrono_literals;

// FNV-1a, 64 bits.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The cast keeps bytes from 0x80 up in the range 128 to 255; a signed char would be
  // sign-extended and flip the upper bits of the hash. The product wraps modulo 2^64, which the
  // algorithm relies on.
  for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return hash;
}

// Puts both system names into the prompt in turn, so a build for either system checks the bytes of
// both texts.
TEST(AgentSystemPrompt, IsTheFixedTextNamingThisSystem) {
  const std::string_view prompt = agent_system_prompt();
  const std::string system(platform::platform_texts().system_name);
  const std::string first_line =
      "You are Quillon, an autonomous offline engineering and research agent running locally on " + system + ".\n";
  // Must hold before named is used, which cuts the system name out by its position in this line.
  ASSERT_EQ(prompt.substr(0, first_line.size()), first_line);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n') + 1, 14);
  EXPECT_NE(prompt.back(), '\n');
  // Every other byte is fixed: the text each build sends.
  const auto named = [&](const std::string& name) {
    std::string text(prompt);
    // The name is followed by two characters, the full stop and the newline, hence the 2 in the
    // offset.
    text.replace(first_line.size() - 2 - system.size(), system.size(), name);
    return text;
  };
  EXPECT_EQ(named("Linux").size(), 856u);
  EXPECT_EQ(fnv1a(named("Linux")), 0x7d11b232f26375b7ULL);
  // Two bytes more than the Linux text, the difference between the seven letters of Windows and
  // the five of Linux.
  EXPECT_EQ(named("Windows").size(), 858u);
  EXPECT_EQ(fnv1a(named("Windows")), 0x7fff5d0cab150d00ULL);
}

// One streamed reply of the fake: the text as one piece, then the stop event
// with the speed.
Json reply_script(const std::string& text, double tps = 12.25, int hold_ms = 0) {
  // Each piece ends with a blank line, which closes a server-sent event.
  Json chunks = Json::array();
  chunks.push_back({{"text", "data: " + core::dump_compact(Json{{"content", text}, {"stop", false}}) + "\n\n"}});
  chunks.push_back({{"text", "data: " + core::dump_compact(Json{{"content", ""},
                                                                  {"stop", true},
                                                                  {"timings", {{"predicted_per_second", tps}}}}) +
                                 "\n\n"}});
  Json reply{{"chunks", chunks}};
  if (hold_ms > 0) reply["hold_ms"] = hold_ms;
  return reply;
}

// Calls the server's handlers directly, without HTTP. A start answers while its run goes on in the
// background, so the tests poll record or wait with finished before they judge the outcome.
class AgentRunTest : public engine::testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    install_fake();
    configure_fake("{}");
    state_ = std::make_shared<state::AppState>();
    state_->token = "token";
    state_->data_dir = dir_;
    state_->engine = engine_;
    state_->downloader = std::make_shared<downloader::Downloader>(dir_ / "models", nullptr);
    state_->agent = std::make_shared<AgentManager>(default_agent_state(workspace(), {}), dir_ / "runs");
    // Without this folder the saves would fail silently and the checks of latest_run.json would
    // find no file.
    fs::create_directories(dir_ / "runs");
  }

  void TearDown() override {
    // A run still going ends before the engine goes (there is none when the
    // set-up failed before the record was made).
    if (state_ && state_->agent && record().running) {
      run(server::agent_stop(state_));
      // EXPECT and not ASSERT, so that the engine is still torn down when the run does not end.
      EXPECT_TRUE(wait_until([&] { return !record().running; }, 30s));
    }
    EngineFixture::TearDown();
  }

  void load_model() {
    Status loaded = run(engine::engine_load(engine_, load_request(0)));
    // A failed ASSERT leaves just this helper; the calling test goes on without a model.
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  }

  fs::path workspace() const { return dir_ / "workspace"; }

  // Replies for the next requests, in order; later requests get `rest`.
  void script(const std::vector<Json>& replies, Json rest = reply_script("Nothing more.")) {
    // The default for later requests holds no tool call, so a request beyond the script ends the
    // run as a direct answer instead of looping to the step limit.
    configure_fake(core::dump_compact(Json{{"completions", replies}, {"completion", rest}}));
  }

  server::Response start(const std::string& goal, std::optional<std::uint32_t> max_steps = std::nullopt) {
    return run(server::agent_start(state_, server::AgentStartReq{goal, max_steps}));
  }
  server::Response stop() { return run(server::agent_stop(state_)); }
  // Returns a snapshot by value; a run that is still going can change the record right after.
  AgentState record() { return run(state_->agent->state->get()); }

  // Waits for the run to end and returns its record.
  AgentState finished() {
    // On a timeout the failure is recorded and the unfinished record is still returned, so the
    // caller's checks run on it.
    EXPECT_TRUE(wait_until([&] { return !record().running; }, 60s)) << "the run did not end";
    return record();
  }

  // The bodies of every /completion request the fake received, in order.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    // The fake adds one JSON text per line, and the file keeps growing over all runs of one test.
    std::istringstream in(read_text(engine_dir() / "fake_requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

  static std::string prompt_of(const std::vector<catalog::ChatTurn>& turns) {
    // Expected prompts come from the shared template builder, so a new template changes the
    // expectation too; what is compared is the system prompt and the turns.
    return catalog::build_chat_prompt(agent_system_prompt(), turns, false);
  }

  std::shared_ptr<state::AppState> state_;
};

TEST_F(AgentRunTest, WritesCalculatesAndFinishes) {
  load_model();
  // Ends without a closing tag, as a reply does when the server stops at </tool_call>; the second
  // request below must show the tag put back.
  const std::string plan_reply =
      R"(<tool_call>{"name": "write_plan", "arguments": {"steps": ["Write the file", "Check the sum"]}})";
  // Prose before the call, line breaks inside the tags and spaces around the tool's name are all
  // tolerated: the log shows plain write_file.
  const std::string write_reply =
      "I will write it.\n<tool_call>\n{\"name\": \" write_file \", \"arguments\": {\"path\": \"out/result.txt\", "
      "\"content\": \"42\\n\"}}\n</tool_call>";
  const std::string calc_reply = R"(<tool_call>{"name":"calculate","arguments":{"expression":"6*7"}}</tool_call>)";
  // A bare JSON object with name and arguments counts as a call even without tags.
  const std::string finish_reply = R"({"name": "finish", "arguments": {"summary": "Wrote out/result.txt"}})";
  // The speeds test rounding to one decimal: 12.24 becomes 12.2, and the default 12.25, exact in
  // binary, goes up to 12.3.
  script({reply_script(plan_reply), reply_script(write_reply, 12.24), reply_script(calc_reply),
          reply_script(finish_reply)});

  server::Response started = start("  Write the answer  ");
  EXPECT_EQ(started.status, 202u);
  EXPECT_EQ(started.body, R"({"ok":true})");
  const AgentState s = finished();

  EXPECT_EQ(s.status, "Completed");
  EXPECT_EQ(s.goal, "Write the answer");
  EXPECT_EQ(s.summary, std::optional<std::string>("Wrote out/result.txt"));
  EXPECT_FALSE(s.error.has_value());
  EXPECT_EQ(s.current_step, 4u);
  EXPECT_EQ(s.max_steps, 12u);
  ASSERT_EQ(s.plan.size(), 2u);
  // No reply updates the plan, so both steps are done merely because the run finished.
  EXPECT_EQ(s.plan[0].status, "done");
  EXPECT_EQ(s.plan[1].status, "done");
  EXPECT_EQ(s.files, (std::vector<std::string>{"out/result.txt"}));
  EXPECT_EQ(read_text(workspace() / "out" / "result.txt"), "42\n");

  ASSERT_EQ(s.logs.size(), 4u);
  const std::vector<std::string> names{"write_plan", "write_file", "calculate", "finish"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.logs[i].step, i + 1);
    EXPECT_EQ(s.logs[i].tool_name, names[i]);
    EXPECT_TRUE(s.logs[i].ok);
    EXPECT_EQ(s.logs[i].tps, std::optional<double>(i == 1 ? 12.2 : 12.3));
  }
  // The reply gave path before content; the preview has its keys in alphabetical order. The 3
  // bytes in the result are 4, 2 and the newline.
  EXPECT_EQ(s.logs[1].args_preview, R"({"content":"42\n","path":"out/result.txt"})");
  EXPECT_EQ(s.logs[1].result_preview, R"({"bytes":3,"ok":true,"path":"out/result.txt"})");
  EXPECT_EQ(s.logs[2].result_preview, R"({"ok":true,"result":42})");

  // Saved after the last step, in the record's own form and key order.
  const std::string saved = read_text(dir_ / "runs" / "latest_run.json");
  EXPECT_EQ(saved, agent_state_to_pretty_json(s));
  std::size_t at = 0;
  for (const char* key : {"\"running\": false", "\"goal\"", "\"workspace_dir\"", "\"status\": \"Completed\"",
                          "\"current_step\"", "\"max_steps\"", "\"plan\"", "\"files\"", "\"logs\"", "\"step\"",
                          "\"tool_name\"", "\"args_preview\"", "\"result_preview\"", "\"ok\"", "\"tps\": 12.3",
                          "\"summary\"", "\"error\": null"}) {
    SCOPED_TRACE(key);
    // Each search starts where the last key was found, so the loop checks the order of the keys as
    // well as their presence.
    const std::size_t next = saved.find(key, at);
    ASSERT_NE(next, std::string::npos);
    at = next;
  }

  // What the model was sent: the fixed system prompt, the growing
  // conversation with the repaired call, the agent's own settings.
  const std::vector<Json> sent = requests();
  // One request per step: finish ends the run without asking the model again.
  ASSERT_EQ(sent.size(), 4u);
  const std::string plan_result = R"({"ok":true,"step_count":2})";
  EXPECT_EQ(sent[0]["prompt"], prompt_of({{"user", "Write the answer"}}));
  // A tool's result goes back to the model as a user turn wrapped in tool_response tags.
  EXPECT_EQ(sent[1]["prompt"], prompt_of({{"user", "Write the answer"},
                                          {"assistant", plan_reply + "\n</tool_call>"},
                                          {"user", "<tool_response>\n" + plan_result + "\n</tool_response>"}}));
  const std::string third = sent[2]["prompt"].get<std::string>();
  // This reply already had its closing tag, so it is sent back unchanged, prose included.
  EXPECT_NE(third.find("<|im_start|>assistant\n" + write_reply + "<|im_end|>"), std::string::npos);
  for (const auto& body : sent) {
    EXPECT_EQ(body["stop"], Json::array({"<|im_end|>", "<|endoftext|>", "</tool_call>"}));
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["n_predict"], 768);
  }
}

TEST_F(AgentRunTest, ARepliesWithoutACallIsADirectAnswer) {
  load_model();
  struct Case {
    std::string reply;
    std::string summary;
  };
  const std::string long_answer(300, 'a');
  // A leading thought is dropped unless nothing else is left. Tags in the wrong order, or an
  // object with tool in place of name, make no call and stay as text. The 300 letters show that
  // the summary is kept whole while the log's preview is shortened.
  const std::vector<Case> cases = {
      {"<think>sum it</think>The answer is 4.", "The answer is 4."},
      {"<think>only a thought</think>", "<think>only a thought</think>"},
      {"", ""},
      {long_answer, long_answer},
      {R"(</tool_call> {"name": "list_files"} <tool_call>)", R"(</tool_call> {"name": "list_files"} <tool_call>)"},
      {R"({"tool": "list_files"})", R"({"tool": "list_files"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // With no list of replies set, every request gets this one.
    configure_fake(core::dump_compact(Json{{"completion", reply_script(c.reply, 7.0)}}));
    ASSERT_EQ(start("Answer me").status, 202u);
    const AgentState s = finished();
    EXPECT_EQ(s.status, "Completed (direct answer)");
    EXPECT_EQ(s.summary, std::optional<std::string>(c.summary));
    ASSERT_EQ(s.logs.size(), 1u);
    EXPECT_EQ(s.logs[0].tool_name, "response");
    EXPECT_EQ(s.logs[0].args_preview, "");
    EXPECT_EQ(s.logs[0].result_preview, preview_text(c.summary, 220));
    EXPECT_TRUE(s.logs[0].ok);
    EXPECT_EQ(s.logs[0].tps, std::optional<double>(7.0));
    EXPECT_EQ(read_text(dir_ / "runs" / "latest_run.json"), agent_state_to_pretty_json(s));
  }
}

TEST_F(AgentRunTest, StopsAtTheStepLimit) {
  load_model();
  // An unknown tool with an array as arguments: the failed call is logged and the run goes on, so
  // the step limit alone can end it.
  configure_fake(core::dump_compact(
      Json{{"completion", reply_script(R"(<tool_call>{"name":"nope","arguments":[1]}</tool_call>)")}}));
  // The budget is held within 1 to 24 and is 12 when absent: 0 becomes 1, 25 and the largest
  // 32-bit value become 24.
  const std::vector<std::pair<std::optional<std::uint32_t>, std::uint32_t>> cases = {
      {0u, 1u}, {25u, 24u}, {std::nullopt, 12u}, {4294967295u, 24u}};
  std::size_t requests_before = 0;
  for (const auto& [requested, budget] : cases) {
    SCOPED_TRACE(budget);
    ASSERT_EQ(start("Loop", requested).status, 202u);
    const AgentState s = finished();
    EXPECT_EQ(s.status, "Reached step limit (" + std::to_string(budget) + ")");
    EXPECT_EQ(s.max_steps, budget);
    EXPECT_EQ(s.current_step, budget);
    ASSERT_EQ(s.logs.size(), budget);
    EXPECT_EQ(s.logs.back().result_preview, R"({"error":"Unknown tool: nope","ok":false})");
    EXPECT_EQ(s.logs.back().args_preview, "[1]");
    EXPECT_FALSE(s.logs.back().ok);
    EXPECT_FALSE(s.summary.has_value());
    const std::size_t sent = requests().size();
    // The request file spans all four runs, so the count before this run is subtracted; the rest
    // must equal the budget, with no closing request after the last step.
    EXPECT_EQ(sent - requests_before, budget);
    requests_before = sent;
  }
}

TEST_F(AgentRunTest, ACompletionThatFailsEndsTheRun) {
  // No model loaded: the first step fails.
  ASSERT_EQ(start("Anything").status, 202u);
  AgentState s = finished();
  EXPECT_EQ(s.status, "Failed");
  EXPECT_EQ(s.error, std::optional<std::string>("No model loaded"));
  EXPECT_EQ(s.current_step, 1u);
  // The failed step counts in current_step but leaves no log entry.
  EXPECT_TRUE(s.logs.empty());
  EXPECT_EQ(read_text(dir_ / "runs" / "latest_run.json"), agent_state_to_pretty_json(s));

  load_model();
  configure_fake(R"({"completion": {"status": 500}})");
  ASSERT_EQ(start("Anything").status, 202u);
  s = finished();
  EXPECT_EQ(s.status, "Failed");
  EXPECT_EQ(s.error, std::optional<std::string>("llama-server returned 500 Internal Server Error"));

  // An error event in the stream after a first piece: the step is lost.
  const std::string piece = "data: " + core::dump_compact(Json{{"content", "par"}, {"stop", false}}) + "\n\n";
  // The line ends stand in an ordinary literal because a raw string would send the backslashes
  // themselves.
  const std::string error_event =
      R"(data: {"error":{"code":500,"message":"The model produced output that does not match the expected )"
      R"(Content-only format","type":"server_error"}})" "\n\n";
  Json chunks = Json::array();
  chunks.push_back(Json{{"text", piece}});
  chunks.push_back(Json{{"text", error_event}});
  configure_fake(core::dump_compact(Json{{"completion", Json{{"chunks", chunks}}}}));
  ASSERT_EQ(start("Anything").status, 202u);
  s = finished();
  EXPECT_EQ(s.status, "Failed");
  EXPECT_EQ(s.error, std::optional<std::string>("llama-server error: The model produced output that does not "
                                                "match the expected Content-only format"));
  EXPECT_TRUE(s.logs.empty());
  EXPECT_FALSE(s.summary.has_value());

  // A chat holds the generation flag.
  run(engine_->generating.set(true));
  ASSERT_EQ(start("Anything").status, 202u);
  s = finished();
  // Cleared after the run has ended, so that its step surely met the flag; the refusal is
  // immediate, with no waiting for the chat.
  run(engine_->generating.set(false));
  EXPECT_EQ(s.error, std::optional<std::string>("Generation already running"));
  EXPECT_FALSE(s.summary.has_value());
}

TEST_F(AgentRunTest, AStopDuringACompletionPausesTheRun) {
  load_model();
  const Json plan = reply_script(R"(<tool_call>{"name":"write_plan","arguments":{"steps":["a","b"]}}</tool_call>)");
  const Json write =
      reply_script(R"(<tool_call>{"name":"write_file","arguments":{"path":"a.txt","content":"x"}}</tool_call>)");
  // Held for 120 seconds, twice the time finished waits, so the run can end in time just when the
  // stop cuts the reply short.
  const Json held = reply_script(R"(<tool_call>{"name":"write_file","arguments":{"path":"b.txt"}}</tool_call>)",
                                 10.0, 120000);
  // Fourth in the script, so it serves the start after the stop, the held reply having used up the
  // third place. Its empty arguments lead to the stock summary "Task completed."
  const Json finish = reply_script(R"(<tool_call>{"name":"finish","arguments":{}}</tool_call>)");
  script({plan, write, held, finish});

  ASSERT_EQ(start("Two files").status, 202u);
  // Waits until the third step listens for a stop, so the stop lands during the completion and not
  // between two steps.
  ASSERT_TRUE(wait_until([&] {
    return record().current_step == 3 && engine_->generation_stop->waiter_count() > 0;
  }));

  // A second start is refused and changes nothing.
  const server::Response refused = start("Another goal");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"error":"Agent task already running","ok":false})");
  EXPECT_EQ(record().goal, "Two files");
  EXPECT_TRUE(record().running);

  // The file holds the last tool step; a restart now would show it interrupted.
  const AgentState reloaded = load_latest_run(dir_, default_agent_state(workspace(), {}));
  EXPECT_EQ(reloaded.status, "Interrupted (ready)");
  EXPECT_FALSE(reloaded.running);
  // The file is one step behind the record in memory, which already stands at 3, because the third
  // step has not finished.
  EXPECT_EQ(reloaded.current_step, 2u);
  EXPECT_EQ(reloaded.logs.size(), 2u);
  EXPECT_EQ(reloaded.files, (std::vector<std::string>{"a.txt"}));

  const server::Response stopped = stop();
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.body, R"({"ok":true})");
  AgentState s = finished();
  EXPECT_EQ(s.status, "Paused by user");
  EXPECT_EQ(s.current_step, 3u);
  EXPECT_EQ(s.logs.size(), 2u);
  // The held reply was a call to write this file; cut off, it is neither run nor logged.
  EXPECT_FALSE(fs::exists(workspace() / "b.txt"));
  EXPECT_EQ(read_text(dir_ / "runs" / "latest_run.json"), agent_state_to_pretty_json(s));

  // The next start clears the stop and runs to its own end.
  ASSERT_EQ(start("Finish up").status, 202u);
  s = finished();
  EXPECT_EQ(s.status, "Completed");
  EXPECT_EQ(s.summary, std::optional<std::string>("Task completed."));
  EXPECT_EQ(s.logs.size(), 1u);
  // A start begins with a fresh record: the plan and the two log entries of the paused run are
  // gone.
  EXPECT_TRUE(s.plan.empty());
}

TEST_F(AgentRunTest, TheChatStopCutsTheReplyButDoesNotStopTheRun) {
  load_model();
  const Json held = reply_script("never sent", 1.0, 120000);
  // The first reply leaves out arguments and still counts as a call, which brings the run to its
  // second step.
  script({reply_script(R"(<tool_call>{"name":"list_files"}</tool_call>)"), held});
  ASSERT_EQ(start("Keep going").status, 202u);
  // The notification below needs a waiter to reach, so the test first waits for the held
  // completion to listen.
  ASSERT_TRUE(wait_until([&] {
    return record().current_step == 2 && engine_->generation_stop->waiter_count() > 0;
  }));
  engine_->generation_stop->notify_all();  // what the chat's stop does
  const AgentState s = finished();
  // The cut reply was empty: a direct answer with an empty summary.
  EXPECT_EQ(s.status, "Completed (direct answer)");
  // Present but empty, unlike a run that ends at its step limit and has no summary at all.
  EXPECT_EQ(s.summary, std::optional<std::string>(""));
  ASSERT_EQ(s.logs.size(), 2u);
  EXPECT_EQ(s.logs[1].tool_name, "response");
  EXPECT_EQ(s.logs[1].result_preview, "");
}

TEST_F(AgentRunTest, StartRefusalsAndAStopWithNoRun) {
  load_model();
  // A space, a tab and an ideographic space are all trimmed away, which leaves an empty goal; the
  // refusal does not touch the record.
  const server::Response blank = start(" \t\xE3\x80\x80 ");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(blank.body, R"({"error":"Agent goal cannot be empty","ok":false})");
  EXPECT_EQ(record().status, "Idle");

  // Nothing listens: the stop is not kept.
  EXPECT_EQ(stop().status, 200u);
  // A flag left set here could pause the next run before it did anything.
  EXPECT_FALSE(state_->agent->stop.load());
  EXPECT_EQ(record().status, "Idle");

  // A start recreates a removed workspace and lists it afresh.
  fs::remove_all(workspace());
  configure_fake(core::dump_compact(Json{{"completion", reply_script("Done already.")}}));
  ASSERT_EQ(start("Go", 3).status, 202u);
  const AgentState s = finished();
  EXPECT_TRUE(fs::is_directory(workspace()));
  EXPECT_EQ(s.status, "Completed (direct answer)");
  EXPECT_EQ(s.max_steps, 3u);
  // The run wrote nothing, so the list of the recreated folder is empty.
  EXPECT_TRUE(s.files.empty());
}

}  // namespace
}  // namespace quillon::agent
