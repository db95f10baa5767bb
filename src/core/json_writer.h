#pragma once
// The program's one JSON writer: every document it sends or saves (the state
// document, chat events, envelopes, tool results, the settings and run files,
// the standard-output lines) is written by JsonWriter, directly or through
// dump_compact / dump_pretty of core/json.h. Light to include: no JSON
// library behind it.
//
// What it writes:
//  - texts with only the escapes JSON requires (quotation mark, backslash,
//    control characters: \b \t \n \f \r short, the others \u00xx); every
//    other character as it stands, "/" and non-ASCII included; bytes that are
//    not UTF-8 replaced by U+FFFD, one per maximal invalid subpart;
//  - integers in plain decimal; floats in the shortest form that reads back
//    at their own width (float_text), a whole value keeping ".0"; a float
//    that is not finite, and an absent optional value, as null;
//  - members in the order they are given: records give their fields in
//    declared order, hand-built objects their keys in alphabetical order.
// Compact style has no white space at all. Pretty style puts each member or
// item on its own line, two spaces deeper per level, "key": value, writes an
// empty container as {} or [], and ends without a line feed.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillon::core {

// A finite double in the shortest form that reads back to it: plain decimal
// for magnitudes from 1e-5 up to 1e16 (a whole value keeps ".0": 40.0,
// 0.001), exponent form beyond (1e300, 1.5e-7). "null" when not finite.
std::string float_text(double value);

// The double whose shortest decimal form is the shortest form of `value` as a
// 32-bit float (0.6f -> 0.6, 1.0f -> 1.0). Non-finite values pass through.
double f32_shortest(float value);

// Appends `text` as a JSON string (quotes included), escaped as above.
void append_json_string(std::string& out, std::string_view text);

class JsonWriter {
 public:
  enum class Style { kCompact, kPretty };

  // Appends to `out`, which must outlive the writer.
  explicit JsonWriter(std::string& out, Style style = Style::kCompact)
      : out_(out), pretty_(style == Style::kPretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The key of the next member of the current object; its value follows.
  void key(std::string_view name) {
    separate();
    append_json_string(out_, name);
    out_.append(pretty_ ? ": " : ":");
    after_key_ = true;
  }

  void null() { raw("null"); }
  void boolean(bool value) { raw(value ? "true" : "false"); }
  void string(std::string_view text) {
    separate();
    append_json_string(out_, text);
  }
  void optional_string(const std::optional<std::string>& text) {
    if (text.has_value()) {
      string(*text);
    } else {
      null();
    }
  }
  template <typename Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
  void integer(Int value) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }
  void f32(float value) { raw(float_text(f32_shortest(value))); }
  void f64(double value) { raw(float_text(value)); }
  void optional_f64(const std::optional<double>& value) {
    if (value.has_value()) {
      f64(*value);
    } else {
      null();
    }
  }
  // Text that is already one JSON value, written as it stands.
  void raw_value(std::string_view json) { raw(json); }

  // key() and the value, for the common kinds: bool, integers, texts and
  // optional texts. (Floats name their width: key() then f32() or f64().)
  template <typename V>
  void member(std::string_view name, const V& value) {
    key(name);
    if constexpr (std::is_same_v<V, bool>) {
      boolean(value);
    } else if constexpr (std::is_integral_v<V>) {
      integer(value);
    } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
      optional_string(value);
    } else {
      string(value);
    }
  }

 private:
  void raw(std::string_view token) {
    separate();
    out_.append(token);
  }
  // Before a value or a key: nothing after a key; a comma before every item
  // or member but the first; in pretty style, a new line at the right depth.
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (levels_.empty()) return;
    if (levels_.back()) out_.push_back(',');
    levels_.back() = true;
    if (pretty_) new_line(levels_.size());
  }
  void open(char bracket) {
    separate();
    out_.push_back(bracket);
    levels_.push_back(false);
  }
  void close(char bracket) {
    const bool any = levels_.back();
    levels_.pop_back();
    if (pretty_ && any) new_line(levels_.size());
    out_.push_back(bracket);
  }
  void new_line(std::size_t depth) {
    out_.push_back('\n');
    out_.append(2 * depth, ' ');
  }

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<bool> levels_;  // per open container: whether it has an item yet
};

}  // namespace quillon::core
