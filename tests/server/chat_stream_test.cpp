// The chat's events, its event-stream reply (framing, keep-alive, end, a
// page that goes away) and the two chat routes, without sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/json.h"
#include "server/chat_generation.h"
#include "server/handlers.h"
#include "server/handlers_chat.h"
#include "server/router.h"
#include "server/server_test_support.h"
#include "platform/system.h"

namespace quillon::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::run_sync;

// A connection in memory: records every write with its time; `fail_at`
// makes that write (counted from 0) and every later one fail, as a page
// that went away.
class RecordingWriter final : public StreamWriter {
 public:
  // One entry per call, so tests can check how the bytes were divided into writes and not just
  // their sum.
  struct Write {
    Clock::time_point at;
    std::string bytes;
  };
  explicit RecordingWriter(std::optional<std::size_t> fail_at = std::nullopt) : fail_at_(fail_at) {}

  asio::awaitable<bool> write_chunk(std::string_view bytes) override {
    // Attempts are counted from 0 before the comparison. With fail_at 1 the first call compares 0
    // and goes through, the second compares 1 and fails, and so does every later one. Without
    // fail_at nothing is counted and no write fails.
    if (fail_at_.has_value() && attempts_++ >= *fail_at_) co_return false;
    // Copies the bytes, because the view need not stay valid once the call has returned.
    writes_.push_back({Clock::now(), std::string(bytes)});
    co_return true;
  }
  asio::awaitable<bool> finish() override {
    finished_ = true;
    co_return true;
  }

  std::string body() const {
    std::string out;
    for (const auto& w : writes_) out += w.bytes;
    return out;
  }
  // Compares whole writes, so a keep-alive comment sent in one write together with an event would
  // not be counted.
  std::size_t count(std::string_view bytes) const {
    std::size_t n = 0;
    for (const auto& w : writes_) n += w.bytes == bytes ? 1 : 0;
    return n;
  }
  const std::vector<Write>& writes() const { return writes_; }

 private:
  std::optional<std::size_t> fail_at_;
  std::size_t attempts_ = 0;
  std::vector<Write> writes_;
  bool finished_ = false;
};

// Puts the texts in without escaping, so callers pass them already escaped. The speed is text too,
// which allows null as well as a fixed form such as 12.0: "Hi", false, "" and "null" give
// {"content":"Hi","done":false,"thought":"","tok_s":null}.
std::string progress(const std::string& content, bool done, const std::string& thought, const char* tok_s) {
  return R"({"content":")" + content + R"(","done":)" + (done ? "true" : "false") + R"(,"thought":")" + thought +
         R"(","tok_s":)" + tok_s + "}";
}

// Every item waiting in the channel, in order.
std::vector<std::string> drain(ChatChannel& channel) {
  return run_sync([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      // A wait of zero turns the receive into a poll, so an empty channel ends the loop instead of
      // blocking it.
      auto next = co_await channel.receive_for(0ms);
      if (!std::holds_alternative<std::string>(next)) co_return out;
      out.push_back(std::get<std::string>(std::move(next)));
    }
  }());
}

// Waits (on the io_context) until `done` holds; false after 10 s.
asio::awaitable<bool> eventually(std::function<bool()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + 10s;
  // The condition is tested before the first wait, so one that already holds returns at once.
  while (!done()) {
    if (Clock::now() >= deadline) co_return false;
    // The short sleep suspends this coroutine and lets others on the same io_context run. A plain
    // loop would keep the thread and the condition could never change.
    timer.expires_after(1ms);
    co_await timer.async_wait(nothrow);
  }
  co_return true;
}

TEST(SseFrame, EveryLineOfTheDataBecomesADataLine) {
  struct Case {
    const char* data;
    const char* frame;
  };
  // N line feeds give N + 1 data lines, so a trailing feed yields an empty one, and empty data
  // still yields one. The blank line at the end closes the event, which is why a raw line feed
  // must never get into a frame unsplit.
  const Case cases[] = {
      {R"({"done":true})", "data: {\"done\":true}\n\n"},
      {"", "data: \n\n"},
      {"a\nb", "data: a\ndata: b\n\n"},
      {"a\n", "data: a\ndata: \n\n"},
      {"\n\n", "data: \ndata: \ndata: \n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(sse_frame(c.data), c.frame);
  }
}

TEST(ChatEvents, SpeedRoundsHalfAwayFromZeroToOneDecimal) {
  struct Case {
    double speed;
    std::optional<double> shown;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 42.25 becomes 422.5 and then 423, shown as 42.3; -0.25 becomes -2.5 and then -3, shown as
  // -0.3. Rounding halves to even would give 42.2 and -0.2. Values that are not finite have no
  // number to show and give nullopt.
  const Case cases[] = {
      {42.17, 42.2},  {42.25, 42.3},     {0.05, 0.1},  {-0.25, -0.3},
      {12.0, 12.0},   {0.0, 0.0},        {0.04, 0.0},  {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {inf, std::nullopt}, {1e308, std::nullopt},  // times ten is no longer finite
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    EXPECT_EQ(round_tok_s(c.speed), c.shown);
  }
}

TEST(ChatEvents, BothFormsAreCompactWithAlphabeticalKeys) {
  EXPECT_EQ(chat_progress_event("Hi", false, "", std::nullopt), progress("Hi", false, "", "null"));
  // A whole speed keeps its decimal, 12.0 and not 12.
  EXPECT_EQ(chat_progress_event("Hi", true, "t", 12.0), progress("Hi", true, "t", "12.0"));
  // JSON has no form for NaN, so it is written as null, just like a missing speed.
  EXPECT_EQ(chat_progress_event("", true, "", std::numeric_limits<double>::quiet_NaN()),
            progress("", true, "", "null"));
  // Line feeds inside texts are escaped: an event is always one data line.
  EXPECT_EQ(chat_progress_event("a\nb\r\"/\xc3\xa9", false, "", std::nullopt),
            progress("a\\nb\\r\\\"/\xc3\xa9", false, "", "null"));
  // The error form also carries done, so a reader that waits for done stops on either form.
  EXPECT_EQ(chat_error_event("No model loaded"), R"({"done":true,"error":"No model loaded"})");
}

// The hand-written events must be the very bytes the JSON writer makes.
TEST(ChatEvents, HandWrittenEventsMatchTheJsonWriter) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
  // The text with a NUL passes its length, 3 + 1 + 6 = 10, because a plain literal would end at
  // the NUL. The long texts put special bytes on block edges: after 15 letters a two-byte
  // character fills bytes 15 and 16, and after 30 letters a four-byte one fills bytes 30 to 33.
  // For malformed UTF-8 the test demands agreement with the JSON writer, whatever that writer
  // produces.
  const std::vector<std::string> texts = {
      "",
      "plain words 0123456789",
      "\"quoted\" and back\\slash\\",
      every_control,
      std::string("nul\0inside", 10),
      "\x7f delete is not escaped, nor / or <script>",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbb\xbf",          // 2, 3, 4 bytes, BOM
      "\xed\x9f\xbf \xee\x80\x80 \xf4\x8f\xbf\xbf",                      // edges of the valid range
      "lone \x80 continuation, \xc0\xaf overlong, \xc3 cut short",
      "surrogate \xed\xa0\x80, beyond \xf4\x90\x80\x80, \xf5 and \xff",
      "\xe2\x82 ends in the middle of a character \xf0\x9f\x98",
      "\xf0\x80\x80\x80\xe0\x80\x80 overlong four and three",
      // Long texts, with the bytes that need a look across and after the
      // first sixteen and thirty-two bytes.
      std::string(15, 'a') + "\xc3\xa9" + std::string(20, 'b') + "\"",
      std::string(16, 'd') + "\n" + std::string(16, 'e') + "\\" + std::string(40, 'f'),
      std::string(30, 'g') + "\xf0\x9f\x98\x80" + std::string(30, 'h') + "\x1f",
      std::string(33, 'c') + "\xff" + "tail after a bad byte far in",
  };
  for (const auto& content : texts) {
    // Prints the text with its unprintable bytes escaped, since many of these would garble the
    // test log.
    SCOPED_TRACE(::testing::PrintToString(content));
    for (const bool done : {false, true}) {
      const std::optional<double> tok_s = done ? std::optional<double>(42.2) : std::nullopt;
      core::Json expected = core::Json::object();
      expected["content"] = content;
      expected["done"] = done;
      // The prefix makes the thought differ from the content, so an event with the two swapped
      // fails.
      expected["thought"] = "t:" + content;
      expected["tok_s"] = tok_s.has_value() ? core::Json(*tok_s) : core::Json(nullptr);
      EXPECT_EQ(chat_progress_event(content, done, "t:" + content, tok_s), core::dump_compact(expected));
    }
    core::Json error = core::Json::object();
    error["done"] = true;
    error["error"] = content;
    EXPECT_EQ(chat_error_event(content), core::dump_compact(error));
    // Starts with a character already in the string, to show that the function appends and does
    // not overwrite.
    std::string appended = "x";
    core::append_json_string(appended, content);
    EXPECT_EQ(appended, "x" + core::dump_compact(core::Json(content)));
  }
}

TEST(ChatEventSink, SendsTheWholeSplitTextAtEveryPiece) {
  struct Step {
    const char* piece;
    bool done;
    double speed;
    // The complete event expected after this piece, not just what the piece adds.
    std::string event;
  };
  struct Case {
    const char* what;
    bool thinking;
    std::vector<Step> steps;
  };
  // In the second case the text counts as thought from the start, without an opening tag. While
  // the closing tag is incomplete its beginning shows up in the thought, "plan more</th"; once
  // "ink>" arrives the tag vanishes and "Hi" becomes content. So a later event may shorten an
  // earlier text, and the page has to replace what it shows instead of appending. Unfinished
  // pieces carry null although a speed of 0.0 would itself round to 0.0.
  const std::vector<Case> cases = {
      {"thinking off",
       false,
       {{"Hel", false, 0.0, progress("Hel", false, "", "null")},
        {"lo", false, 0.0, progress("Hello", false, "", "null")},
        {"!", false, 0.0, progress("Hello!", false, "", "null")},
        {"", true, 42.17, progress("Hello!", true, "", "42.2")}}},
      {"thinking on, the block closes in a later piece",
       true,
       {{"plan", false, 0.0, progress("", false, "plan", "null")},
        {" more</th", false, 0.0, progress("", false, "plan more</th", "null")},
        {"ink>Hi", false, 0.0, progress("Hi", false, "plan more", "null")},
        {"", true, 7.0, progress("Hi", true, "plan more", "7.0")}}},
      {"thinking off drops a think block",
       false,
       {{"<think>x</think>", false, 0.0, progress("", false, "", "null")},
        {" ok<|im_end|>", false, 0.0, progress("ok", false, "", "null")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto channel = std::make_shared<ChatChannel>(io.get_executor());
    ChatEventSink sink(c.thinking, channel);
    std::vector<std::string> expected;
    for (const auto& step : c.steps) {
      sink(step.piece, step.done, step.speed);
      expected.push_back(step.event);
    }
    // The channel is read after the last piece, so it has to hold the events until then. Comparing
    // the lists also catches an extra or a merged event.
    EXPECT_EQ(drain(*channel), expected);
  }
}

TEST(ChatEventSink, AGoneReceiverIsIgnored) {
  asio::io_context io;
  auto channel = std::make_shared<ChatChannel>(io.get_executor());
  // Closed before the first piece, so both sends below find no receiver.
  channel->close_receiver();
  ChatEventSink sink(false, channel);
  sink("a", false, 0.0);
  sink("b", false, 0.0);
  EXPECT_EQ(sink.reply(), "ab");  // the generation goes on regardless
}

class EventStreamReply : public ::testing::Test {
 protected:
  // Runs the reply's producer over `writer` alongside `sender` on one
  // io_context until both have ended.
  void run(Response& reply, RecordingWriter& writer, std::function<asio::awaitable<void>()> sender = {}) {
    // The completion handler keeps an exception thrown by the stream, which is thrown again below
    // in the test's own call. The coroutine works on references to the reply and the writer, so
    // both must outlive this run.
    asio::co_spawn(io_, reply.stream(writer), [this](std::exception_ptr e) { failure_ = e; });
    // A coroutine made from a lambda reaches its captures through the lambda object. The parameter
    // holds that object by value until run returns, so the captures stay valid while the coroutine
    // is suspended.
    if (sender) asio::co_spawn(io_, sender(), asio::detached);
    // Returns as soon as no work is left, so the 30 seconds are spent only when something hangs.
    io_.run_for(30s);
    // The context counts as stopped when it ran out of work, but not when the time ran out, which
    // tells a finished stream from a stuck one.
    ASSERT_TRUE(io_.stopped()) << "the stream did not end";
    if (failure_) std::rethrow_exception(failure_);
  }

  // The channels and replies are locals of the tests and use this context, so they are destroyed
  // before it.
  asio::io_context io_;
  std::exception_ptr failure_;
};

TEST_F(EventStreamReply, HeadersThenEveryEventInOrderThenTheEnd) {
  auto channel = std::make_shared<ChatChannel>(io_.get_executor());
  Response reply = event_stream_reply(channel, 15s);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "text/event-stream");
  ASSERT_EQ(reply.headers.size(), 1u);
  EXPECT_EQ(reply.headers[0].name, "cache-control");
  EXPECT_EQ(reply.headers[0].value, "no-cache");
  ASSERT_TRUE(reply.streamed());

  // Two events before the body starts, in quick succession, and one more
  // plus the end while it runs: all arrive, in order, each in its own write.
  channel->send("one");
  channel->send("two");
  RecordingWriter writer;
  run(reply, writer, [&]() -> asio::awaitable<void> {
    // Waits until both early events are written, which makes sure that the next ones are sent
    // while the body is running.
    co_await eventually([&] { return writer.writes().size() == 2; });
    channel->send("three");
    channel->send("four");
    // Called right behind two sends, so the end must not overtake events still waiting in the
    // channel.
    channel->finish();
  });
  EXPECT_EQ(writer.body(), "data: one\n\ndata: two\n\ndata: three\n\ndata: four\n\n");
  // Events that were ready together must not be joined into one write.
  EXPECT_EQ(writer.writes().size(), 4u);
}

TEST_F(EventStreamReply, CommentsFillEverySilenceOfTheInterval) {
  constexpr auto kInterval = 30ms;
  auto channel = std::make_shared<ChatChannel>(io_.get_executor());
  // Read before the reply is built and its timer starts, so the first gap measured cannot come out
  // shorter than the interval.
  const auto built = Clock::now();
  Response reply = event_stream_reply(channel, kInterval);
  RecordingWriter writer;
  run(reply, writer, [&]() -> asio::awaitable<void> {
    // Each step waits for a number of comments instead of sleeping, which fixes the expected
    // order: two comments, the event, one more comment, the end.
    co_await eventually([&] { return writer.count(kKeepAliveComment) == 2; });
    channel->send("x");
    co_await eventually([&] { return writer.count(kKeepAliveComment) == 3; });
    channel->finish();
  });
  EXPECT_EQ(writer.body(), ":\n\n:\n\ndata: x\n\n:\n\n");
  // The timer starts when the reply is built and again after every write:
  // no write follows the one before it (or the build) sooner than the interval,
  // except an event, which goes out at once.
  auto previous = built;
  for (const auto& w : writer.writes()) {
    // Events are left out of the comparison but still move the previous time forward, because a
    // write of either sort restarts the timer.
    if (w.bytes == kKeepAliveComment) {
      EXPECT_GE(w.at - previous, kInterval);
    }
    previous = w.at;
  }
}

TEST_F(EventStreamReply, APageThatWentAwayClosesTheReceivingEnd) {
  auto channel = std::make_shared<ChatChannel>(io_.get_executor());
  Response reply = event_stream_reply(channel, 15s);
  channel->send("one");
  channel->send("two");
  RecordingWriter writer(1);  // the second write finds the connection gone
  // No sender runs here and finish is never called, so the failed write alone has to end the
  // stream.
  run(reply, writer);          // ends without the sender's finish
  EXPECT_EQ(writer.body(), "data: one\n\n");
  // A failed send is how the generating side learns that nobody is listening.
  EXPECT_FALSE(channel->send("three"));
}

TEST_F(EventStreamReply, AReplyDroppedUnwrittenClosesTheReceivingEnd) {
  auto channel = std::make_shared<ChatChannel>(io_.get_executor());
  { Response reply = event_stream_reply(channel, 15s); }
  // The reply went out of scope without its stream being started, so closing must not depend on
  // the producer ever having run.
  EXPECT_FALSE(channel->send("nobody"));
}

TEST(ChatKeepAlive, AnOptionOfTheStateThatTheEnvironmentMaySetAtStart) {
  EXPECT_EQ(state::AppOptions{}.chat_keep_alive, 15'000ms);
  EXPECT_EQ(testing::test_state()->chat_keep_alive, 15'000ms);
  struct Case {
    const char* value;
    std::optional<std::chrono::milliseconds> interval;
  };
  // Just a whole number above zero is accepted. Zero, a negative number, trailing letters, a
  // leading space and an empty value are each rejected as a whole, so "12x" does not count as 12.
  const Case cases[] = {{"250", 250ms}, {"0", std::nullopt}, {"-5", std::nullopt},
                        {"12x", std::nullopt}, {"", std::nullopt}, {" 5", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(state::parse_keep_alive_ms(c.value), c.interval);
    // Set again in every pass, because the options are read from the environment at each call.
    quillon::platform::set_env("QUILLON_CHAT_KEEPALIVE_MS", c.value);
    // A rejected value falls back to the default of 15 seconds; it neither fails nor switches the
    // comments off.
    EXPECT_EQ(state::app_options_from_environment().chat_keep_alive, c.interval.value_or(15'000ms));
  }
  // The environment belongs to the whole process, so the last value must not stay behind for tests
  // that run later.
  quillon::platform::set_env("QUILLON_CHAT_KEEPALIVE_MS", std::nullopt);
}

TEST(ChatRoutes, WithoutAModelTheStreamCarriesOneErrorEventAndEnds) {
  auto state = testing::test_state();
  Router router = build_router(state);
  // Lives outside the coroutine, so what was written can still be examined after run_sync has
  // returned.
  RecordingWriter writer;
  Response reply = run_sync([&]() -> asio::awaitable<Response> {
    Request request = make_request("POST", "/api/chat/stream", {testing::token_header(), testing::json_type()},
                                   R"({"history":[{"role":"user","content":"Hi"}]})");
    Response r = co_await router.dispatch(request);
    // The generation task runs on the same runtime while the body is written.
    if (r.streamed()) co_await r.stream(writer);
    // The body's producer holds a channel of this runtime: it goes with it.
    r.stream = nullptr;
    co_return r;
  }());
  // A missing model does not change the status. The failure travels as an event inside a
  // successful stream.
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "text/event-stream");
  EXPECT_EQ(writer.body(), "data: {\"done\":true,\"error\":\"No model loaded\"}\n\n");
}

TEST(ChatRoutes, StopWakesTheWaitingGenerationAndAlwaysAnswersOk) {
  auto state = testing::test_state();
  asio::io_context io;
  bool woken = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Suspends here until the stop arrives; the flag is set only after that.
    co_await state->engine->generation_stop->wait();
    woken = true;
  }, asio::detached);
  // Runs the context one handler at a time until the coroutine is registered as waiting. Stopping
  // earlier would test a stop with nobody to wake. If nothing runs for 10 seconds the loop gives
  // up and the assertion below fails.
  while (state->engine->generation_stop->waiter_count() == 0 && io.run_one_for(10s) > 0) {
  }
  ASSERT_EQ(state->engine->generation_stop->waiter_count(), 1u);

  // Stays empty if the handler never completes, which the assertion below tells apart from a wrong
  // reply.
  std::optional<Response> reply;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { reply = co_await chat_stop(state); }, asio::detached);
  // Runs the stop handler and the woken coroutine on the same context. It returns early once both
  // are done, so the 10 seconds merely bound a failure.
  io.run_for(10s);
  EXPECT_TRUE(woken);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, R"({"ok":true})");
  // With nothing waiting the reply is the same.
  EXPECT_EQ(run_sync(chat_stop(state)).body, R"({"ok":true})");
}

}  // namespace
}  // namespace quillon::server
