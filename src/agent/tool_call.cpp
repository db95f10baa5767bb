#include "agent/tool_call.h"

#include <utility>

#include "core/text.h"

namespace quillon::agent {

namespace {

// The deepest bracket nesting of a JSON text, strings skipped. Only an
// estimate for text that is not JSON, which the parser then refuses anyway.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

constexpr std::string_view kOpen = "<tool_call>";
constexpr std::string_view kClose = "</tool_call>";

}  // namespace

std::optional<ToolCall> parse_tool_call(std::string_view reply) {
  std::string_view candidate;
  const std::size_t open = reply.find(kOpen);
  const std::size_t close = reply.find(kClose);
  if (open != std::string_view::npos && close != std::string_view::npos) {
    const std::size_t start = open + kOpen.size();
    if (close <= start) return std::nullopt;
    candidate = core::trim_unicode(reply.substr(start, close - start));
  } else {
    const std::size_t first = reply.find('{');
    const std::size_t last = reply.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || last <= first) {
      return std::nullopt;
    }
    candidate = reply.substr(first, last - first + 1);
    if (candidate.find("\"name\"") == std::string_view::npos) return std::nullopt;
  }
  // Exactly one JSON value: the parser would skip a byte-order mark.
  if (core::starts_with(candidate, "\xEF\xBB\xBF")) return std::nullopt;
  if (nesting_depth(candidate) > kMaxToolCallDepth) return std::nullopt;
  core::Json value = core::Json::parse(candidate, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return std::nullopt;
  ToolCall call;
  call.name = std::string(core::trim_unicode(name->get_ref<const std::string&>()));
  auto arguments = value.find("arguments");
  call.arguments = arguments == value.end() ? core::Json::object() : std::move(*arguments);
  return call;
}

std::string preview_text(std::string_view text, std::size_t limit) {
  // A text that is not valid UTF-8 never reaches here (replies are decoded
  // lossily).
  const std::size_t cut = core::utf8_prefix_size(text, limit);
  if (cut == text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace quillon::agent
