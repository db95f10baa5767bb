#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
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

// nlohmann values go out through the one writer, leaf by leaf: its own
// number writer (Grisu2) now and then prints one digit too many
// (1.1872045e20f came out as 1.1872044999999999e+20), and text that is not
// UTF-8 must be replaced, not thrown at.
namespace {

template <typename J>
void write_value(JsonWriter& w, const J& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::object:
      w.begin_object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        w.key(it.key());
        write_value(w, it.value());
      }
      w.end_object();
      return;
    case nlohmann::detail::value_t::array:
      w.begin_array();
      for (const auto& item : value) write_value(w, item);
      w.end_array();
      return;
    case nlohmann::detail::value_t::string:
      w.string(value.template get_ref<const typename J::string_t&>());
      return;
    case nlohmann::detail::value_t::boolean:
      w.boolean(value.template get<bool>());
      return;
    case nlohmann::detail::value_t::number_integer:
      w.integer(value.template get<std::int64_t>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
      w.integer(value.template get<std::uint64_t>());
      return;
    case nlohmann::detail::value_t::number_float:
      w.f64(value.template get<double>());
      return;
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::binary:     // never built by the program
    case nlohmann::detail::value_t::discarded:  // a failed parse, never written
      w.null();
      return;
  }
}

template <typename J>
std::string dump_with(const J& value, JsonWriter::Style style) {
  std::string out;
  JsonWriter w(out, style);
  write_value(w, value);
  return out;
}

}  // namespace

void write_json(JsonWriter& writer, const Json& value) { write_value(writer, value); }
void write_json(JsonWriter& writer, const OrderedJson& value) { write_value(writer, value); }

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

std::string dump_compact(const Json& value) { return dump_with(value, JsonWriter::Style::kCompact); }

std::string dump_compact(const OrderedJson& value) { return dump_with(value, JsonWriter::Style::kCompact); }

std::string dump_pretty(const Json& value) { return dump_with(value, JsonWriter::Style::kPretty); }

std::string dump_pretty(const OrderedJson& value) { return dump_with(value, JsonWriter::Style::kPretty); }

std::string ok_envelope() { return R"({"ok":true})"; }

std::string error_envelope(const std::string& message) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.member("error", message);
  w.member("ok", false);
  w.end_object();
  return out;
}

}  // namespace quillon::core
