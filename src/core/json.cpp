#include "core/json.h"

#include <charconv>
#include <cmath>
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

// error_handler_t::replace: text that is not valid UTF-8 is written with
// U+FFFD in place of the bad bytes instead of throwing.
std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string ok_envelope() { return R"({"ok":true})"; }

std::string error_envelope(const std::string& message) {
  Json j = Json::object();
  j["error"] = message;
  j["ok"] = false;
  return dump_compact(j);
}

}  // namespace quillon::core
