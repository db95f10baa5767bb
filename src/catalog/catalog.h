#pragma once
// The built-in model catalog and the memory-based recommendation. Fixed
// data: nothing is read from or written to disk. Pure functions, callable
// from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::catalog {

// One catalog row. The fields are in the order in which the state document
// writes them.
struct CatalogModel {
  std::string id;            // unique, lower case
  std::string title;
  std::string quant;         // edition and quantization
  std::string filename;      // the GGUF file's name in the models folder
  std::string download_url;
  std::uint64_t size_bytes = 0;
  std::uint32_t min_ram_gb = 0;  // for display only
  std::string target_note;
  std::string ppl;
  std::string gsm8k;
  std::string jbb_refusal;
  std::string agent_pass;
  bool is_flagship = false;
  std::optional<std::string> auxiliary_filename;  // absent for single-file models
  std::optional<std::string> auxiliary_url;       // absent with the file name
  std::uint64_t auxiliary_size_bytes = 0;         // 0 when there is no auxiliary file

  bool operator==(const CatalogModel&) const = default;
};

// The default base URL of the model-file host.
inline constexpr const char* kDefaultModelHost = "https://huggingface.co";

// The base URL of the model-file host: QUILLON_MODEL_HOST when it is set and
// not empty (a scheme and host with an optional port, such as
// "http://127.0.0.1:8080"), else kDefaultModelHost. Trailing "/" are
// dropped. Read afresh at every call.
std::string model_host();

// host + "/Corvane/" + repo + "/resolve/main/" + file.
std::string model_file_url(std::string_view host, std::string_view repo, std::string_view file);

// The six rows, in catalog order, as a new list every call; their URLs use
// model_host().
std::vector<CatalogModel> catalog_models();

// A copy of the first row whose id equals `id` byte for byte (no trimming,
// letter case significant), or nullopt.
std::optional<CatalogModel> find_catalog_model(std::string_view id);

// The id of the recommended row for a memory size in GiB. Fixed thresholds
// (15.5, 11.5, 7.5, 5.5); NaN fails every comparison and gives the smallest row.
std::string recommend_model_id(double gib);

}  // namespace quillon::catalog
