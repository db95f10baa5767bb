#pragma once
// The user's inference settings (config.json in the data folder).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/record_reader.h"
#include "core/result.h"

namespace quillon::config {

inline constexpr const char* kDefaultSystemPrompt =
    "You are Quillon, a concise, accurate local engineering assistant.";

struct InferenceConfig {
  std::uint32_t context_length = 4096;
  std::uint32_t threads = 6;
  std::int32_t gpu_layers = 99;
  float temperature = 0.6f;
  float top_p = 0.9f;
  std::uint32_t max_tokens = 768;
  bool enable_thinking = false;
  std::string system_prompt = kDefaultSystemPrompt;

  bool operator==(const InferenceConfig&) const = default;
};

// Processor count minus 2, clamped to 4..16; an unreported count (0) counts as 8.
std::uint32_t default_thread_count(unsigned logical_processors);

// The defaults, with `threads` from the machine's processor count.
InferenceConfig default_inference_config();

// 1..8 for the eight keys (byte for byte), 0 for any other key.
int match_inference_config_field(std::string_view key);

// The record's schema, named "InferenceConfig".
const core::Schema& inference_config_schema();
InferenceConfig inference_config_from_value(const core::Value& value);

// Parses config.json text by the file rule (nothing but white space may follow).
Result<InferenceConfig, core::ReadError> parse_inference_config(std::string_view text);

// config.json in `data_dir`, or the defaults on any failure. Never fails.
InferenceConfig load_inference_config(const std::filesystem::path& data_dir);

// The written form: pretty, two-space indent, fields in order, floats in their
// 32-bit shortest form, no line feed at the end.
std::string inference_config_to_pretty_json(const InferenceConfig& config);

// True when both floats are finite: only such a record has a written form
// that loads again (a non-finite float is written null).
bool has_finite_floats(const InferenceConfig& config);

// Replaces config.json in `data_dir` whole with the written form: the text
// goes to a temporary file of its own in the same folder
// (config.json.<8 hex digits>.tmp), is flushed to the disk and then
// renamed over config.json, so a crash leaves the old file or the new one,
// never a part. A config.json whose owner lacks write permission is left as
// it is (the user marked it read-only) and reported as an error. Not safe
// for two callers at once on the same folder: the caller serializes.
Status save_inference_config(const std::filesystem::path& data_dir, const InferenceConfig& config);

}  // namespace quillon::config
