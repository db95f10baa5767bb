/*
 * Turns the inference settings into config.json text and back, and computes the defaults used when
 * that file gives no usable record. Loading reads the bytes, checks them as UTF-8, runs them
 * through the record schema and copies the resulting items by position into the struct. Saving
 * goes the other way, from struct to ordered JSON to a whole-file replacement. Both directions
 * take their keys from one name table, so the table, the schema and the positional copies must
 * change together.
 */
#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/json.h"
#include "core/text.h"
#include "platform/file_sync.h"
#include "platform/system.h"

namespace quillon::config {

namespace {

// The position is the contract: the schema, the reader and the writer all index this table. A new
// or moved name needs the same change in each, and in the loop bound of
// match_inference_config_field.
constexpr const char* kFieldNames[] = {"context_length", "threads",    "gpu_layers",
                                       "temperature",    "top_p",      "max_tokens",
                                       "enable_thinking", "system_prompt"};

}  // namespace

std::uint32_t default_thread_count(unsigned logical_processors) {
  const unsigned count = logical_processors == 0 ? 8u : logical_processors;
  // The test keeps the unsigned subtraction from wrapping: 1 - 2 would become huge and end up as
  // 16 threads. As written, 1 gives 0 and then 4, 12 gives 10, and 32 gives 30 and then 16.
  const unsigned less_two = count > 2 ? count - 2 : 0u;
  return std::max(4u, std::min(less_two, 16u));
}

InferenceConfig default_inference_config() {
  InferenceConfig config;
  config.threads = default_thread_count(platform::logical_processor_count());
  return config;
}

// Returns the table index plus one, which frees 0 for "no match": "gpu_layers" at index 2 gives 3.
int match_inference_config_field(std::string_view key) {
  for (int i = 0; i < 8; ++i) {
    if (key == kFieldNames[i]) return i + 1;
  }
  return 0;
}

const core::Schema& inference_config_schema() {
  using core::Schema;
  // Built once, at the first call; the static pointer keeps the schema alive, so the returned
  // reference stays valid.
  static const std::shared_ptr<const Schema> schema = Schema::record(
      "InferenceConfig", {
                             {kFieldNames[0], Schema::u32()},
                             {kFieldNames[1], Schema::u32()},
                             {kFieldNames[2], Schema::i32()},
                             {kFieldNames[3], Schema::f32()},
                             {kFieldNames[4], Schema::f32()},
                             {kFieldNames[5], Schema::u32()},
                             {kFieldNames[6], Schema::boolean()},
                             {kFieldNames[7], Schema::string()},
                         });
  return *schema;
}

InferenceConfig inference_config_from_value(const core::Value& value) {
  // Items are taken by position without a check, so `value` must have been read with
  // inference_config_schema().
  const auto& items = value.items();
  InferenceConfig config;
  config.context_length = items[0].u32();
  config.threads = items[1].u32();
  config.gpu_layers = items[2].i32();
  config.temperature = items[3].f32();
  config.top_p = items[4].f32();
  config.max_tokens = items[5].u32();
  config.enable_thinking = items[6].boolean();
  config.system_prompt = items[7].str();
  return config;
}

Result<InferenceConfig, core::ReadError> parse_inference_config(std::string_view text) {
  auto value = core::read_record(text, inference_config_schema(), core::Trailing::kForbid);
  if (!value.has_value()) return std::move(value).error();
  return inference_config_from_value(value.value());
}

InferenceConfig load_inference_config(const std::filesystem::path& data_dir) {
  // All or nothing: any problem with the file gives the full defaults, and the
  // file is left as it is.
  std::ifstream in(data_dir / "config.json", std::ios::binary);
  if (!in) return default_inference_config();
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return default_inference_config();
  const std::string text = std::move(buffer).str();
  if (!core::is_valid_utf8(text)) return default_inference_config();
  auto parsed = parse_inference_config(text);
  if (!parsed.has_value()) return default_inference_config();
  return std::move(parsed).value();
}

std::string inference_config_to_pretty_json(const InferenceConfig& config) {
  core::OrderedJson j = core::OrderedJson::object();
  j[kFieldNames[0]] = config.context_length;
  j[kFieldNames[1]] = config.threads;
  j[kFieldNames[2]] = config.gpu_layers;
  // Goes through the shortest 32-bit form, so 0.6f is written as 0.6 and not as
  // 0.6000000238418579.
  j[kFieldNames[3]] = core::f32_json<core::OrderedJson>(config.temperature);
  j[kFieldNames[4]] = core::f32_json<core::OrderedJson>(config.top_p);
  j[kFieldNames[5]] = config.max_tokens;
  j[kFieldNames[6]] = config.enable_thinking;
  j[kFieldNames[7]] = config.system_prompt;
  return core::dump_pretty(j);
}

// save_inference_config does not call this; a caller that needs the file to load again tests
// first.
bool has_finite_floats(const InferenceConfig& config) {
  return std::isfinite(config.temperature) && std::isfinite(config.top_p);
}

Status save_inference_config(const std::filesystem::path& data_dir, const InferenceConfig& config) {
  namespace fs = std::filesystem;
  const fs::path target = data_dir / "config.json";
  std::error_code ec;
  const fs::file_status existing = fs::status(target, ec);
  // The replacement is a rename, which on POSIX ignores the old file's own mode, so the read-only
  // mark has to be tested here. A missing file skips the test and is created.
  if (!ec && fs::exists(existing) && (existing.permissions() & fs::perms::owner_write) == fs::perms::none) {
    return fail("config.json is read-only");
  }
  return platform::replace_file_whole(target, inference_config_to_pretty_json(config));
}

}  // namespace quillon::config
