#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::core {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Text, Utf8ValidityAndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string F = kFffd;
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      // Each maximal invalid subpart becomes one U+FFFD.
      {"a\xFF" "b", false, "a" + F + "b"},
      {"\x80\x80", false, F + F},                        // lone continuations
      {"\xC0\xAF", false, F + F},                        // overlong: C0 never starts a sequence
      {"\xE0\x80\x80", false, F + F + F},                // overlong three-byte form
      {"\xED\xA0\x80", false, F + F + F},                // a surrogate
      {"\xF4\x90\x80\x80", false, F + F + F + F},        // above U+10FFFF
      {"\xF5\x80", false, F + F},
      {"\xF0\x9F\x98" "a", false, F + "a"},              // truncated four-byte form
      {"\xE2\x82", false, F},                            // truncated at the end
      {"\xE2\x82\xE2\x82\xAC", false, F + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string text;
    std::string both, start, end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\n\v\f\r", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      // NEL, NBSP, ogham space, en quad .. hair space, line/paragraph separators,
      // narrow NBSP, medium math space, ideographic space.
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9",
       "x", "x\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9", "\xC2\x85\xC2\xA0\xE1\x9A\x80x"},
      {"\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x", "x\xE2\x81\x9F\xE3\x80\x80", "\xE2\x80\xAFx"},
      // Not White_Space: zero-width space, BOM, Mongolian vowel separator.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
       "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {"\xE1\xA0\x8E", "\xE1\xA0\x8E", "\xE1\xA0\x8E", "\xE1\xA0\x8E"},
      // A lone byte that looks like the tail of NBSP is not a space.
      {" \xA0 ", "\xA0", "\xA0 ", " \xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trim_unicode(c.text), c.both);
    EXPECT_EQ(trim_start_unicode(c.text), c.start);
    EXPECT_EQ(trim_end_unicode(c.text), c.end);
  }
}

TEST(Text, RemoveAndReplace) {
  // One pass: what the removal joins up stays.
  EXPECT_EQ(remove_all("aabb", "ab"), "ab");
  EXPECT_EQ(remove_all("<think></think>x<think>", "<think>"), "</think>x");
  EXPECT_EQ(remove_all("abc", ""), "abc");
  EXPECT_EQ(remove_all("", "x"), "");
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");  // non-overlapping, left to right
  EXPECT_EQ(replace_all("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");
  EXPECT_EQ(replace_all("xx", "x", "xx"), "xxxx");  // the replacement is not searched again
}

TEST(Text, AsciiHelpers) {
  EXPECT_EQ(ascii_lower("MiXeD 123 \xC3\x80Z"), "mixed 123 \xC3\x80z");
  EXPECT_TRUE(starts_with("Step 3/12", "Step"));
  EXPECT_FALSE(starts_with("step 3", "Step"));
  EXPECT_TRUE(starts_with("x", ""));
  EXPECT_FALSE(starts_with("St", "Step"));
  EXPECT_TRUE(ends_with("model.gguf", ".gguf"));
  EXPECT_FALSE(ends_with("gguf", ".gguf"));
  EXPECT_TRUE(ends_with("", ""));
}

}  // namespace
}  // namespace quillon::core
