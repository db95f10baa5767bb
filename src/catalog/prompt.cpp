/*
 * Turns a conversation into one ChatML prompt string and takes the model's raw reply apart again.
 * The two halves depend on each other: the opener that ends the prompt decides whether the reply
 * begins inside a thinking block, so both calls need the same enable_thinking value.
 */
#include "catalog/prompt.h"

#include "core/text.h"

namespace quillon::catalog {

namespace {

constexpr std::string_view kStart = "<|im_start|>";
constexpr std::string_view kEnd = "<|im_end|>";
constexpr std::string_view kEndOfText = "<|endoftext|>";
constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";
constexpr std::string_view kOpenerThinking = "<|im_start|>assistant\n<think>\n";
constexpr std::string_view kOpenerNoThinking = "<|im_start|>assistant\n<think>\n\n</think>\n\n";

// Returns a copy, not a view, so a temporary can be passed in.
std::string trimmed(std::string_view text) { return std::string(core::trim_unicode(text)); }

// The tag goes first, so that white space behind it is trimmed too: "<think>\nplan" becomes
// "plan".
std::string without_think_open_trimmed(std::string_view text) {
  return trimmed(core::remove_all(text, kThinkOpen));
}

}  // namespace

std::string build_chat_prompt(std::string_view system_prompt, const std::vector<ChatTurn>& turns,
                              bool enable_thinking) {
  std::string prompt;
  const std::string_view system = core::trim_unicode(system_prompt);
  if (!system.empty()) {
    prompt.append(kStart).append("system\n").append(system).append(kEnd).append("\n");
  }
  for (const ChatTurn& turn : turns) {
    // A turn with the role "system" or "Assistant" thus becomes a user turn.
    const std::string_view role = turn.role == "assistant" ? "assistant" : "user";
    prompt.append(kStart).append(role).append("\n").append(turn.content).append(kEnd).append("\n");
  }
  prompt.append(enable_thinking ? kOpenerThinking : kOpenerNoThinking);
  return prompt;
}

ReplyParts split_reply(std::string_view raw, bool enable_thinking) {
  // Two separate passes: a marker that only forms once the first removal has
  // joined its neighbours is left in place.
  const std::string cleaned = core::remove_all(core::remove_all(raw, kEnd), kEndOfText);
  // A view into cleaned, which therefore has to be a named local.
  const std::string_view text = core::trim_unicode(cleaned);
  // With thinking on, "plan</think>\n\nHi<|im_end|>" gives the thought "plan" and the answer "Hi".
  const std::size_t close = text.find(kThinkClose);

  ReplyParts parts;
  if (close == std::string_view::npos) {
    // Without a closing tag, the block left open by the prompt never ended, as in a reply cut
    // short, so the answer stays empty.
    if (enable_thinking) {
      parts.thought = without_think_open_trimmed(text);
    } else {
      parts.answer = without_think_open_trimmed(text);
    }
    return parts;
  }
  if (enable_thinking) parts.thought = without_think_open_trimmed(text.substr(0, close));
  // Later tags stay in the answer as text.
  parts.answer = trimmed(text.substr(close + kThinkClose.size()));
  return parts;
}

}  // namespace quillon::catalog
