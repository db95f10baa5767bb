// Streamed completions from the fake inference server: the piece callback
// sequence, the skip rules over real chunks, failures, the stop wake and the
// generation flag.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "core/json.h"
#include "engine/engine.h"
#include "engine/engine_fixture.h"

namespace quillon::engine::testing {
namespace {

using core::Json;

// One call of the piece callback. The piece is an owned string because the callback gets a
// string_view, whose text need not outlive the call.
struct Call {
  std::string piece;
  bool done;
  double tok_s;
};

// Thread-safe record of the callback's calls.
class Recorder {
 public:
  // The callback holds a pointer to this recorder, so the recorder must live until the generation
  // has ended.
  PieceCallback callback() {
    return [this](std::string_view piece, bool done, double tok_s) {
      // Tests poll calls() while a generation is still running, so both sides take the lock.
      std::lock_guard g(mu_);
      calls_.push_back(Call{std::string(piece), done, tok_s});
    };
  }
  std::vector<Call> calls() {
    // Returns a copy, which a test can then look through without holding the lock.
    std::lock_guard g(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Chunks travel to the fake as hexadecimal: a chunk may end inside a character.
std::string hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: as a signed char, 0xC3 would be negative and index outside the
  // digits. Here it gives 12 and 3, so "c3".
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// delay_ms is the wait before this chunk is sent, counted from the one before it.
struct Chunk {
  std::string text;
  int delay_ms = 0;
};

// Each test begins with the fake running and a model loaded. Tests then change the fake's
// behaviour file while it runs, so a new script needs no new load.
class EngineCompletionTest : public EngineFixture {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first; the calls after it use its folders and engine.
    EngineFixture::SetUp();
    install_fake();
    configure_fake("{}");
    Status loaded = run(engine_load(engine_, load_request(0)));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  }

  // Writes the whole behaviour file anew, so nothing of an earlier script stays. The keys of
  // `extra`, such as "status" or "cut", stand beside "chunks" in the completion object.
  void script(const std::vector<Chunk>& chunks, Json extra = Json::object()) {
    Json completion = std::move(extra);
    completion["chunks"] = Json::array();
    for (const auto& c : chunks) completion["chunks"].push_back({{"hex", hex(c.text)}, {"delay_ms", c.delay_ms}});
    configure_fake(Json{{"completion", completion}}.dump());
  }

  // Nothing is sent yet: the awaitable begins when run() or start() takes it. The recorder is
  // passed by reference and must outlive it.
  asio::awaitable<Status> generate(Recorder& recorder, std::string prompt = "Hi") {
    return stream_completion(*engine_, std::move(prompt), config::InferenceConfig{},
                             {"<|im_end|>", "<|endoftext|>"}, recorder.callback());
  }

  // Reads the engine's own flag directly. Tests call it after success and failure alike, since a
  // flag left set would block the next generation.
  bool busy() { return run(engine_->generating.get()); }

  // Waits until a generation is suspended on the stop notification.
  bool streaming() {
    // A wake reaches those already waiting and is lost otherwise, so a test calls this before it
    // notifies.
    return wait_until([&] { return engine_->generation_stop->waiter_count() > 0; });
  }

  long fake_pid() const { return pid_of_record(fake_start_records().at(0)); }
};

// Longer than any wait of these tests: a read that a wake did not interrupt
// shows as a test that does not finish in time.
constexpr int kLongHoldMs = 120000;

// One event of the stream: a data line and the blank line that ends it.
std::string data(const std::string& json) { return "data: " + json + "\n\n"; }

// Runs different streams through one engine in turn, so a case also shows that the one before it
// left nothing behind.
TEST_F(EngineCompletionTest, PiecesThenOneFinalCall) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<std::string> pieces;
    std::optional<double> speed;  // nullopt: the fallback speed
  };
  // The first case mixes in comments, an event line, [DONE], empty data, empty content and text
  // that is not JSON; none of these may become a piece, and nothing after the stop counts. In the
  // second, the two bytes of "ö" and a CR LF pair are each split across chunks, so lines must be
  // joined as bytes before they are read.
  const std::vector<Case> cases = {
      {"pieces, noise and a stop with timings",
       {{data(R"({"content":"Hel","stop":false})")},
        {": keep-alive\n\n"},
        {data(R"({"content":"lo","stop":false})"), 5},
        {"event: message\ndata: [DONE]\ndata:\n\n"},
        {data(R"({"content":"","stop":false})")},
        {"data: not json\n\n"},
        {data(R"({"content":"!","stop":false})")},
        {data(R"({"content":"","stop":true,"stop_type":"eos","timings":{"predicted_per_second":42.17}})")},
        {data(R"({"content":"after the stop"})")}},
       {"Hel", "lo", "!"},
       42.17},
      {"lines and characters split across chunks",
       {{"data: {\"content\":\"Hel\"}\n\ndata: {\"con"},
        {"tent\":\"l\xC3", 5},
        {"\xB6\"}\r", 5},
        {"\n\ndata: {\"content\":\"!\",\"stop\":true,\"timings\":{\"predicted_per_second\":42}}\n\n"}},
       {"Hel", "l\xC3\xB6", "!"},
       42.0},
      {"stop without timings",
       {{data(R"({"content":"a"})") + data(R"({"content":"b"})")}, {data(R"({"stop":true})")}},
       {"a", "b"},
       std::nullopt},
      {"body ends without a stop; unterminated last line ignored",
       {{data(R"({"content":"a"})")}, {data(R"({"content":"b"})") + R"(data: {"content":"tail"})"}},
       {"a", "b"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.chunks);
    // A wake with nobody waiting is lost: it must not end this generation.
    engine_->generation_stop->notify_all();
    Recorder recorder;
    Status outcome = run(generate(recorder));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    auto calls = recorder.calls();
    // One call per piece and one final call: "Hel", "lo", "!" make four.
    ASSERT_EQ(calls.size(), c.pieces.size() + 1);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(calls[i].piece, c.pieces[i]);
      EXPECT_FALSE(calls[i].done);
      EXPECT_EQ(calls[i].tok_s, 0.0);
    }
    const Call& last = calls.back();
    EXPECT_EQ(last.piece, "");
    EXPECT_TRUE(last.done);
    // Speed given by the server must come through unchanged. Without it the engine works out its
    // own, which depends on the clock, so only its bounds are checked: two pieces may give at most
    // 2 / 0.001 = 2000 per second, and a very short run must not give infinity.
    if (c.speed.has_value()) {
      EXPECT_EQ(last.tok_s, *c.speed);
    } else {
      EXPECT_TRUE(std::isfinite(last.tok_s));
      EXPECT_GT(last.tok_s, 0.0);
      EXPECT_LE(last.tok_s, static_cast<double>(c.pieces.size()) / 0.001);
    }
    EXPECT_FALSE(busy());
  }
}

TEST_F(EngineCompletionTest, RequestBodyAsSent) {
  // A lone stop is enough here, since the test looks at what was sent and not at what came back.
  script({{data(R"({"stop":true})")}});
  Recorder recorder;
  ASSERT_TRUE(run(generate(recorder, "<|im_start|>user\nSay \"hi\" \xC3\xA9<|im_end|>\n")).has_value());
  // Compares the body as text, which fixes the key order, the escapes and the missing spaces. The
  // long decimals are 0.6 and 0.9 held as 32-bit floats and written as doubles. The line break is
  // escaped, while the two bytes of "é" are sent as they are.
  EXPECT_EQ(read_text(engine_dir() / "fake_request.json"),
            "{\"cache_prompt\":true,\"n_predict\":768,"
            "\"prompt\":\"<|im_start|>user\\nSay \\\"hi\\\" \xC3\xA9<|im_end|>\\n\","
            "\"stop\":[\"<|im_end|>\",\"<|endoftext|>\"],\"stream\":true,"
            "\"temperature\":0.6000000238418579,\"top_p\":0.8999999761581421}");
}

TEST_F(EngineCompletionTest, RefusedStatusNamesIt) {
  struct Case {
    unsigned status;
    std::string text;
  };
  const std::vector<Case> cases = {{500, "llama-server returned 500 Internal Server Error"},
                                   {503, "llama-server returned 503 Service Unavailable"},
                                   {400, "llama-server returned 400 Bad Request"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    script({}, Json{{"status", c.status}});
    Recorder recorder;
    Status outcome = run(generate(recorder));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, c.text);
    // A refused request makes no call at all, not even the final one, so the caller learns of it
    // from the returned status alone.
    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_FALSE(busy());
    // The public status must agree with the flag itself.
    EXPECT_FALSE(status().busy);
  }
}

TEST_F(EngineCompletionTest, ConnectionCutMidStreamIsAReadError) {
  // Unlike a body that ends in order without a stop, which counts as success, a cut connection
  // must be reported as a failure.
  script({{data(R"({"content":"Hel"})")}, {data(R"({"content":"lo"})"), 5}}, Json{{"cut", true}});
  Recorder recorder;
  Status outcome = run(generate(recorder));
  ASSERT_FALSE(outcome.has_value());
  // Only the start is compared, because the rest is the text of the underlying error.
  EXPECT_EQ(outcome.error().message.rfind("Stream read error: ", 0), 0u) << outcome.error().message;
  auto calls = recorder.calls();
  // The pieces already given stay given, and no final call follows them.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].piece, "Hel");
  EXPECT_EQ(calls[1].piece, "lo");
  EXPECT_FALSE(busy());
}

TEST_F(EngineCompletionTest, InStreamErrorFailsAfterThePiecesAlreadyGiven) {
  struct Case {
    const char* name;
    Json error;  // the fake's "error" script value
    std::string text;
  };
  // With `true` the fake sends its built-in error line; with a string it sends that message.
  const std::vector<Case> cases = {
      {"the real server's line", true,
       "llama-server error: The model produced output that does not match the expected "
       "Content-only format"},
      {"another message", "context shift failed", "llama-server error: context shift failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({{data(R"({"content":"Hel","stop":false})")}, {data(R"({"content":"lo","stop":false})")}},
           Json{{"error", c.error}});
    Recorder recorder;
    Status outcome = run(generate(recorder));
    // The response itself began normally, so the failure can be seen only by reading the lines of
    // the stream.
    ASSERT_FALSE(outcome.has_value()) << "reported as success";
    EXPECT_EQ(outcome.error().message, c.text);
    auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 2u) << "the pieces, and no final call";
    EXPECT_EQ(calls[0].piece, "Hel");
    EXPECT_EQ(calls[1].piece, "lo");
    EXPECT_FALSE(calls[1].done);
    EXPECT_FALSE(busy());
  }
}

TEST_F(EngineCompletionTest, ALineWithoutEndIsCutAtSixteenMebibytes) {
  // A piece of 1 MiB still arrives whole; then 17 MiB without a line feed.
  const std::string mebibyte(1 << 20, 'x');
  // Built by hand and not with script(), because "repeat" lets the fake produce the long runs
  // itself and keeps the behaviour file small. 17 << 20 is 17825792 bytes, above the limit of
  // 16777216.
  Json completion;
  completion["chunks"] = Json::array(
      {{{"text", "data: {\"content\":\""}},
       {{"text", "x"}, {"repeat", 1 << 20}},
       {{"text", "\"}\n\ndata: {\"content\":\""}},
       {{"text", "y"}, {"repeat", 17 << 20}},
       {{"text", "\"}\n\n"}}});
  configure_fake(Json{{"completion", completion}}.dump());
  Recorder recorder;
  Status outcome = run(generate(recorder));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "Stream read error: line too long");
  auto calls = recorder.calls();
  // The whole piece from before the long line is kept, and there is no final call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].piece, mebibyte);
  EXPECT_FALSE(busy());
}

TEST_F(EngineCompletionTest, StopWakeEndsTheStreamNormally) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    Json extra;
    std::vector<std::string> pieces_before_wake;
  };
  // Both cases leave the engine waiting in a read when the wake comes: in the first the fake holds
  // back its whole answer, in the second it pauses between two pieces.
  const std::vector<Case> cases = {
      {"before the first piece", {{data(R"({"content":"late"})")}}, Json{{"hold_ms", kLongHoldMs}}, {}},
      {"after one piece",
       {{data(R"({"content":"Hel"})")}, {data(R"({"content":"late"})"), kLongHoldMs}},
       Json::object(),
       {"Hel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.chunks, c.extra);
    Recorder recorder;
    // start() does not wait for the end, so the test can go on and send the wake while the
    // generation runs.
    auto pending = start(generate(recorder));
    // With no piece expected this is true at once, before the request may even have been sent. The
    // check after it is what makes the wake certain to find a waiter.
    ASSERT_TRUE(wait_until([&] { return recorder.calls().size() == c.pieces_before_wake.size(); }));
    ASSERT_TRUE(streaming());
    engine_->generation_stop->notify_all();
    // Well before the fake would send more: the wake must cut the read short.
    Status outcome = await_future(pending, 20s);
    // A stop asked for by the user is a normal end, with a final call, and not an error.
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), c.pieces_before_wake.size() + 1);
    for (std::size_t i = 0; i < c.pieces_before_wake.size(); ++i) {
      EXPECT_EQ(calls[i].piece, c.pieces_before_wake[i]);
    }
    EXPECT_EQ(calls.back().piece, "");
    EXPECT_TRUE(calls.back().done);
    // Without a piece there is nothing to measure, so the speed is 0 and not a fallback value.
    if (c.pieces_before_wake.empty()) {
      EXPECT_EQ(calls.back().tok_s, 0.0);
    } else {
      EXPECT_GT(calls.back().tok_s, 0.0);
    }
    EXPECT_FALSE(busy());
  }
}

TEST_F(EngineCompletionTest, SecondGenerationIsRefusedWhileOneStreams) {
  // The hold keeps the first generation open for as long as the second one is tried.
  script({{data(R"({"content":"late"})")}}, Json{{"hold_ms", kLongHoldMs}});
  Recorder first;
  auto pending = start(generate(first));
  // Makes sure that the first one has taken the flag before the second one asks for it.
  ASSERT_TRUE(streaming());
  EXPECT_TRUE(status().busy);

  Recorder second;
  Status refused = run(generate(second));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Generation already running");
  // The second caller hears nothing through its callback; a final call there would look like a
  // finished answer.
  EXPECT_TRUE(second.calls().empty());
  EXPECT_TRUE(busy()) << "the flag stays with the running generation";

  // Ends the first generation at once. Without the wake it would last for the whole hold, far
  // beyond the 20 seconds allowed below.
  engine_->generation_stop->notify_all();
  Status outcome = await_future(pending, 20s);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  ASSERT_EQ(first.calls().size(), 1u);
  EXPECT_TRUE(first.calls()[0].done);
  EXPECT_FALSE(busy());
}

TEST_F(EngineCompletionTest, UnreachableServerFailsTheRequest) {
  // The engine still has its model loaded when its server dies, so the request gets as far as
  // connecting and fails there.
  const long pid = fake_pid();
  platform::kill_process_tree(static_cast<std::uint32_t>(pid));
  // The kill may take a moment; a request sent too early could still be answered.
  ASSERT_TRUE(wait_until([&] { return !process_alive(pid); }));
  Recorder recorder;
  Status outcome = run(generate(recorder));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message.rfind("Completion request failed: ", 0), 0u)
      << outcome.error().message;
  EXPECT_TRUE(recorder.calls().empty());
  EXPECT_FALSE(busy());
}

// The exception must come back as a failed status with its text in the message. The flag is
// cleared on this path too, or no later generation could start.
TEST_F(EngineCompletionTest, ThrowingCallbackStillClearsTheFlag) {
  script({{data(R"({"content":"a"})")}, {data(R"({"stop":true})")}});
  PieceCallback throwing = [](std::string_view, bool, double) { throw std::runtime_error("sink broke"); };
  Status outcome = run(stream_completion(*engine_, "Hi", config::InferenceConfig{}, {}, throwing));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().message.find("sink broke"), std::string::npos);
  EXPECT_FALSE(busy());
}

// Does without the load that the other fixture makes in SetUp, so the engine has no server to ask.
class EngineCompletionWithoutServerTest : public EngineFixture {};

TEST_F(EngineCompletionWithoutServerTest, NoModelLoaded) {
  Recorder recorder;
  Status outcome = run(stream_completion(*engine_, "Hi", config::InferenceConfig{}, {}, recorder.callback()));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "No model loaded");
  EXPECT_TRUE(recorder.calls().empty());
  // The refusal for want of a model must not leave the flag set.
  EXPECT_FALSE(run(engine_->generating.get()));
}

}  // namespace
}  // namespace quillon::engine::testing
