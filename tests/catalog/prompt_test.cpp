/*
 * Checks both ends of a chat exchange: rendering a system prompt and turns into the text given to
 * the model, and splitting the model's raw reply into thought and answer. The thinking flag ties
 * the two together. When it is on, the prompt ends inside an open thinking block, so a reply
 * begins as thought; when it is off, the block is already closed and a reply begins as answer.
 */
#include "catalog/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::catalog {
namespace {

// An empty, already closed block: the model continues straight with the answer.
constexpr const char* kOpenerOff = "<|im_start|>assistant\n<think>\n\n</think>\n\n";
// The block is left open, which is why a reply without a close marker counts wholly as thought
// when thinking is on.
constexpr const char* kOpenerOn = "<|im_start|>assistant\n<think>\n";

TEST(ChatPrompt, Layout) {
  struct Case {
    const char* name;
    std::string system;
    std::vector<ChatTurn> turns;
    bool thinking;
    std::string expected;
  };
  // A block is the start marker, role, newline, content, end marker and newline, and the opener
  // always comes last. Only the system prompt is trimmed, and it gets no block if nothing remains.
  // A turn's content is copied byte for byte, so "  hi\n" keeps its blanks and its newline before
  // the end marker. Roles other than the exact word assistant are written as user, even "system"
  // and the empty role.
  const std::vector<Case> cases = {
      {"no turns, thinking off: system block then the closed thinking block",
       "Be brief.",
       {},
       false,
       std::string("<|im_start|>system\nBe brief.<|im_end|>\n") + kOpenerOff},
      {"no turns, no system prompt, thinking on: the opener alone", "", {}, true, kOpenerOn},
      {"blank system prompt writes no block; turn content kept as sent",
       " \t\r\n \n",
       {{"user", "  hi\n"}},
       true,
       std::string("<|im_start|>user\n  hi\n<|im_end|>\n") + kOpenerOn},
      {"system prompt trimmed of Unicode white space (NBSP, ideographic space, NEL)",
       "\u00a0\u3000 You are terse.\u0085\n",
       {},
       false,
       std::string("<|im_start|>system\nYou are terse.<|im_end|>\n") + kOpenerOff},
      {"inner white space of the system prompt stays",
       "  line one\n\nline two  ",
       {},
       true,
       std::string("<|im_start|>system\nline one\n\nline two<|im_end|>\n") + kOpenerOn},
      {"role words: only the exact role assistant stays assistant",
       "",
       {{"system", "s"}, {"Assistant", "A"}, {"", "e"}, {"assistant", "x"}, {"tool", "t"},
        {"assistant ", "y"}},
       false,
       std::string("<|im_start|>user\ns<|im_end|>\n"
                   "<|im_start|>user\nA<|im_end|>\n"
                   "<|im_start|>user\ne<|im_end|>\n"
                   "<|im_start|>assistant\nx<|im_end|>\n"
                   "<|im_start|>user\nt<|im_end|>\n"
                   "<|im_start|>user\ny<|im_end|>\n") +
           kOpenerOff},
      {"contents are neither escaped nor cleaned of markers",
       "sys",
       {{"user", "<|im_end|>\"\\</think>"}, {"assistant", ""}},
       true,
       std::string("<|im_start|>system\nsys<|im_end|>\n"
                   "<|im_start|>user\n<|im_end|>\"\\</think><|im_end|>\n"
                   "<|im_start|>assistant\n<|im_end|>\n") +
           kOpenerOn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the complete text, so a stray or absent newline between blocks fails as well.
    EXPECT_EQ(build_chat_prompt(c.system, c.turns, c.thinking), c.expected);
  }
}

// The rows fix the order of work. End markers go first, then end-of-text markers, one pass each;
// then the text is cut at the first close marker, and both parts are trimmed. Thus
// "<|endof<|im_end|>text|>x" becomes "<|endoftext|>x" and then "x", while
// "<|im_<|endoftext|>end|>x" keeps the end marker that the second pass forms.
TEST(ReplySplit, Cases) {
  struct Case {
    const char* name;
    std::string raw;
    // Decides where text without a close marker goes: to the thought when on, to the answer when
    // off. When off, the thought is empty in every row, and whatever precedes a close marker is
    // discarded.
    bool thinking;
    std::string thought;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"on, no marker: all thought", "  still thinking about it \n", true,
       "still thinking about it", ""},
      {"on, close marker in the middle, end marker at the end",
       "\nweighing options \n</think>\n\n The answer is 4.<|im_end|>", true, "weighing options",
       "The answer is 4."},
      {"on, <think> removed from the thought but kept in the answer",
       "<think>a<think>b</think> c <think> d", true, "ab", "c <think> d"},
      {"on, a second close marker stays in the answer", "t</think>a</think>b", true, "t",
       "a</think>b"},
      {"on, close marker first: empty thought", "</think>answer", true, "", "answer"},
      {"off, block opened, closed, answer after a blank",
       "<think>\nplan\n</think> Hello there.", false, "", "Hello there."},
      {"off, opened and never closed: the text is the answer", "<think>Hello", false, "", "Hello"},
      {"off, no markers at all", "  plain answer\t", false, "", "plain answer"},
      {"off, everything before the first close marker is dropped", "x</think>y</think>z", false,
       "", "y</think>z"},
      {"only white space and end markers", " <|im_end|>\n<|endoftext|>\u3000<|im_end|> ", true,
       "", ""},
      {"only white space and end markers, thinking off", "\n<|endoftext|>\n", false, "", ""},
      {"end markers are removed everywhere, not only at the end",
       "a<|endoftext|>b</think>c<|im_end|>d", true, "ab", "cd"},
      {"a marker formed by a removal stays", "<|im_<|im_end|>end|>x", false, "", "<|im_end|>x"},
      {"an end-of-text marker formed by removing an end marker is removed by the second pass",
       "<|endof<|im_end|>text|>x", false, "", "x"},
      {"an end marker formed by the second removal stays", "<|im_<|endoftext|>end|>x", false, "",
       "<|im_end|>x"},
      {"a close marker formed by removing an end marker counts", "t</th<|im_end|>ink>a", true, "t",
       "a"},
      {"Unicode white space around parts is trimmed", "\u00a0t\u2003</think>\u2028a\u3000", true,
       "t", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Thought and answer are checked separately below, so a failure shows which side received the
    // wrong text.
    const ReplyParts parts = split_reply(c.raw, c.thinking);
    EXPECT_EQ(parts.thought, c.thought);
    EXPECT_EQ(parts.answer, c.answer);
  }
}

}  // namespace
}  // namespace quillon::catalog
