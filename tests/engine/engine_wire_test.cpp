// The readiness rule, the completion request body and the event-line reader.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "engine/engine_wire.h"
#include "platform/system.h"

namespace quillon::engine {
namespace {

TEST(ServerArguments, PathsAreAbsoluteBecauseTheServerRunsInTheEngineFolder) {
  // A relative data folder (LOCALAPPDATA set but empty) gives relative model
  // paths; the server starts in data_dir/engine, so they must not stay relative.
  namespace fs = std::filesystem;
  const fs::path cwd = fs::current_path();
  // Absolute on this system: a root of the current drive where drives exist.
  const fs::path root = cwd.root_path();
  // A relative path made absolute takes the system's separators.
  const auto text = [](fs::path path) { return platform::path_to_text(path.make_preferred()); };
  config::InferenceConfig settings;
  // Zero context length and -1 GPU layers are not dropped or replaced: they must reach the command
  // line as "0" and "-1".
  settings.context_length = 0;
  settings.threads = 6;
  settings.gpu_layers = -1;
  struct Case {
    const char* name;
    fs::path model;
    std::optional<fs::path> auxiliary;
    std::vector<std::string> head;  // the arguments before "--host"
  };
  // An auxiliary model adds both "--ple" with its path and "--lazy-mode on"; without one, neither
  // appears. The absolute cases are expected without make_preferred, because a path that is
  // already absolute keeps its separators as given. The space in "Quillon Desktop" needs no
  // quotes, since each list entry is one argument.
  std::vector<Case> cases = {
      {"relative", "QuillonDesktop/models/m.gguf", std::nullopt,
       {"--model", text(cwd / "QuillonDesktop/models/m.gguf")}},
      {"relative with auxiliary", "QuillonDesktop/models/m.gguf",
       fs::path("QuillonDesktop/models/vellum.gguf"),
       {"--model", text(cwd / "QuillonDesktop/models/m.gguf"), "--ple",
        text(cwd / "QuillonDesktop/models/vellum.gguf"), "--lazy-mode", "on"}},
      {"absolute stays as given", root / "data/Quillon Desktop/models/m.gguf",
       root / "data/vellum.gguf",
       {"--model", platform::path_to_text(root / "data/Quillon Desktop/models/m.gguf"), "--ple",
        platform::path_to_text(root / "data/vellum.gguf"), "--lazy-mode", "on"}},
  };
  // Only where a path can hold bytes that are not text (not on Windows,
  // whose paths are UTF-16).
  const fs::path not_text = root / "data" / "m\xFF.gguf";
  if (!platform::path_text_if_valid(not_text).has_value()) {
    // The stray FF byte can't be carried as text, so the expected argument shows U+FFFD in its
    // place.
    cases.push_back({"not UTF-8", not_text, std::nullopt, {"--model", text(root / "data" / "m\xEF\xBF\xBD.gguf")}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = c.head;
    // This part is the same for every case and follows the model arguments. Whole vectors are
    // compared, so a changed order fails the test even if the server would accept it.
    want.insert(want.end(), {"--host", "127.0.0.1", "--port", "8123", "-c", "0", "-t", "6", "-ngl",
                             "-1", "-fa", "on", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0"});
    EXPECT_EQ(server_arguments(c.model, c.auxiliary, 8123, settings), want);
  }
}

TEST(HealthReply, ReadinessRule) {
  struct Case {
    unsigned status;
    std::string body;
    bool ready;
  };
  // A reply is ready when its status is 200 to 299 and its body does not object. Only a JSON
  // object whose "status" is a string other than exactly "ok" objects: "loading", "OK" and "ok "
  // do, while an empty body, broken JSON, an array, the number 5 or null do not. A body that says
  // "ok" can't rescue a 503, and 199 and 300 test the edges of the range.
  const std::vector<Case> cases = {
      {200, R"({"status":"ok"})", true},
      {200, "", true},
      {204, "", true},
      {299, R"({"status":"ok"})", true},
      {200, "not json", true},
      {200, R"(["status","loading"])", true},
      {200, R"({"other":1})", true},
      {200, R"({"status":5})", true},
      {200, R"({"status":null})", true},
      {200, R"({"status":"loading"})", false},
      {200, R"({"status":"OK"})", false},
      {200, R"({"status":"ok "})", false},
      {503, R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})", false},
      {503, R"({"status":"ok"})", false},
      {199, "", false},
      {300, R"({"status":"ok"})", false},
      {404, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(health_reply_ready(c.status, c.body), c.ready);
  }
}

TEST(CompletionRequest, BodyIsCompactAlphabeticalAndWidensFloats) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::string prompt;
    std::uint32_t max_tokens;
    float temperature;
    float top_p;
    std::vector<std::string> stop;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"defaults", "Hi", 768, 0.6f, 0.9f, {"<|im_end|>", "<|endoftext|>"},
       R"({"cache_prompt":true,"n_predict":768,"prompt":"Hi","stop":["<|im_end|>","<|endoftext|>"],)"
       R"("stream":true,"temperature":0.6000000238418579,"top_p":0.8999999761581421})"},
      {"zero values", "", 0, 0.0f, 1.0f, {},
       R"({"cache_prompt":true,"n_predict":0,"prompt":"","stop":[],"stream":true,"temperature":0.0,"top_p":1.0})"},
      {"non-finite become null", "x", 4294967295u, nan, -inf, {"</s>"},
       R"({"cache_prompt":true,"n_predict":4294967295,"prompt":"x","stop":["</s>"],"stream":true,)"
       R"("temperature":null,"top_p":null})"},
      {"only required escapes", "say \"hi\"\n\\ / \xC3\xA9 \x01", 1, 2.0f, 0.5f, {"\n"},
       "{\"cache_prompt\":true,\"n_predict\":1,\"prompt\":\"say \\\"hi\\\"\\n\\\\ / \xC3\xA9 \\u0001\","
       "\"stop\":[\"\\n\"],\"stream\":true,\"temperature\":2.0,\"top_p\":0.5}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::InferenceConfig settings;
    settings.max_tokens = c.max_tokens;
    settings.temperature = c.temperature;
    settings.top_p = c.top_p;
    EXPECT_EQ(completion_request_body(c.prompt, settings, c.stop), c.expected);
  }
}

TEST(EventLine, SkipRulesAndFields) {
  struct Case {
    std::string line;
    bool kept;
    std::optional<std::string> content;
    bool stop;
    std::optional<double> speed;
  };
  // After outer white space is trimmed, a line is kept if it starts with "data:" in lower case and
  // its JSON object has a non-empty string content or a stop that is true. Members of the wrong
  // type count as absent, so content 5 with stop "true" drops the line. Spaces inside the content
  // survive, as in " x ". Timings never decide whether a line is kept: the number 42 reads as
  // 42.0, while "fast" or an array just leaves the speed unset.
  const std::vector<Case> cases = {
      {"data: {\"content\":\"Hel\",\"stop\":false}\n", true, "Hel", false, std::nullopt},
      {"data:{\"content\":\"lo\"}\r\n", true, "lo", false, std::nullopt},
      {"  data: {\"content\":\" x \"}  \n", true, " x ", false, std::nullopt},
      {"data: {\"content\":\"\",\"stop\":true}\n", true, std::nullopt, true, std::nullopt},
      {"data: {\"stop\":true,\"timings\":{\"predicted_per_second\":42.17}}\n", true, std::nullopt,
       true, 42.17},
      {"data: {\"stop\":true,\"timings\":{\"predicted_per_second\":42}}\n", true, std::nullopt, true,
       42.0},
      {"data: {\"stop\":true,\"timings\":{\"predicted_per_second\":\"fast\"}}\n", true, std::nullopt,
       true, std::nullopt},
      {"data: {\"stop\":true,\"timings\":[1]}\n", true, std::nullopt, true, std::nullopt},
      {"data: {\"content\":\"end\",\"stop\":true}\n", true, "end", true, std::nullopt},
      {"data: {\"content\":\"\xFF\"}\n", true, "\xEF\xBF\xBD", false, std::nullopt},
      {"data: [DONE]\n", false, std::nullopt, false, std::nullopt},
      {"data:[DONE]\n", false, std::nullopt, false, std::nullopt},
      {"data:\n", false, std::nullopt, false, std::nullopt},
      {"data:   \n", false, std::nullopt, false, std::nullopt},
      {"\n", false, std::nullopt, false, std::nullopt},
      {": keep-alive\n", false, std::nullopt, false, std::nullopt},
      {"event: message\n", false, std::nullopt, false, std::nullopt},
      {"data: not json\n", false, std::nullopt, false, std::nullopt},
      {"data: {\"content\":\"\"}\n", false, std::nullopt, false, std::nullopt},
      {"data: {\"content\":5,\"stop\":\"true\"}\n", false, std::nullopt, false, std::nullopt},
      {"data: \"just text\"\n", false, std::nullopt, false, std::nullopt},
      {"Data: {\"content\":\"x\"}\n", false, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto event = parse_event_line(c.line);
    // ASSERT rather than EXPECT, because the checks below read through the optional. Dropped lines
    // have no fields to compare and go on to the next case.
    ASSERT_EQ(event.has_value(), c.kept);
    if (!event.has_value()) continue;
    EXPECT_EQ(event->content, c.content);
    EXPECT_EQ(event->stop, c.stop);
    EXPECT_EQ(event->speed, c.speed);
  }
}

TEST(EventLine, AnErrorMemberWithoutContentOrStopIsTheServersFailure) {
  struct Case {
    std::string json;
    std::optional<std::string> error;
    std::optional<std::string> content;
    bool stop;
  };
  // A string "message" inside the error becomes the text after the prefix. Otherwise the whole
  // error value is printed as compact JSON, which is why "out of memory" keeps its quotes and
  // message 7 shows its braces. An error of null still counts, since the member is present, and
  // empty content beside it does not count as a piece; without the error member that line would be
  // dropped.
  const std::vector<Case> cases = {
      {R"({"error":{"code":500,"message":"The model produced output that does not match the expected Content-only format","type":"server_error"}})",
       "llama-server error: The model produced output that does not match the expected Content-only format",
       std::nullopt, false},
      {R"({"error":{"code":500,"type":"server_error"}})",
       R"(llama-server error: {"code":500,"type":"server_error"})", std::nullopt, false},
      {R"({"error":{"message":7}})", R"(llama-server error: {"message":7})", std::nullopt, false},
      {R"({"error":"out of memory"})", R"(llama-server error: "out of memory")", std::nullopt, false},
      {R"({"error":null,"content":""})", "llama-server error: null", std::nullopt, false},
      // A usable piece or stop wins: the line is read as it always was.
      {R"({"error":{"message":"x"},"content":"Hi"})", std::nullopt, "Hi", false},
      {R"({"error":{"message":"x"},"stop":true})", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto event = parse_event_line("data: " + c.json + "\n");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->error, c.error);
    EXPECT_EQ(event->content, c.content);
    EXPECT_EQ(event->stop, c.stop);
  }
}

}  // namespace
}  // namespace quillon::engine
