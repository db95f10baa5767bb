// The settings save over real sockets: what is stored, what the file holds,
// what a restart reads back.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/served_program.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::ServedProgram;

// Gives a complete body with the eight keys a save needs, and lets a test vary just the prompt.
// The json alias keeps insertion order and its equality compares that order too, so the keys stand
// here in the order in which the state document lists them. 0.25 and 0.5 are exact in binary, so
// comparing them does not depend on the float width.
json settings(std::string prompt = "Be brief.") {
  return json{{"context_length", 8192}, {"threads", 6},        {"gpu_layers", 20},
              {"temperature", 0.25},    {"top_p", 0.5},        {"max_tokens", 300},
              {"enable_thinking", true}, {"system_prompt", std::move(prompt)}};
}

// SetUp makes just the folder, so a test calls start() itself. A second start() is a restart on
// the same files.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testing::make_temp_dir("quillon-settings-"); }
  void TearDown() override {
    // The program is killed and reaped before its folder is removed under it.
    program_.reset();
    std::error_code ignored;
    // One test leaves the file read-only. The overload with an error code also covers a test that
    // ends without a config file.
    fs::permissions(config_path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }

  // (Re)starts the program on the same data folder.
  void start() {
    // Without this reset, make_unique would start the new program while the old one still ran, and
    // both would use one data folder.
    program_.reset();
    program_ = std::make_unique<ServedProgram>(root_);
    std::string why;
    ASSERT_TRUE(program_->start(why)) << why;
  }

  // Takes raw text, not a json value, so that a test can also send a body the program must refuse.
  std::optional<testing::RawResponse> save(const std::string& body) {
    return program_->post("/api/settings", body);
  }
  // Asks the running program for its values in memory, while file() reads the disk. Tests compare
  // the two to tell a stored value from a written one.
  json config() { return program_->state()["config"]; }
  fs::path config_path() const { return root_ / "QuillonDesktop" / "config.json"; }
  std::string file() const { return testing::read_file(config_path()); }

  fs::path root_;
  std::unique_ptr<ServedProgram> program_;
};

TEST_F(Settings, ValuesOutsideThePageRangesAreStoredAndWrittenUnchangedAndExtraKeysDropped) {
  start();
  json body = {{"context_length", 0},     {"threads", 1000},        {"gpu_layers", -5},
               {"temperature", 5},        {"top_p", 0.1},           {"max_tokens", 1},
               {"enable_thinking", false}, {"system_prompt", "x"},   {"extra", {{"deep", 1}}}};
  auto r = save(body.dump());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  json expected = body;
  expected.erase("extra");
  // The library counts 5 and 5.0 as equal, so this comparison would pass either way. The file text
  // below is what pins the written form 5.0.
  expected["temperature"] = 5.0;
  EXPECT_EQ(config(), expected);
  EXPECT_EQ(file(),
            "{\n"
            "  \"context_length\": 0,\n"
            "  \"threads\": 1000,\n"
            "  \"gpu_layers\": -5,\n"
            "  \"temperature\": 5.0,\n"
            "  \"top_p\": 0.1,\n"
            "  \"max_tokens\": 1,\n"
            "  \"enable_thinking\": false,\n"
            "  \"system_prompt\": \"x\"\n"
            "}");
  EXPECT_FALSE(fs::exists(config_path().string() + ".tmp"));
}

TEST_F(Settings, RefusedBodiesChangeNothing) {
  start();
  // A known record must be in memory and on disk first, or "unchanged" would prove nothing.
  ASSERT_EQ(save(settings().dump())->status, 200);
  const std::string before_file = file();
  const json before = config();

  json missing = settings();
  missing.erase("system_prompt");
  struct Case {
    std::string what;
    std::string body;
    std::string text_start;
  };
  // Ends right after the temperature key, so a case goes on with its own value for it.
  const std::string beyond_float = R"({"context_length":1,"threads":1,"gpu_layers":1,"temperature":)";
  // 1e39 is a valid double but lies above the largest 32-bit float, about 3.4e38. The number
  // therefore parses, and the refusal must come from the narrower range.
  const Case cases[] = {
      {"missing key", missing.dump(), "Failed to deserialize the JSON body into the target type: "},
      {"temperature beyond a 32-bit float",
       beyond_float + R"(1e39,"top_p":0.5,"max_tokens":1,"enable_thinking":false,"system_prompt":""})",
       "Failed to deserialize the JSON body into the target type: temperature"},
      {"top_p beyond a 32-bit float",
       beyond_float + R"(0.5,"top_p":-1e39,"max_tokens":1,"enable_thinking":false,"system_prompt":""})",
       "Failed to deserialize the JSON body into the target type: top_p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = save(c.body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(r->body.rfind(c.text_start, 0), 0u) << r->body;
    EXPECT_EQ(config(), before);
    EXPECT_EQ(file(), before_file);
  }
}

TEST_F(Settings, QuotesBackslashesAndLineBreaksComeBackAfterARestart) {
  const std::string prompt = "Say \"hi\" \\ then\nnew line\r\n\ttab / é \u2028 end";
  start();
  ASSERT_EQ(save(settings(prompt).dump())->status, 200);
  // Slash and é are expected as they are, the rest escaped. The search stops before U+2028, whose
  // written form stays open; the comparison after the restart covers it.
  EXPECT_NE(file().find(R"(Say \"hi\" \\ then\nnew line\r\n\ttab / é)"), std::string::npos) << file();
  start();
  EXPECT_EQ(config(), settings(prompt));
}

TEST_F(Settings, AReadOnlyFileStillAnswers200AndTheOldSettingsComeBackAfterARestart) {
  start();
  ASSERT_EQ(save(settings("old").dump())->status, 200);
  // Replaces the whole mode, so no write bit is left for anyone.
  fs::permissions(config_path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto r = save(settings("new").dump());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  // The new values count for the running program although the file kept the old ones.
  EXPECT_EQ(config(), settings("new"));
  start();
  EXPECT_EQ(config(), settings("old"));
}

TEST_F(Settings, OverlappingSavesLeaveAFileThatLoadsAndHoldsTheLastRecord) {
  start();
  constexpr int kSaves = 50;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // The threads spin on this flag until all 50 exist, so that their requests overlap instead of
  // running one by one as they are created.
  std::atomic<bool> go{false};
  for (int i = 0; i < kSaves; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Prompts of very different lengths, so a mixed file could not parse.
      auto r = save(settings("prompt " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i) * 997, 'p')).dump());
      if (r.has_value() && r->status == 200) ++ok;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  ASSERT_EQ(ok.load(), kSaves);

  // All saves have been answered by now. Which one came last is unknown, so the test asks that
  // memory and disk agree, not for a certain prompt number.
  const json in_memory = config();
  const json on_disk = json::parse(file(), nullptr, false);
  ASSERT_FALSE(on_disk.is_discarded()) << file();
  EXPECT_EQ(on_disk, in_memory);
  const std::string prompt = on_disk["system_prompt"].get<std::string>();
  EXPECT_EQ(prompt.rfind("prompt ", 0), 0u);
  EXPECT_FALSE(fs::exists(config_path().string() + ".tmp"));
  start();
  EXPECT_EQ(config(), in_memory);
}

}  // namespace
}  // namespace quillon
