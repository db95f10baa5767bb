#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace quillon::core {

double f32_shortest(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  // The fewest digits that read back as this float, read as a double: the
  // writer then prints those same digits. Scientific form, because the plain
  // form may spell out more digits than needed (123456792 instead of
  // 1.2345679e8, both nine characters).
  char buf[64];
  const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (written.ec != std::errc{}) return static_cast<double>(value);
  double wide = 0.0;
  const auto read = std::from_chars(buf, written.ptr, wide);
  if (read.ec != std::errc{}) return static_cast<double>(value);
  return wide;
}

template <typename J>
J f32_json(float value) {
  if (!std::isfinite(value)) return J(nullptr);
  return J(f32_shortest(value));
}

template <typename J>
J f64_json(double value) {
  if (!std::isfinite(value)) return J(nullptr);
  return J(value);
}

template <typename J>
J optional_json(const std::optional<std::string>& text) {
  if (!text.has_value()) return J(nullptr);
  return J(*text);
}

template Json f32_json<Json>(float);
template OrderedJson f32_json<OrderedJson>(float);
template Json f64_json<Json>(double);
template OrderedJson f64_json<OrderedJson>(double);
template Json optional_json<Json>(const std::optional<std::string>&);
template OrderedJson optional_json<OrderedJson>(const std::optional<std::string>&);

// The writer walks the value itself so that every float goes out in its
// shortest form: nlohmann's own number writer (Grisu2) now and then prints
// one digit too many (1.1872045e20f came out as 1.1872044999999999e+20).
// Strings, integers, booleans and null are still written by nlohmann, with
// error_handler_t::replace: text that is not valid UTF-8 is written with
// U+FFFD in place of the bad bytes instead of throwing. The layout is
// nlohmann's: compact without any white space; pretty with the indent per
// level, "key": value, and "{}" / "[]" for empty containers.
namespace {

template <typename J>
void write_leaf(std::string& out, const J& value) {
  out += value.dump(-1, ' ', false, J::error_handler_t::replace);
}

template <typename J>
void write_key(std::string& out, const typename J::object_t::key_type& key) {
  write_leaf(out, J(key));
}

void write_newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

// indent < 0: compact.
template <typename J>
void write_value(std::string& out, const J& value, int indent, int depth) {
  switch (value.type()) {
    case nlohmann::detail::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) write_newline(out, indent, depth + 1);
        write_key<J>(out, it.key());
        out += indent >= 0 ? ": " : ":";
        write_value(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) write_newline(out, indent, depth);
      out += '}';
      return;
    }
    case nlohmann::detail::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) write_newline(out, indent, depth + 1);
        write_value(out, item, indent, depth + 1);
      }
      if (indent >= 0) write_newline(out, indent, depth);
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::number_float:
      out += float_text(value.template get<double>());
      return;
    default:
      write_leaf(out, value);
      return;
  }
}

template <typename J>
std::string dump_with(const J& value, int indent) {
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

}  // namespace

std::string float_text(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // The fewest significant digits that read back as this double.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string out;
  if (sci[0] == '-') {
    out = "-";
    sci.erase(0, 1);
  }
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exp10 = std::atoi(sci.c_str() + e + 1);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." +
           digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

std::string dump_compact(const Json& value) { return dump_with(value, -1); }

std::string dump_compact(const OrderedJson& value) { return dump_with(value, -1); }

std::string dump_pretty(const Json& value) { return dump_with(value, 2); }

std::string dump_pretty(const OrderedJson& value) { return dump_with(value, 2); }

std::string ok_envelope() { return R"({"ok":true})"; }

std::string error_envelope(const std::string& message) {
  Json j = Json::object();
  j["error"] = message;
  j["ok"] = false;
  return dump_compact(j);
}

}  // namespace quillon::core
