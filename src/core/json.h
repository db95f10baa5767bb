#pragma once
// JSON values built by hand (nlohmann-json), written by core's one writer
// (core/json_writer.h). Include only from .cpp files: the library is heavy
// to compile.
//
// - `Json` (std::map underneath) keeps keys in byte order: use it for objects
//   built by hand, which go out with their keys in alphabetical order.
// - `OrderedJson` keeps insertion order: use it for records, whose fields go
//   out in their declared order.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/json_writer.h"

namespace quillon::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A 32-bit float written in its own shortest form; null when not finite.
template <typename J = Json>
J f32_json(float value);
// A 64-bit float; null when not finite.
template <typename J = Json>
J f64_json(double value);
// An optional text; null when absent.
template <typename J = Json>
J optional_json(const std::optional<std::string>& text);

// Writes a whole value through the writer (as one value of whatever the
// writer stands in).
void write_json(JsonWriter& writer, const Json& value);
void write_json(JsonWriter& writer, const OrderedJson& value);

// Compact form: no white space at all.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// Pretty form: two-space indent, "[]" for an empty list, no line feed at the end.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// The envelopes of the HTTP API, compact, keys alphabetical.
std::string ok_envelope();                               // {"ok":true}
std::string error_envelope(const std::string& message);  // {"error":...,"ok":false}

}  // namespace quillon::core
