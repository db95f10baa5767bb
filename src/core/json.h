#pragma once
// JSON writing on nlohmann-json. Include only from .cpp files: the library is
// heavy to compile.
//
// - `Json` (std::map underneath) keeps keys in byte order: use it for objects
//   built by hand, which go out with their keys in alphabetical order.
// - `OrderedJson` keeps insertion order: use it for records, whose fields go
//   out in their declared order.
// Both dump with only the escapes JSON requires, non-ASCII as UTF-8 (invalid
// UTF-8 replaced by U+FFFD), floats by float_text (shortest form, whole
// values with ".0"), non-finite as null.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quillon::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The double whose shortest decimal form is the shortest form of `value` as a
// 32-bit float (0.6f -> 0.6, 1.0f -> 1.0). Non-finite values pass through.
double f32_shortest(float value);

// A 32-bit float written in its own shortest form; null when not finite.
template <typename J = Json>
J f32_json(float value);
// A 64-bit float; null when not finite.
template <typename J = Json>
J f64_json(double value);
// An optional text; null when absent.
template <typename J = Json>
J optional_json(const std::optional<std::string>& text);

// A finite double in the shortest form that reads back to it: plain decimal
// for magnitudes from 1e-5 up to 1e16 (a whole value keeps ".0": 40.0,
// 0.001), exponent form beyond (1e300, 1.5e-7). "null" when not finite.
std::string float_text(double value);

// Compact form: no white space at all.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// Pretty form: two-space indent, "[]" for an empty list, no line feed at the end.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// Appends `text` as a JSON string, byte for byte as core::dump_compact
// writes it: quotation mark, backslash and control characters escaped
// (\b \t \n \f \r short, the others \u00xx), everything else as it
// stands, and text that is not valid UTF-8 as the writer replaces it.
void append_json_string(std::string& out, std::string_view text);

// The envelopes of the HTTP API, compact, keys alphabetical.
std::string ok_envelope();                               // {"ok":true}
std::string error_envelope(const std::string& message);  // {"error":...,"ok":false}

}  // namespace quillon::core
