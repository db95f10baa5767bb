// Taking the tool call out of a reply, and the log previews.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/tool_call.h"

namespace quillon::agent {
namespace {

using core::Json;

// Each reply is parsed on its own and compared with the call it should give. An empty name still
// counts as a call, while a missing or non-string name, text after the value inside the tags, or a
// trailing comma means no call at all.
TEST(ParseToolCall, FindsTheFirstCallOrNone) {
  struct Case {
    std::string reply;
    std::optional<std::string> name;  // nullopt: no call
    // The default covers replies that send no "arguments" and must read as an empty object; an
    // explicit null or an array is expected back unchanged.
    Json arguments = Json::object();
  };
  // Inside the call's object these brackets make 301 levels and are refused; the 200 further down
  // make 201 and are accepted.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::vector<Case> cases = {
      {"<tool_call>\n{\"name\": \"list_files\", \"arguments\": {}}\n</tool_call>", "list_files"},
      {"Let me look.\n<tool_call>{\"name\":\"read_file\",\"arguments\":{\"path\":\"a\"}}</tool_call> done",
       "read_file", Json{{"path", "a"}}},
      {"<tool_call>{\"name\":\" write_file \u3000\"}</tool_call>", "write_file"},
      {"<tool_call>{\"name\":\"\"}</tool_call>", ""},
      {"<tool_call>{\"name\":\"x\",\"arguments\":null}</tool_call>", "x", Json(nullptr)},
      {"<tool_call>{\"name\":\"x\",\"arguments\":[1,\"a\"]}</tool_call>", "x", Json::array({1, "a"})},
      {"<tool_call>{\"name\":\"first\"}</tool_call><tool_call>{\"name\":\"second\"}</tool_call>", "first"},
      // bare JSON with a "name" key, from the first "{" to the last "}"
      {"Calling {\"name\": \"calculate\", \"arguments\": {\"expression\": \"1+1\"}} now", "calculate",
       Json{{"expression", "1+1"}}},
      {"<tool_call> {\"name\": \"unclosed\"}", "unclosed"},
      {"{\"name\":\"a\"} and {\"name\":\"b\"}", std::nullopt},
      // no call
      {"Just an answer.", std::nullopt},
      {"{\"tool\": \"list_files\"}", std::nullopt},
      {"</tool_call>{\"name\":\"x\"}<tool_call>", std::nullopt},
      {"<tool_call></tool_call>", std::nullopt},
      {"<tool_call>{\"name\":\"x\"} trailing</tool_call>", std::nullopt},
      {"<tool_call>{\"name\":\"x\",}</tool_call>", std::nullopt},
      {"<tool_call>[\"name\"]</tool_call>", std::nullopt},
      {"<tool_call>{\"name\":3}</tool_call>", std::nullopt},
      {"} {\"name\"", std::nullopt},
      {"<tool_call>{\"name\":\"x\",\"arguments\":" + deep + "}</tool_call>", std::nullopt},
      // a byte-order mark before the value is not JSON text
      {"<tool_call>\xEF\xBB\xBF{\"name\":\"read_file\"}</tool_call>", std::nullopt},
      {"<tool_call> \xEF\xBB\xBF{\"name\":\"read_file\"}</tool_call>", std::nullopt},
  };
  for (const auto& c : cases) {
    // Cut short so that the 600 brackets of the deep case don't flood the message.
    SCOPED_TRACE(c.reply.substr(0, 80));
    const auto call = parse_tool_call(c.reply);
    // An ASSERT, because both optionals are dereferenced below; after it, one check for a missing
    // call covers both.
    ASSERT_EQ(call.has_value(), c.name.has_value());
    if (!call.has_value()) continue;
    EXPECT_EQ(call->name, *c.name);
    EXPECT_EQ(call->arguments, c.arguments);
  }
  // Nesting up to the bound still reads.
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(parse_tool_call("{\"name\":\"x\",\"arguments\":" + nested + "}").has_value());
}

TEST(PreviewText, CutsByCharacters) {
  // One character in two bytes, so a cut that counted bytes gives a different answer from one that
  // counts characters.
  const std::string e_acute = "\xC3\xA9";
  std::string wide;
  for (int i = 0; i < 141; ++i) wide += e_acute;
  EXPECT_EQ(preview_text(std::string(141, 'a'), 140), std::string(140, 'a') + "...");
  EXPECT_EQ(preview_text(std::string(140, 'a'), 140), std::string(140, 'a'));
  // 140 characters of two bytes are 280 bytes; a cut at 140 bytes would keep only 70 characters.
  EXPECT_EQ(preview_text(wide, 140), wide.substr(0, 280) + "...");
  EXPECT_EQ(preview_text(wide, 141), wide);
  // The dots mark a cut: with a limit of 0 an empty text loses nothing and gets none, while "ab"
  // loses everything and leaves only the dots.
  EXPECT_EQ(preview_text("", 0), "");
  EXPECT_EQ(preview_text("ab", 0), "...");
}

}  // namespace
}  // namespace quillon::agent
