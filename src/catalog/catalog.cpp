/*
 * Builds the six-row model table in memory on demand and answers lookups and recommendations about
 * it. Two builders, one per model family, fill in the values their rows share, and catalog_models
 * passes them what differs. Download addresses start with the host that model_host takes from the
 * environment, so a change there shows in the next list built. The ids returned by
 * recommend_model_id are literals that must stay equal to ids in the table, since nothing checks
 * them against it.
 */
#include "catalog/catalog.h"

#include "platform/system.h"

namespace quillon::catalog {

namespace {

// The two repositories of the organisation that publishes the model files.
constexpr std::string_view kFlagshipRepo = "Qwen4-35B-A3B-Quillon-GGUF";
constexpr std::string_view kCompactRepo = "Qwen3.5-4B-Quillon-v3-GGUF";

// The auxiliary file that the three flagship editions share.
constexpr std::string_view kAuxiliaryFile = "Qwen4-35B-A3B-Quillon-Vellum-IQ4_NL.gguf";
// More than 32 bits can hold, as are several of the row sizes, so sizes stay 64-bit all the way.
constexpr std::uint64_t kAuxiliarySize = 11520260960ULL;

// The texts below are ASCII except the middle dot U+00B7 (UTF-8 C2 B7).
CatalogModel flagship(const std::string& host, std::string id, std::string quant,
                      std::string filename, std::uint64_t size, std::uint32_t min_ram,
                      std::string note) {
  CatalogModel m;
  m.id = std::move(id);
  m.title = "Qwen4-35B-A3B-Quillon";
  m.quant = std::move(quant);
  // Must come before the next line, which moves the file name away.
  m.download_url = model_file_url(host, kFlagshipRepo, filename);
  m.filename = std::move(filename);
  m.size_bytes = size;
  m.min_ram_gb = min_ram;
  m.target_note = std::move(note);
  m.ppl = "8.266";
  m.gsm8k = "93.3%";
  m.jbb_refusal = "1/30";
  m.agent_pass = "20/20";
  m.is_flagship = true;
  // The three auxiliary fields are set together, because readers take a missing name to mean a
  // missing URL and a size of 0.
  m.auxiliary_filename = std::string(kAuxiliaryFile);
  m.auxiliary_url = model_file_url(host, kFlagshipRepo, kAuxiliaryFile);
  m.auxiliary_size_bytes = kAuxiliarySize;
  return m;
}

CatalogModel compact(const std::string& host, std::string id, std::string quant,
                     std::string filename, std::uint64_t size, std::uint32_t min_ram,
                     std::string note) {
  CatalogModel m;
  m.id = std::move(id);
  m.title = "Qwen3.5-4B-Quillon v3";
  m.quant = std::move(quant);
  m.download_url = model_file_url(host, kCompactRepo, filename);
  m.filename = std::move(filename);
  m.size_bytes = size;
  m.min_ram_gb = min_ram;
  m.target_note = std::move(note);
  m.ppl = "10.596";
  m.gsm8k = "78.3%";
  m.jbb_refusal = "0/30";
  m.agent_pass = "20/20";
  // The auxiliary fields keep their defaults (no name, no URL, size 0), which marks the row as a
  // single-file model.
  m.is_flagship = false;
  return m;
}

}  // namespace

std::string model_host() {
  std::string host = platform::env("QUILLON_MODEL_HOST").value_or("");
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty()) return kDefaultModelHost;
  return host;
}

std::string model_file_url(std::string_view host, std::string_view repo, std::string_view file) {
  std::string url;
  // The fixed pieces are 9 and 14 characters, 23 together, so 24 extra is enough for a single
  // allocation.
  url.reserve(host.size() + repo.size() + file.size() + 24);
  url.append(host).append("/Corvane/").append(repo).append("/resolve/main/").append(file);
  return url;
}

std::vector<CatalogModel> catalog_models() {
  // Read once, so that all rows of one list name the same host.
  const std::string host = model_host();
  std::vector<CatalogModel> rows;
  rows.reserve(6);
  rows.push_back(flagship(host, "qwen4-35b-a3b-edge-iq2_xs",
                          "Edge IQ2_XS · Split Tidewell · 3.0B Active",
                          "Qwen4-35B-A3B-Quillon-Edge-IQ2_XS.gguf", 7030848640ULL, 12,
                          "12 GB+ RAM · Split Tidewell (<20 MB mmap) · 53.3 GPU / 5.9 CPU tok/s"));
  rows.push_back(flagship(host, "qwen4-35b-a3b-balanced-q3_k_m",
                          "Balanced Q3_K_M · Split Tidewell · 3.0B Active",
                          "Qwen4-35B-A3B-Quillon-Balanced-Q3_K_M.gguf", 10016144512ULL, 16,
                          "16 GB+ RAM · Split Tidewell (<20 MB mmap) · 67.6 GPU / 5.8 CPU tok/s"));
  rows.push_back(flagship(host, "qwen4-35b-a3b-pro-q4_k_m",
                          "Pro Q4_K_M · Split Tidewell · 3.0B Active",
                          "Qwen4-35B-A3B-Quillon-Pro-Q4_K_M.gguf", 12100713600ULL, 16,
                          "16 GB+ Workstation · Peak 4-bit MoE · 83.4 GPU / 5.9 CPU tok/s"));
  rows.push_back(compact(host, "quillon-v3-q3_k_m", "Q3_K_M · imatrix · Compact",
                         "Qwen3.5-4B-Quillon-v3-Q3_K_M.gguf", 2022202240ULL, 4,
                         "4-6 GB RAM · Single-file compact fallback"));
  rows.push_back(compact(host, "quillon-v3-iq4_xs", "IQ4_XS · imatrix · Compact",
                         "Qwen3.5-4B-Quillon-v3-IQ4_XS.gguf", 2246898560ULL, 6,
                         "6-8 GB RAM · Single-file compact fallback"));
  rows.push_back(compact(host, "quillon-v3-q4_k_m", "Q4_K_M · imatrix · Compact",
                         "Qwen3.5-4B-Quillon-v3-Q4_K_M.gguf", 2404062080ULL, 8,
                         "8 GB RAM · Single-file compact fallback"));
  return rows;
}

std::optional<CatalogModel> find_catalog_model(std::string_view id) {
  // The temporary list lives until the loop ends and belongs to this call alone, so the matching
  // row can be moved out of it.
  for (auto& row : catalog_models()) {
    if (row.id == id) return std::move(row);
  }
  return std::nullopt;
}

std::string recommend_model_id(double gib) {
  // Written as ">=" tests so that NaN falls through to the smallest row.
  if (gib >= 15.5) return "qwen4-35b-a3b-balanced-q3_k_m";
  if (gib >= 11.5) return "qwen4-35b-a3b-edge-iq2_xs";
  if (gib >= 7.5) return "quillon-v3-q4_k_m";
  if (gib >= 5.5) return "quillon-v3-iq4_xs";
  return "quillon-v3-q3_k_m";
}

}  // namespace quillon::catalog
