// End to end on the main road: the real program in --serve-only mode with
// the fake inference server installed as its engine, driven over loopback
// sockets: local and catalog loads, the state document, the chat stream with
// its keep-alive and stop, and the unload.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/http_test_client.h"
#include "e2e/served_program.h"

namespace quillon::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::RawHttpClient;
using testing::RawResponse;
using testing::ServedProgram;
using testing::wait_until;

constexpr const char* kTinyModel = "tiny.gguf";
const std::string kHistory = R"({"history":[{"role":"user","content":"Hi"}]})";

// One streamed line of the inference server carrying a piece.
std::string piece_line(const std::string& content) {
  return "data: " + json{{"content", content}, {"stop", false}}.dump() + "\n\n";
}
std::string stop_line(double speed) {
  return "data: " + json{{"content", ""}, {"stop", true}, {"timings", {{"predicted_per_second", speed}}}}.dump() +
         "\n\n";
}

struct Chunk {
  std::string text;
  int delay_ms = 0;
};

// The fake's behaviour file with a scripted completion.
std::string completion_script(const std::vector<Chunk>& chunks, int hold_ms = 0) {
  json list = json::array();
  for (const auto& c : chunks) list.push_back({{"text", c.text}, {"delay_ms", c.delay_ms}});
  return json{{"completion", {{"hold_ms", hold_ms}, {"chunks", list}}}}.dump();
}

std::string envelope_error(const std::string& message) {
  return json{{"error", message}, {"ok", false}}.dump();
}

// The events of an event-stream body: each frame without its closing blank line.
std::vector<std::string> frames_of(const std::string& body) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto end = body.find("\n\n"); end != std::string::npos; end = body.find("\n\n", start)) {
    out.push_back(body.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

std::size_t data_frames(const std::string& body) {
  std::size_t n = 0;
  for (const auto& frame : frames_of(body)) n += frame.rfind("data: ", 0) == 0 ? 1 : 0;
  return n;
}

// An open chat stream read chunk by chunk (each event is written as soon as
// it is taken, so the body arrives as it is produced). Each read waits at
// most half a second; callers give the overall deadline.
class ChatStream {
 public:
  using Done = std::function<bool(const std::string& body, bool ended)>;

  explicit ChatStream(const ServedProgram& program) : client_(program.port(), 500ms) {
    if (!client_.send(program.post_request("/api/chat/stream", kHistory))) return;
    // The head comes at once, before the generation has produced anything.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!head_.has_value() && std::chrono::steady_clock::now() < deadline) head_ = client_.read_head();
  }

  const std::optional<RawResponse>& head() const { return head_; }
  const std::string& body() const { return body_; }

  // Reads until `done` holds; false when `limit` passes first or the body
  // ended without it.
  bool read_until(const Done& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(body_, ended_)) {
      if (!head_.has_value() || ended_ || std::chrono::steady_clock::now() >= deadline) return false;
      auto chunk = client_.read_chunk();
      if (!chunk.has_value()) continue;  // nothing within this wait
      if (chunk->empty()) {
        ended_ = true;
      } else {
        body_ += *chunk;
      }
    }
    return true;
  }
  bool read_frames(std::size_t count) {
    return read_until([count](const std::string& body, bool) { return frames_of(body).size() >= count; });
  }
  bool read_to_end() {
    return read_until([](const std::string&, bool ended) { return ended; });
  }

  void close() { client_.close(); }

 private:
  RawHttpClient client_;
  std::optional<RawResponse> head_;
  std::string body_;
  bool ended_ = false;
};

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testing::make_temp_dir("quillon-mainroad-"); }

  void TearDown() override {
    if (program_) program_->end_inference_servers();
    program_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Starts the program; with the fake installed and models/tiny.gguf present
  // unless `with_fake` is false.
  void start(bool with_fake = true, const std::string& fake_behaviour = "{}",
             std::vector<std::pair<std::string, std::string>> env = {}) {
    program_ = std::make_unique<ServedProgram>(root_, std::move(env));
    std::string why;
    ASSERT_TRUE(program_->start(why)) << why;
    if (with_fake) {
      program_->install_fake(fake_behaviour);
      testing::write_sparse(program_->models_dir() / kTinyModel, 2048);
    }
  }

  ServedProgram& program() { return *program_; }

  void load_tiny() {
    auto r = program().post("/api/models/load-local", json{{"filename", kTinyModel}}.dump());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_EQ(r->body, R"({"ok":true})");
  }

  // The engine's generation flag as the state document shows it.
  bool busy() { return program().state()["engine"]["busy"] == true; }

  // Wakes the streaming generation until the stream holds `count` data
  // frames: a wake only reaches a generation that is waiting for its next
  // piece at that moment, so it is repeated until it lands.
  bool stop_until(ChatStream& stream, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = program().post("/api/chat/stop");
      if (!r.has_value() || r->status != 200 || r->body != R"({"ok":true})") return false;
      if (stream.read_until([count](const std::string& body, bool) { return data_frames(body) >= count; },
                            1s)) {
        return true;
      }
    }
    return false;
  }

  fs::path root_;
  std::unique_ptr<ServedProgram> program_;
};

TEST_F(MainRoad, LoadRefusesBadNamesMissingFilesAndUnknownIds) {
  start();
  fs::create_directories(program().models_dir() / "folder.gguf");
  struct Case {
    const char* what;
    const char* path;
    json body;
    int status;
    const char* error;
  };
  const char* invalid = "Invalid GGUF filename";
  const char* not_found = "Local GGUF file not found";
  const std::vector<Case> cases = {
      {"empty", "/api/models/load-local", {{"filename", ""}}, 400, invalid},
      {"only blanks", "/api/models/load-local", {{"filename", " \t "}}, 400, invalid},
      {"only Unicode blanks", "/api/models/load-local", {{"filename", "\u3000\u00a0"}}, 400, invalid},
      {"sub-folder", "/api/models/load-local", {{"filename", "sub/tiny.gguf"}}, 400, invalid},
      {"backslash", "/api/models/load-local", {{"filename", "sub\\tiny.gguf"}}, 400, invalid},
      {"drive letter", "/api/models/load-local", {{"filename", "C:tiny.gguf"}}, 400, invalid},
      {"parent", "/api/models/load-local", {{"filename", ".."}}, 400, invalid},
      {"two dots inside", "/api/models/load-local", {{"filename", "a..b.gguf"}}, 400, invalid},
      // The system would read the name only up to the NUL: tiny.gguf exists.
      {"NUL inside", "/api/models/load-local", {{"filename", std::string("tiny.gguf\0x", 11)}}, 400,
       invalid},
      {"a folder", "/api/models/load-local", {{"filename", "folder.gguf"}}, 404, not_found},
      {"missing", "/api/models/load-local", {{"filename", "absent.gguf"}}, 404, not_found},
      {"unknown id", "/api/models/load", {{"model_id", "nope"}}, 404, "Unknown model id"},
      {"id in other letter case", "/api/models/load", {{"model_id", "QUILLON-V3-Q3_K_M"}}, 404,
       "Unknown model id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = program().post(c.path, c.body.dump());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->body, envelope_error(c.error));
  }
  // None of them reached the engine.
  EXPECT_TRUE(program().fake_pids().empty());
  EXPECT_TRUE(program().state()["engine"]["last_error"].is_null());
}

// That a load runs to its end when its requester goes away is the engine's
// unit test (spawn_engine_load): this server never abandons a handler, so
// over a socket the two cases look the same.
TEST_F(MainRoad, StateShowsTheLoadWhileItRunsAndASecondLoadIsRefused) {
  start(true, R"({"health":{"mode":"ok","unavailable_ms":1500}})");
  {
    // The client asks and does not wait; the name has blanks around it.
    RawHttpClient leaving(program().port());
    ASSERT_TRUE(leaving.send(program().post_request("/api/models/load-local",
                                                    json{{"filename", "  tiny.gguf\u3000"}}.dump())));
  }
  ordered_json seen;
  ASSERT_TRUE(wait_until([&] {
    seen = program().state();
    return seen["engine"]["loading"] == true;
  }));
  const auto& loading = seen["engine"];
  ASSERT_TRUE(loading["loading_message"].is_string());
  EXPECT_NE(loading["loading_message"].get<std::string>().find("tiny.gguf"), std::string::npos);
  EXPECT_TRUE(loading["loaded_model_id"].is_null());

  auto second = program().post("/api/models/load-local", json{{"filename", kTinyModel}}.dump());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 400);
  EXPECT_EQ(second->body, envelope_error("Another model load is already in progress."));

  ASSERT_TRUE(wait_until([&] {
    seen = program().state();
    return seen["engine"]["loaded_model_id"] == "local:tiny.gguf";
  }, 30s)) << seen.dump();
  const auto& loaded = seen["engine"];
  EXPECT_EQ(loaded["loaded_model_label"], "tiny.gguf");
  EXPECT_EQ(loaded["loading"], false);
  EXPECT_TRUE(loaded["loading_message"].is_null());
  EXPECT_TRUE(loaded["last_error"].is_null());
  EXPECT_EQ(loaded["active_gpu_layers"], 99);
  EXPECT_EQ(loaded["tidewell_active"], false);
  EXPECT_EQ(loaded["busy"], false);
  const auto pids = program().fake_pids();
  ASSERT_EQ(pids.size(), 1u);  // the refused second load started nothing

  auto unload = program().post("/api/models/unload");
  ASSERT_TRUE(unload.has_value());
  EXPECT_EQ(unload->status, 200);
  EXPECT_EQ(unload->body, R"({"ok":true})");
  EXPECT_FALSE(testing::process_alive(pids[0]));
  EXPECT_TRUE(program().state()["engine"]["loaded_model_id"].is_null());
  // Nothing loaded: still 200.
  auto again = program().post("/api/models/unload");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
}

TEST_F(MainRoad, CatalogLoadHandsTheEngineBothFilesAndTheRowsLabel) {
  start();
  const std::string model = "Qwen4-35B-A3B-Quillon-Edge-IQ2_XS.gguf";
  const std::string aux = "Qwen4-35B-A3B-Quillon-Vellum-IQ4_NL.gguf";

  // The handler tests no file itself: the engine's own refusal comes back.
  auto missing = program().post("/api/models/load", json{{"model_id", "qwen4-35b-a3b-edge-iq2_xs"}}.dump());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body,
            envelope_error("Model file missing: " + (program().models_dir() / model).string()));

  testing::write_sparse(program().models_dir() / model, 4096);
  testing::write_sparse(program().models_dir() / aux, 4096);
  auto r = program().post("/api/models/load", json{{"model_id", "qwen4-35b-a3b-edge-iq2_xs"}}.dump());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->status, 200) << r->body;
  auto engine = program().state()["engine"];
  EXPECT_EQ(engine["loaded_model_id"], "qwen4-35b-a3b-edge-iq2_xs");
  EXPECT_EQ(engine["loaded_model_label"],
            "Qwen4-35B-A3B-Quillon (Edge IQ2_XS \u00b7 Split Tidewell \u00b7 3.0B Active)");
  EXPECT_EQ(engine["tidewell_active"], true);

  auto starts = testing::read_file(program().engine_dir() / "fake_starts.jsonl");
  auto args = json::parse(starts.substr(0, starts.find('\n')))["args"];
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[0], "--model");
  EXPECT_EQ(args[1], (program().models_dir() / model).string());
  EXPECT_EQ(args[2], "--ple");
  EXPECT_EQ(args[3], (program().models_dir() / aux).string());
}

TEST_F(MainRoad, ChatStreamFramesEveryEventAndEndsAfterTheLast) {
  start();
  // Without a model: one error event, then the end of the body.
  auto none = program().send(program().post_request("/api/chat/stream", kHistory));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->body, "data: {\"done\":true,\"error\":\"No model loaded\"}\n\n");

  load_tiny();
  // A stop while nothing streams changes nothing for the next chat.
  auto stop = program().post("/api/chat/stop");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->status, 200);
  EXPECT_EQ(stop->body, R"({"ok":true})");

  // Two of the pieces travel in one chunk of the inference server's body.
  program().configure_fake(completion_script(
      {{piece_line("Hel")}, {piece_line("lo") + piece_line("!")}, {stop_line(42.17)}}));
  auto r = program().send(program().post_request("/api/chat/stream", kHistory));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "text/event-stream");
  EXPECT_EQ(r->header("cache-control"), "no-cache");
  EXPECT_EQ(r->header("transfer-encoding"), "chunked");
  EXPECT_FALSE(r->has_header("content-length"));
  EXPECT_EQ(r->body,
            "data: {\"content\":\"Hel\",\"done\":false,\"thought\":\"\",\"tok_s\":null}\n\n"
            "data: {\"content\":\"Hello\",\"done\":false,\"thought\":\"\",\"tok_s\":null}\n\n"
            "data: {\"content\":\"Hello!\",\"done\":false,\"thought\":\"\",\"tok_s\":null}\n\n"
            "data: {\"content\":\"Hello!\",\"done\":true,\"thought\":\"\",\"tok_s\":42.2}\n\n");
  EXPECT_FALSE(busy());
}

TEST_F(MainRoad, AServerErrorInsideTheStreamEndsTheChatWithItsErrorEvent) {
  start();
  load_tiny();
  json script = json::parse(completion_script({{piece_line("Hel")}, {piece_line("lo")}}));
  script["completion"]["error"] = true;
  program().configure_fake(script.dump());
  auto r = program().send(program().post_request("/api/chat/stream", kHistory));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            "data: {\"content\":\"Hel\",\"done\":false,\"thought\":\"\",\"tok_s\":null}\n\n"
            "data: {\"content\":\"Hello\",\"done\":false,\"thought\":\"\",\"tok_s\":null}\n\n"
            "data: {\"done\":true,\"error\":\"llama-server error: The model produced output that "
            "does not match the expected Content-only format\"}\n\n");
  EXPECT_FALSE(busy());
}

TEST_F(MainRoad, TheProgramKilledWithAModelLoadedLeavesNoServer) {
  // A hung server ignores SIGTERM; it must end with the program all the same.
  start(true, R"({"ignore_sigterm":true})");
  load_tiny();
  const auto pids = program().fake_pids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_TRUE(testing::process_alive(pids[0]));
  program().kill_now();
  EXPECT_TRUE(wait_until([&] { return !testing::process_alive(pids[0]); }, 5s))
      << "the inference server outlived the program";
}

TEST_F(MainRoad, ChatStopEndsTheStreamWithDoneAndTheTextSoFar) {
  start();
  load_tiny();
  program().configure_fake(completion_script({{piece_line("Hel")}, {piece_line("never"), 60'000}}));
  ChatStream stream(program());
  ASSERT_TRUE(stream.head().has_value());
  ASSERT_TRUE(stream.read_frames(1)) << stream.body();
  EXPECT_TRUE(busy());
  ASSERT_TRUE(stop_until(stream, 2)) << stream.body();
  ASSERT_TRUE(stream.read_to_end()) << stream.body();

  const auto frames = frames_of(stream.body());
  ASSERT_EQ(frames.size(), 2u) << stream.body();
  EXPECT_EQ(frames[0], "data: {\"content\":\"Hel\",\"done\":false,\"thought\":\"\",\"tok_s\":null}");
  ASSERT_EQ(frames[1].rfind("data: ", 0), 0u);
  auto last = ordered_json::parse(frames[1].substr(6));
  EXPECT_EQ(last["content"], "Hel");
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(last["thought"], "");
  EXPECT_TRUE(last["tok_s"].is_number()) << frames[1];
  EXPECT_TRUE(wait_until([&] { return !busy(); }));
}

TEST_F(MainRoad, KeepAliveCommentsFillASilenceUntilTheStop) {
  // A short interval for this program only; the product's is 15 seconds.
  start(true, "{}", {{"QUILLON_CHAT_KEEPALIVE_MS", "100"}});
  load_tiny();
  // The inference server sends its header and then nothing.
  program().configure_fake(completion_script({{stop_line(1.0)}}, 60'000));
  ChatStream stream(program());
  ASSERT_TRUE(stream.head().has_value());
  EXPECT_EQ(stream.head()->status, 200);
  ASSERT_TRUE(stream.read_frames(2)) << stream.body();
  EXPECT_EQ(stream.body(), ":\n\n:\n\n");

  ASSERT_TRUE(stop_until(stream, 1)) << stream.body();
  ASSERT_TRUE(stream.read_to_end()) << stream.body();
  // Only comments before the last event, which carries nothing and a speed
  // of no pieces at all.
  const auto frames = frames_of(stream.body());
  ASSERT_GE(frames.size(), 3u);
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i], ":") << i;
  EXPECT_EQ(frames.back(), "data: {\"content\":\"\",\"done\":true,\"thought\":\"\",\"tok_s\":0.0}");
}

TEST_F(MainRoad, ASecondChatIsRefusedWhileTheFirstRunsOnWithoutItsPage) {
  start();
  load_tiny();
  program().configure_fake(completion_script({{piece_line("Hel")}, {piece_line("never"), 60'000}}));
  {
    ChatStream first(program());
    ASSERT_TRUE(first.read_frames(1)) << first.body();
    first.close();  // the page goes away mid-answer
  }
  auto second = program().send(program().post_request("/api/chat/stream", kHistory));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "data: {\"done\":true,\"error\":\"Generation already running\"}\n\n");
  EXPECT_TRUE(busy());

  // Only the stop ends the abandoned generation, which then frees the flag.
  ASSERT_TRUE(wait_until([&] {
    (void)program().post("/api/chat/stop");
    return !busy();
  }));
  program().configure_fake(completion_script({{piece_line("ok")}, {stop_line(3.0)}}));
  auto third = program().send(program().post_request("/api/chat/stream", kHistory));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(frames_of(third->body).back(),
            "data: {\"content\":\"ok\",\"done\":true,\"thought\":\"\",\"tok_s\":3.0}");
}

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

TEST_F(MainRoad, StateDocumentKeyOrderNumberFormsAndFreshFolder) {
  start(false);
  auto r = program().send(program().get_request("/api/state"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "application/json");
  const std::string& text = r->body;
  // Compact: the JSON writer's own compact form of the same value.
  EXPECT_EQ(ordered_json::parse(text).dump(), text);
  EXPECT_NE(text.find(R"("temperature":0.6,"top_p":0.9,)"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"("total_ram_gb":(null|\d+\.\d+),)"))) << text.substr(0, 80);

  auto doc = ordered_json::parse(text);
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keys_of(doc), (Keys{"app_version", "total_ram_gb", "recommended_model_id", "config", "engine",
                                "download", "models", "custom_models", "agent", "models_dir", "data_dir",
                                "workers", "local_api"}));
  EXPECT_EQ(keys_of(doc["local_api"]), (Keys{"enabled", "error", "key", "listening", "port"}));
  EXPECT_EQ(doc["app_version"], "3.0.1");
  EXPECT_EQ(keys_of(doc["config"]), (Keys{"context_length", "threads", "gpu_layers", "temperature", "top_p",
                                          "max_tokens", "enable_thinking", "system_prompt"}));
  EXPECT_EQ(keys_of(doc["engine"]),
            (Keys{"installed", "variant", "exe_path", "loaded_model_id", "loaded_model_label", "tidewell_active",
                  "loading", "loading_message", "last_error", "last_log_tail", "active_gpu_layers", "busy",
                  "install_progress"}));
  EXPECT_EQ(keys_of(doc["engine"]["install_progress"]),
            (Keys{"active", "variant", "message", "bytes_done", "bytes_total", "error"}));
  EXPECT_EQ(keys_of(doc["download"]),
            (Keys{"active", "model_id", "stage_label", "bytes_done", "bytes_total", "error"}));
  EXPECT_EQ(keys_of(doc["agent"]), (Keys{"running", "goal", "workspace_dir", "status", "current_step",
                                         "max_steps", "plan", "files", "logs", "summary", "error"}));
  ASSERT_EQ(doc["models"].size(), 6u);
  int recommended = 0;
  for (const auto& row : doc["models"]) {
    SCOPED_TRACE(row["id"].get<std::string>());
    EXPECT_EQ(keys_of(row),
              (Keys{"id", "title", "quant", "filename", "download_url", "size_bytes", "min_ram_gb", "target_note",
                    "ppl", "gsm8k", "jbb_refusal", "agent_pass", "is_flagship", "auxiliary_filename",
                    "auxiliary_url", "auxiliary_size_bytes", "downloaded", "recommended"}));
    EXPECT_EQ(row["downloaded"], false);
    if (row["recommended"] == true) {
      ++recommended;
      EXPECT_EQ(row["id"], doc["recommended_model_id"]);
    }
  }
  EXPECT_EQ(recommended, 1);
  EXPECT_EQ(doc["custom_models"], ordered_json::array());
  EXPECT_EQ(doc["agent"]["files"], ordered_json::array());
  EXPECT_EQ(doc["agent"]["status"], "Idle");
  EXPECT_EQ(doc["models_dir"], program().models_dir().string());
  EXPECT_EQ(doc["data_dir"], program().data_dir().string());
  EXPECT_EQ(doc["agent"]["workspace_dir"], program().workspace_dir().string());
}

TEST_F(MainRoad, StateDocumentMarksFilesByTheThresholdToTheByte) {
  start(false);
  const fs::path models = program().models_dir();
  // Sparse files: the catalog sizes are gigabytes.
  struct File {
    const char* name;
    std::uint64_t size;
    const char* magic;
  };
  const File files[] = {
      // 2,022,202,240 x 0.99, truncated: exactly enough.
      {"Qwen3.5-4B-Quillon-v3-Q3_K_M.gguf", 2'001'980'217ULL, "GGUF"},
      // one byte short of its 2,246,898,560 x 0.99
      {"Qwen3.5-4B-Quillon-v3-IQ4_XS.gguf", 2'224'429'574ULL - 1, "GGUF"},
      // full size without the mark
      {"Qwen3.5-4B-Quillon-v3-Q4_K_M.gguf", 2'404'062'080ULL, "GGUX"},
      // complete main files; the balanced row's main file is missing
      {"Qwen4-35B-A3B-Quillon-Edge-IQ2_XS.gguf", 7'030'848'640ULL, "GGUF"},
      {"Qwen4-35B-A3B-Quillon-Pro-Q4_K_M.gguf", 12'100'713'600ULL, "GGUF"},
      // the shared auxiliary file one byte short of 11,405,058,350
      {"Qwen4-35B-A3B-Quillon-Vellum-IQ4_NL.gguf", 11'405'058'350ULL - 1, "GGUF"},
      // custom files
      {"b.gguf", 1024, "GGUF"},
      {"My-Model.GGUF", 1024, "GGUF"},
      {"B.gguf", 4096, "GGUF"},
      {"A.gguf", 1024, "GGUF"},
      {"cut.gguf", 1023, "GGUF"},
      {"x.gguf.part", 4096, "GGUF"},
      {"nomark.gguf", 4096, "GGUX"},
      {"QWEN3.5-4B-QUILLON-V3-Q4_K_M.GGUF", 4096, "GGUF"},
      {"qwen4-35b-a3b-quillon-vellum-iq4_nl.gguf", 4096, "GGUF"},
  };
  for (const auto& f : files) testing::write_sparse(models / f.name, f.size, f.magic);
  fs::create_directories(models / "x.gguf");
  fs::create_directories(models / "inner");
  testing::write_sparse(models / "inner" / "deep.gguf", 4096);
  testing::write_file(program().workspace_dir() / "notes" / "todo.txt", "by hand");

  auto marks = [&] {
    std::map<std::string, bool> out;
    const auto doc = program().state();
    for (const auto& row : doc["models"]) {
      out[row["id"].get<std::string>()] = row["downloaded"].get<bool>();
    }
    return out;
  };
  using Marks = std::map<std::string, bool>;
  EXPECT_EQ(marks(), (Marks{{"qwen4-35b-a3b-edge-iq2_xs", false},
                            {"qwen4-35b-a3b-balanced-q3_k_m", false},
                            {"qwen4-35b-a3b-pro-q4_k_m", false},
                            {"quillon-v3-q3_k_m", true},
                            {"quillon-v3-iq4_xs", false},
                            {"quillon-v3-q4_k_m", false}}));

  // One more byte completes the auxiliary file for both complete main files.
  fs::resize_file(models / "Qwen4-35B-A3B-Quillon-Vellum-IQ4_NL.gguf", 11'405'058'350ULL);
  auto doc = program().state();
  EXPECT_EQ(marks(), (Marks{{"qwen4-35b-a3b-edge-iq2_xs", true},
                            {"qwen4-35b-a3b-balanced-q3_k_m", false},
                            {"qwen4-35b-a3b-pro-q4_k_m", true},
                            {"quillon-v3-q3_k_m", true},
                            {"quillon-v3-iq4_xs", false},
                            {"quillon-v3-q4_k_m", false}}));
  EXPECT_EQ(doc["custom_models"], ordered_json::parse(R"([{"filename":"A.gguf","size_bytes":1024},
      {"filename":"B.gguf","size_bytes":4096},{"filename":"My-Model.GGUF","size_bytes":1024},
      {"filename":"b.gguf","size_bytes":1024}])"));
  EXPECT_EQ(doc["agent"]["files"], ordered_json::parse(R"(["notes/todo.txt"])"));
}

}  // namespace
}  // namespace quillon::e2e
