#pragma once
// The ChatML prompt template and the reply splitter. Pure text functions:
// no state, no failure, callable from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace quillon::catalog {

// One chat message as the page sends it.
struct ChatTurn {
  std::string role;
  std::string content;

  bool operator==(const ChatTurn&) const = default;
};

// The prompt for the plain completion interface:
//  - a system block "<|im_start|>system\n{prompt}<|im_end|>\n" with the
//    system prompt trimmed of Unicode white space, left out when nothing is left;
//  - per turn "<|im_start|>{role}\n{content}<|im_end|>\n", the role word being
//    "assistant" only for the role "assistant" exactly and "user" for any
//    other, the content unchanged;
//  - the reply opener: thinking on leaves "<think>\n" open, thinking off
//    hands the model an empty, closed thinking block.
std::string build_chat_prompt(std::string_view system_prompt, const std::vector<ChatTurn>& turns,
                              bool enable_thinking);

struct ReplyParts {
  std::string thought;  // always empty with thinking off
  std::string answer;

  bool operator==(const ReplyParts&) const = default;
};

// Splits the model's raw output at its first "</think>" after removing the
// end markers "<|im_end|>" and then "<|endoftext|>" (one pass each) and
// trimming Unicode white space. With thinking on, a reply without
// "</think>" is all thought; with thinking off, everything up to and
// including "</think>" is dropped. "<think>" is removed from the part that
// can be thought (and from a whole answer without "</think>"), never from
// the part after "</think>".
ReplyParts split_reply(std::string_view raw, bool enable_thinking);

}  // namespace quillon::catalog
