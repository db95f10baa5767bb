#pragma once
// Taking a tool call out of a model reply, and the log previews. Pure text
// functions, callable from any thread. Includes nlohmann-json: include from
// .cpp files only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quillon::agent {

// Replies whose JSON nests deeper than this are not taken as tool calls, so
// that no reply can exhaust the stack of the code that copies or writes the
// call's arguments.
inline constexpr std::size_t kMaxToolCallDepth = 256;

struct ToolCall {
  std::string name;      // trimmed of Unicode white space; may be empty
  core::Json arguments;  // as given, of any JSON kind; {} when absent
};

// The first call of a reply: the text between the first "<tool_call>" and
// the first "</tool_call>" when both are present (none when the closing tag
// does not start after the opening one); otherwise the text from the first
// "{" to the last "}", which must contain "\"name\"". The candidate must be
// one JSON object with a string "name".
std::optional<ToolCall> parse_tool_call(std::string_view reply);

// The text, or its first `limit` characters (Unicode scalar values) and
// "..." when it is longer.
std::string preview_text(std::string_view text, std::size_t limit);

}  // namespace quillon::agent
