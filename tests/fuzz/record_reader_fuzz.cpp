// Fuzz target for the strict record reader.
//
// The first input byte picks one of the program's record shapes and whether
// text may follow the value; the rest is the JSON text. Besides surviving
// every input (ASan, UBSan), the reader must agree with nlohmann's parser on
// well-formedness wherever that is a sound oracle:
//  - a syntax failure means the text is not JSON, so nlohmann refuses it
//    too. Not a proof: a leading byte-order mark (nlohmann skips it), the
//    reader's nesting bound (nlohmann has none), "trailing characters" (also
//    what an array-form record with more values than fields gets), and a
//    top-level scalar when text may follow it (nlohmann stops at the end of
//    its token: "00" is 0 to it). nlohmann's view of a NUL byte as the end of
//    the input is mended before it is asked.
//  - a success means the text is JSON, once the three things that the
//    reader passes inside skipped values and nlohmann does not are
//    neutralized: bytes that are not UTF-8, lone surrogate escapes, and
//    numbers beyond the double range;
//  - a data failure stops the reading early, so it says nothing about the
//    rest of the text.
// Every reported position must lie inside the text.

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "core/record_reader.h"
#include "core/text.h"

namespace {

using quillon::core::read_record;
using quillon::core::ReadError;
using quillon::core::Schema;
using quillon::core::Trailing;

std::shared_ptr<const Schema> schema_for(int which) {
  switch (which) {
    case 0: {
      static const auto s = Schema::record(
          "ChatStreamReq",
          {{"history", Schema::list(Schema::record(
                           "ChatTurn", {{"role", Schema::string()}, {"content", Schema::string()}}))}});
      return s;
    }
    case 1: {
      static const auto s = Schema::record(
          "AgentStartReq", {{"goal", Schema::string()}, {"max_steps", Schema::optional(Schema::u32())}});
      return s;
    }
    case 2: {
      static const auto s = Schema::record(
          "InferenceConfig",
          {{"context_length", Schema::u32()}, {"threads", Schema::u32()}, {"gpu_layers", Schema::i32()},
           {"temperature", Schema::f32()}, {"top_p", Schema::f32()}, {"max_tokens", Schema::u32()},
           {"enable_thinking", Schema::boolean()}, {"system_prompt", Schema::string()}});
      return s;
    }
    default: {
      static const auto s = Schema::record(
          "AgentState",
          {{"plan", Schema::list(Schema::record("PlanStepState",
                                                {{"title", Schema::string()}, {"status", Schema::string()}}))},
           {"logs", Schema::list(Schema::record(
                        "AgentLogEntry", {{"step", Schema::u32()}, {"tps", Schema::optional(Schema::f64())}}))},
           {"summary", Schema::optional(Schema::string())}});
      return s;
    }
  }
}

// A SAX handler that accepts everything: only the grammar is checked.
struct NullSax {
  using J = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(J::number_integer_t) { return true; }
  bool number_unsigned(J::number_unsigned_t) { return true; }
  bool number_float(J::number_float_t, const J::string_t&) { return true; }
  bool string(J::string_t&) { return true; }
  bool binary(J::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(J::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

bool nlohmann_accepts(std::string text, bool strict) {
  // nlohmann takes a NUL byte outside a string for the end of the input; a
  // byte that is as wrong there as NUL (and inside a string) stands in.
  for (char& c : text) {
    if (c == '\0') c = '\x01';
  }
  NullSax sax;
  try {
    return nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, strict);
  } catch (const std::exception&) {
    return false;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text with what nlohmann refuses but a skipped value may hold made
// harmless, leaving the grammar as it was.
std::string neutralized(std::string_view text) {
  std::string out(text);
  // Bytes that are not UTF-8 become '?', one for one.
  for (std::size_t i = 0; i < out.size();) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + len <= out.size() && quillon::core::is_valid_utf8(std::string_view(out).substr(i, len))) {
      i += len;
    } else {
      out[i] = '?';
      ++i;
    }
  }
  // Surrogate escapes become \u0041, so that none is lone.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != '\\') continue;
    if (out[i + 1] == 'u' && i + 5 < out.size() && (out[i + 2] == 'd' || out[i + 2] == 'D') &&
        is_hex(out[i + 3]) && is_hex(out[i + 4]) && is_hex(out[i + 5]) &&
        std::string_view("89abcdefABCDEF").find(out[i + 3]) != std::string_view::npos) {
      out.replace(i + 2, 4, "0041");
    }
    ++i;  // the escaped character
  }
  // Number tokens outside strings whose value is beyond the double range
  // become 0.
  std::string result;
  bool in_string = false;
  for (std::size_t i = 0; i < out.size();) {
    const char c = out[i];
    if (in_string) {
      result += c;
      if (c == '\\' && i + 1 < out.size()) {
        result += out[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      result += c;
      ++i;
      continue;
    }
    if (c == '-' || is_digit(c)) {
      std::size_t j = i;
      while (j < out.size() && (is_digit(out[j]) || std::string_view("+-.eE").find(out[j]) != std::string_view::npos)) ++j;
      const std::string token = out.substr(i, j - i);
      double d = 0.0;
      const auto r = std::from_chars(token.data(), token.data() + token.size(), d);
      const bool whole_token = r.ptr == token.data() + token.size();
      if (whole_token && r.ec == std::errc::result_out_of_range && nlohmann_accepts(token, true)) {
        result += '0';
      } else {
        result += token;
      }
      i = j;
      continue;
    }
    result += c;
    ++i;
  }
  return result;
}

// The byte offset that "... at line L column C" names, or -1 when it names
// none inside the text.
long offset_of(std::string_view text, const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos) return -1;
  unsigned long line = 0;
  unsigned long column = 0;
  const char* p = message.data() + at + 9;
  const char* end = message.data() + message.size();
  auto r = std::from_chars(p, end, line);
  if (r.ec != std::errc{} || std::string_view(r.ptr, static_cast<std::size_t>(end - r.ptr)).rfind(" column ", 0) != 0) return -1;
  r = std::from_chars(r.ptr + 8, end, column);
  if (r.ec != std::errc{} || r.ptr != end || line == 0) return -1;
  std::size_t start = 0;
  for (unsigned long l = 1; l < line; ++l) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return -1;
    start = nl + 1;
  }
  const std::size_t line_end = std::min(text.find('\n', start), text.size());
  if (start + column > line_end) return -1;
  return static_cast<long>(start + column);
}

[[noreturn]] void disagree(const char* what, std::string_view text, const std::string& message) {
  std::fprintf(stderr, "%s\ninput: %.*s\nreader: %s\n", what, static_cast<int>(text.size()), text.data(),
               message.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto schema = schema_for(data[0] & 3);
  const bool strict = (data[0] & 4) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto result = read_record(text, *schema, strict ? Trailing::kForbid : Trailing::kIgnore);
  if (result.has_value()) {
    if (!nlohmann_accepts(neutralized(text), strict)) disagree("read, but not JSON", text, "(read)");
    return 0;
  }
  const ReadError& error = result.error();
  if (offset_of(text, error.message) < 0) disagree("position outside the text", text, error.message);
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  const bool container = first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
  if (error.kind == ReadError::Kind::kSyntax && (strict || container)) {
    const bool bom = text.substr(0, 3) == "\xEF\xBB\xBF";
    const bool too_deep = error.message.find("recursion limit exceeded") != std::string::npos;
    const bool trailing = error.message.find("trailing characters") != std::string::npos;
    if (!bom && !too_deep && !trailing && nlohmann_accepts(std::string(text), strict)) {
      disagree("refused as malformed, but JSON", text, error.message);
    }
  }
  return 0;
}
