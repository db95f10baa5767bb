/*
 * Checks how the inference settings are parsed, written as JSON, loaded from config.json and saved
 * back. Loading is all or nothing: a file with any flaw yields the complete defaults and stays as
 * it was, while the parser called directly reports the reason as a message. Tests that touch the
 * disk use a fixture with a private folder, put raw text there, load it and compare whole records.
 * The sample JSON and the sample record near the top describe the same settings and have to be
 * changed together.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"

namespace quillon::config {
namespace {

namespace fs = std::filesystem;

// The keys stand in the same order as the array form and the numbers returned by
// match_inference_config_field. Other tests build their variants by replacing pieces of this text,
// so its exact spelling and spacing matter.
const char* const kEightKeys =
    R"({"context_length":2048,"threads":3,"gpu_layers":0,"temperature":0.25,)"
    R"("top_p":0.5,"max_tokens":100,"enable_thinking":true,"system_prompt":"Be brief."})";

// The record that kEightKeys must load as. 0.25 and 0.5 are exact in binary, so comparing the
// floats for equality is sound.
InferenceConfig eight_keys_config() {
  InferenceConfig c;
  c.context_length = 2048;
  c.threads = 3;
  c.gpu_layers = 0;
  c.temperature = 0.25f;
  c.top_p = 0.5f;
  c.max_tokens = 100;
  c.enable_thinking = true;
  c.system_prompt = "Be brief.";
  return c;
}

// Takes raw JSON text rather than a number, so a test can choose the spelling, such as "1e-3" or
// "1e39". The searched piece must occur in kEightKeys: otherwise find returns npos and replace
// throws.
std::string with_temperature(const std::string& value) {
  std::string s = kEightKeys;
  const std::string from = R"("temperature":0.25)";
  s.replace(s.find(from), from.size(), R"("temperature":)" + value);
  return s;
}

// A data folder of its own for each test, removed afterwards.
class ConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    // Shared by all tests in the process, so each gets a new number. The process id in the folder
    // name keeps test programs running at the same time apart.
    static std::atomic<int> counter{0};
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("quillon-config-" + std::to_string(quillon::platform::current_process_id()) + "-" + std::to_string(counter++) + "-" +
            info->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure instead of throwing, so a folder that can't
    // be removed doesn't fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void write(const std::string& text) {
    // Binary mode keeps line ends as given, which the byte-for-byte comparisons rely on. The
    // stream closes on return, so the text is in the file before a load follows.
    std::ofstream out(dir_ / "config.json", std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string read_back() {
    std::ifstream in(dir_ / "config.json", std::ios::binary);
    // Stream buffer iterators skip no white space, so blanks and newlines come back too. A file
    // that can't be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST(Config, DefaultThreadCount) {
  struct Case {
    unsigned processors;
    std::uint32_t threads;
  };
  // Two processors are left free and the result is held between 4 and 16: 7 gives 5, 17 gives 15,
  // 64 gives 16. For 1, a plain unsigned subtraction would wrap to a huge number, yet 4 is
  // expected. A count of 0 is treated like 8 and gives 6.
  const Case cases[] = {{0, 6},  {1, 4},  {2, 4},   {6, 4},   {7, 5},
                        {8, 6},  {12, 10}, {17, 15}, {18, 16}, {64, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.processors);
    EXPECT_EQ(default_thread_count(c.processors), c.threads);
  }
  // Computed from this machine's count, since a fixed number would hold only on some machines.
  EXPECT_EQ(default_inference_config().threads,
            default_thread_count(platform::logical_processor_count()));
}

// A known key gives its position from 1 to 8, and 0 means no match.
TEST(Config, MatchesKeysByteForByte) {
  EXPECT_EQ(match_inference_config_field("context_length"), 1);
  EXPECT_EQ(match_inference_config_field("threads"), 2);
  EXPECT_EQ(match_inference_config_field("gpu_layers"), 3);
  EXPECT_EQ(match_inference_config_field("temperature"), 4);
  EXPECT_EQ(match_inference_config_field("top_p"), 5);
  EXPECT_EQ(match_inference_config_field("max_tokens"), 6);
  EXPECT_EQ(match_inference_config_field("enable_thinking"), 7);
  EXPECT_EQ(match_inference_config_field("system_prompt"), 8);
  for (const char* other : {"Threads", "threads ", "", "top-p", "system prompt"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(match_inference_config_field(other), 0);
  }
  // The explicit length of 8 takes in the NUL after the seven letters. A comparison that stopped
  // at the NUL would wrongly match "threads".
  EXPECT_EQ(match_inference_config_field(std::string_view("threads\0", 8)), 0);
}

TEST(Config, WrittenFormOfTheDefaults) {
  InferenceConfig defaults;
  // Set as for 8 processors, so the expected text doesn't depend on the machine running the test.
  defaults.threads = default_thread_count(8);
  EXPECT_EQ(inference_config_to_pretty_json(defaults),
            "{\n"
            "  \"context_length\": 4096,\n"
            "  \"threads\": 6,\n"
            "  \"gpu_layers\": 99,\n"
            "  \"temperature\": 0.6,\n"
            "  \"top_p\": 0.9,\n"
            "  \"max_tokens\": 768,\n"
            "  \"enable_thinking\": false,\n"
            "  \"system_prompt\": \"You are Quillon, a concise, accurate local engineering "
            "assistant.\"\n"
            "}");
}

TEST(Config, WrittenFormOfOtherValues) {
  InferenceConfig c;
  c.context_length = 0;
  c.threads = 4294967295u;
  c.gpu_layers = -1;
  c.temperature = 1.0f;
  // JSON has no spelling for NaN, so it is written as null.
  c.top_p = std::numeric_limits<float>::quiet_NaN();
  c.enable_thinking = true;
  c.system_prompt = "Say \"hi\"\\\n\t\x01/\xC3\xA9";
  const std::string text = inference_config_to_pretty_json(c);
  // The searched pieces include the line break, indent and comma, so a value that is merely a
  // prefix of a longer one doesn't match.
  EXPECT_NE(text.find("\n  \"context_length\": 0,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"threads\": 4294967295,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"gpu_layers\": -1,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"temperature\": 1.0,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"top_p\": null,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"enable_thinking\": true,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"system_prompt\": \"Say \\\"hi\\\"\\\\\\n\\t\\u0001/\xC3\xA9\"\n}"),
            std::string::npos)
      << text;
  // Written from the float's own shortest digits. Widened to double first, 0.1f would come out as
  // 0.10000000149011612.
  c.top_p = 0.1f;
  EXPECT_NE(inference_config_to_pretty_json(c).find("\"top_p\": 0.1,"), std::string::npos);
}

TEST_F(ConfigFile, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(load_inference_config(dir_), default_inference_config());
  // A load must not write the defaults to disk. The next check shows that even the folder may be
  // missing.
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(load_inference_config(dir_ / "absent"), default_inference_config());
}

TEST_F(ConfigFile, LoadsWhatReadsWhole) {
  struct Case {
    std::string text;
    InferenceConfig want;
  };
  // Loading checks types but not sensible ranges, so these values have to come through as they
  // are.
  InferenceConfig unusual = eight_keys_config();
  unusual.context_length = 0;
  unusual.temperature = 5.0f;
  unusual.gpu_layers = -1;
  // Unknown keys are skipped whatever their value, and may even repeat, as "extra" does here. The
  // array form has no keys and goes by position alone.
  const Case cases[] = {
      {kEightKeys, eight_keys_config()},
      // Another order, extra keys at any place, white space around.
      {" \r\n\t{\"system_prompt\":\"Be brief.\",\"extra\":{\"a\":[1,2]},\"enable_thinking\":true,"
       "\"max_tokens\":100,\"top_p\":0.5,\"temperature\":0.25,\"gpu_layers\":0,\"threads\":3,"
       "\"context_length\":2048,\"extra\":null}\n\n",
       eight_keys_config()},
      // The array form.
      {R"([2048,3,0,0.25,0.5,100,true,"Be brief."])", eight_keys_config()},
      // Out of the page's ranges, used unchanged.
      {R"({"context_length":0,"threads":3,"gpu_layers":-1,"temperature":5,)"
       R"("top_p":0.5,"max_tokens":100,"enable_thinking":true,"system_prompt":"Be brief."})",
       unusual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    EXPECT_EQ(load_inference_config(dir_), c.want);
  }
}

TEST_F(ConfigFile, AnyFlawGivesAllDefaultsAndLeavesTheFile) {
  const std::string base = kEightKeys;
  // Swaps one piece of the good text, so each case carries a single flaw. The piece must be
  // present in the text, or replace throws.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The number cases sit just outside their types: 4294967296 is one more than a 32-bit unsigned
  // value holds, and 2147483648 one more than a signed one. 4.0 is refused for an integer field
  // although it is whole. 1e400 is too large even for a double and is refused, unlike 1e39 in the
  // float test below.
  const std::string cases[] = {
      "",
      "  \n\t ",
      with(R"("threads":3,)", ""),                              // seven keys
      with(R"("threads":3,)", R"("threads":3,"threads":3,)"),  // a key twice
      with(R"("threads")", R"("Threads")"),                    // letter case
      with(R"("Be brief."})", R"("Be brief.",})"),             // trailing comma
      base + " x",                                             // text after the object
      base + "{}",
      "\xEF\xBB\xBF" + base,                                   // byte-order mark
      with(R"("threads":3)", R"("threads":-1)"),
      with(R"("threads":3)", R"("threads":4.0)"),
      with(R"("context_length":2048)", R"("context_length":4294967296)"),
      with(R"("gpu_layers":0)", R"("gpu_layers":2147483648)"),
      with(R"("threads":3)", R"("threads":null)"),
      with(R"("enable_thinking":true)", R"("enable_thinking":"true")"),
      with(R"("temperature":0.25)", R"("temperature":1e400)"),
      with(R"("Be brief.")", "\"Be \xFF brief.\""),             // not UTF-8
      with(R"("context_length":2048,)", R"("extra":[1,,"context_length":2048,)"),
      R"([2048,3,0,0.25,0.5,100,true])",                       // seven values
      R"([2048,3,0,0.25,0.5,100,true,"Be brief.",1])",         // nine values
      "null",
      "[]",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_EQ(load_inference_config(dir_), default_inference_config());
    // The flawed file must survive the load byte for byte, so its owner can still repair it.
    EXPECT_EQ(read_back(), text);
  }
}

TEST_F(ConfigFile, FloatsRoundTripThroughTheFile) {
  struct Case {
    const char* given;
    float loaded;
    const char* written;
  };
  // Written values use the fewest digits that read back as the same float. Near 123456789 floats
  // are 8 apart, so it loads as 123456792; 123456790 lies within 4 of that and therefore reads
  // back the same, with one significant digit less.
  const Case cases[] = {
      {"1", 1.0f, "1.0"},
      {"0.1", 0.1f, "0.1"},
      {"0.6", 0.6f, "0.6"},
      {"1e-3", 0.001f, "0.001"},
      {"123456789", 123456792.0f, "123456790.0"},  // fewest digits, not the exact value
      // Values the JSON library's own float writer spells with too many digits.
      {"1.1872045e20", 1.1872045e20f, "1.1872045e20"},
      {"-8.917615e19", -8.917615e19f, "-8.917615e19"},
      {"0.0000001", 1e-7f, "1e-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    write(with_temperature(c.given));
    const InferenceConfig loaded = load_inference_config(dir_);
    EXPECT_EQ(loaded.temperature, c.loaded);
    const std::string text = inference_config_to_pretty_json(loaded);
    EXPECT_NE(text.find(std::string("\"temperature\": ") + c.written + ",\n"), std::string::npos)
        << text;
    // What is written loads back to the same record.
    write(text);
    EXPECT_EQ(load_inference_config(dir_), loaded);
  }
  // Beyond the float range the value is infinite; the written form holds null,
  // which a later load refuses as a whole.
  write(with_temperature("1e39"));
  // 1e39 fits a double but exceeds the largest float, about 3.4e38, so the load succeeds with
  // infinity.
  const InferenceConfig huge = load_inference_config(dir_);
  EXPECT_TRUE(std::isinf(huge.temperature));
  write(inference_config_to_pretty_json(huge));
  EXPECT_EQ(load_inference_config(dir_), default_inference_config());
}

// Two programs on one data folder do not serialize their saves with each
// other; each save still lands whole, and no temporary file is left.
TEST_F(ConfigFile, UnserializedSavesFromTwoWritersEachLandWhole) {
  // The two records differ greatly in length, so a file mixed from both saves would match neither
  // expected text.
  InferenceConfig a = eight_keys_config();
  InferenceConfig b = default_inference_config();
  b.system_prompt = std::string(64 * 1024, 'b');  // long enough to be written in pieces
  // Atomic because both threads may count a failed save at the same moment.
  std::atomic<int> failures{0};
  auto writer = [&](const InferenceConfig& config) {
    for (int i = 0; i < 200; ++i) {
      if (!save_inference_config(dir_, config).has_value()) ++failures;
    }
  };
  // Both threads refer to records owned by this function, which stays valid because they are
  // joined before it returns.
  std::thread first(writer, std::cref(a));
  std::thread second(writer, std::cref(b));
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  // Read only after both joins. Either writer may have saved last, so both texts are acceptable,
  // but nothing in between.
  const std::string text = read_back();
  EXPECT_TRUE(text == inference_config_to_pretty_json(a) || text == inference_config_to_pretty_json(b));
  // Listing the folder shows that only the final file remains after 400 saves.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST(Config, ParseNamesTheRecordInMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count the characters read when the error is found. "[1,2]" fails at its closing
  // bracket, column 5, and the one-key object at its brace, column 20, naming the first field that
  // is absent. The wrong type of "threads" is reported at column 14, right after 4.0, before the
  // missing brace can matter. Empty input gives column 0.
  const Case cases[] = {
      {"[1,2]",
       "invalid length 2, expected struct InferenceConfig with 8 elements at line 1 column 5"},
      {R"({"context_length":1})", "missing field `threads` at line 1 column 20"},
      {"{\"threads\":4.0", "threads: invalid type: floating point `4.0`, expected u32 at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_inference_config(c.text);
    // Stops here on an unexpected success, because error() is read next.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
  auto ok = parse_inference_config(kEightKeys);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok.value(), eight_keys_config());
}

}  // namespace
}  // namespace quillon::config
