/*
 * Pins the model catalog's contents and behaviour: the exact rows, lookup by id, the
 * recommendation for a given amount of memory, and the download host. The rows' URLs are built
 * from an environment variable, so tests that compare whole URLs fix that variable with a scoped
 * guard before asking for the rows. Row positions are shared knowledge here: the first three rows
 * are the flagship model, the last three the compact one, and several tests index into that order.
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>
#include "platform/system.h"

namespace quillon::catalog {
namespace {

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the variable is changed, because the pointer from getenv may
    // stop being valid once the environment is modified.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      quillon::platform::set_env(name, value);
    } else {
      quillon::platform::set_env(name, std::nullopt);
    }
  }
  // Puts back what the constructor found. A variable that was set but empty is restored as empty,
  // while one that was absent is removed again.
  ~ScopedEnv() {
    if (old_) {
      quillon::platform::set_env(name_, old_->c_str());
    } else {
      quillon::platform::set_env(name_, std::nullopt);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// Ends in a slash, so a filename can be appended directly to give the expected download URL.
const std::string kFlagshipBase =
    "https://huggingface.co/Corvane/Qwen4-35B-A3B-Quillon-GGUF/resolve/main/";
const std::string kCompactBase =
    "https://huggingface.co/Corvane/Qwen3.5-4B-Quillon-v3-GGUF/resolve/main/";

TEST(Catalog, SixRowsWithTheirFiguresInOrder) {
  // Without this, a host set in the developer's own environment would change every URL checked
  // below.
  ScopedEnv host("QUILLON_MODEL_HOST", nullptr);
  struct Row {
    const char* id;
    const char* quant;
    const char* filename;
    std::uint64_t size;
    std::uint32_t min_ram;
    const char* note;
  };
  // The order is part of what is checked. Other tests refer to rows by index, so inserting or
  // moving a row means updating them too.
  const Row expected[] = {
      {"qwen4-35b-a3b-edge-iq2_xs", "Edge IQ2_XS \u00b7 Split Tidewell \u00b7 3.0B Active",
       "Qwen4-35B-A3B-Quillon-Edge-IQ2_XS.gguf", 7030848640ULL, 12,
       "12 GB+ RAM \u00b7 Split Tidewell (<20 MB mmap) \u00b7 53.3 GPU / 5.9 CPU tok/s"},
      {"qwen4-35b-a3b-balanced-q3_k_m", "Balanced Q3_K_M \u00b7 Split Tidewell \u00b7 3.0B Active",
       "Qwen4-35B-A3B-Quillon-Balanced-Q3_K_M.gguf", 10016144512ULL, 16,
       "16 GB+ RAM \u00b7 Split Tidewell (<20 MB mmap) \u00b7 67.6 GPU / 5.8 CPU tok/s"},
      {"qwen4-35b-a3b-pro-q4_k_m", "Pro Q4_K_M \u00b7 Split Tidewell \u00b7 3.0B Active",
       "Qwen4-35B-A3B-Quillon-Pro-Q4_K_M.gguf", 12100713600ULL, 16,
       "16 GB+ Workstation \u00b7 Peak 4-bit MoE \u00b7 83.4 GPU / 5.9 CPU tok/s"},
      {"quillon-v3-q3_k_m", "Q3_K_M \u00b7 imatrix \u00b7 Compact", "Qwen3.5-4B-Quillon-v3-Q3_K_M.gguf",
       2022202240ULL, 4, "4-6 GB RAM \u00b7 Single-file compact fallback"},
      {"quillon-v3-iq4_xs", "IQ4_XS \u00b7 imatrix \u00b7 Compact", "Qwen3.5-4B-Quillon-v3-IQ4_XS.gguf",
       2246898560ULL, 6, "6-8 GB RAM \u00b7 Single-file compact fallback"},
      {"quillon-v3-q4_k_m", "Q4_K_M \u00b7 imatrix \u00b7 Compact", "Qwen3.5-4B-Quillon-v3-Q4_K_M.gguf",
       2404062080ULL, 8, "8 GB RAM \u00b7 Single-file compact fallback"},
  };

  const std::vector<CatalogModel> rows = catalog_models();
  // Must stop the test on a mismatch: the loop runs over the returned rows and would read past the
  // end of the expected table if there were more than six.
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    const CatalogModel& m = rows[i];
    const bool flagship = i < 3;
    EXPECT_EQ(m.id, expected[i].id);
    EXPECT_EQ(m.title, flagship ? "Qwen4-35B-A3B-Quillon" : "Qwen3.5-4B-Quillon v3");
    EXPECT_EQ(m.quant, expected[i].quant);
    EXPECT_EQ(m.filename, expected[i].filename);
    EXPECT_EQ(m.download_url, (flagship ? kFlagshipBase : kCompactBase) + expected[i].filename);
    EXPECT_EQ(m.size_bytes, expected[i].size);
    EXPECT_EQ(m.min_ram_gb, expected[i].min_ram);
    EXPECT_EQ(m.target_note, expected[i].note);
    EXPECT_EQ(m.ppl, flagship ? "8.266" : "10.596");
    EXPECT_EQ(m.gsm8k, flagship ? "93.3%" : "78.3%");
    EXPECT_EQ(m.jbb_refusal, flagship ? "1/30" : "0/30");
    EXPECT_EQ(m.agent_pass, "20/20");
    EXPECT_EQ(m.is_flagship, flagship);
    // The three flagship rows name one and the same auxiliary file. Compact rows have neither name
    // nor URL, and a size of zero.
    if (flagship) {
      EXPECT_EQ(m.auxiliary_filename, "Qwen4-35B-A3B-Quillon-Vellum-IQ4_NL.gguf");
      EXPECT_EQ(m.auxiliary_url, kFlagshipBase + "Qwen4-35B-A3B-Quillon-Vellum-IQ4_NL.gguf");
      EXPECT_EQ(m.auxiliary_size_bytes, 11520260960ULL);
    } else {
      EXPECT_EQ(m.auxiliary_filename, std::nullopt);
      EXPECT_EQ(m.auxiliary_url, std::nullopt);
      EXPECT_EQ(m.auxiliary_size_bytes, 0u);
    }
  }
}

TEST(Catalog, TextsAreAsciiButForMiddleDotsBetweenBlanks) {
  // Row 1's quant: 42 characters, 44 bytes (two middle dots of two bytes each).
  EXPECT_EQ(catalog_models()[0].quant.size(), 44u);
  for (const CatalogModel& m : catalog_models()) {
    for (const std::string* text : {&m.id, &m.title, &m.quant, &m.filename, &m.download_url,
                                    &m.target_note, &m.ppl, &m.gsm8k, &m.jbb_refusal,
                                    &m.agent_pass}) {
      SCOPED_TRACE(*text);
      for (std::size_t i = 0; i < text->size(); ++i) {
        const auto byte = static_cast<unsigned char>((*text)[i]);
        if (byte < 0x80) continue;
        // The only non-ASCII sequence is " \xC2\xB7 ".
        ASSERT_EQ(text->substr(i == 0 ? 0 : i - 1, 4), " \xC2\xB7 ");
        // Steps over 0xB7, which would otherwise be examined as the start of another sequence and
        // fail.
        ++i;
      }
    }
  }
}

TEST(Catalog, EveryCallGivesAFreshCopy) {
  std::vector<CatalogModel> rows = catalog_models();
  // Changes both an element and the length, so a shared vector would show up in either of the two
  // checks that follow.
  rows[0].id = "changed";
  rows.pop_back();
  EXPECT_EQ(catalog_models().size(), 6u);
  EXPECT_EQ(catalog_models()[0].id, "qwen4-35b-a3b-edge-iq2_xs");
}

// Lookup neither folds case, trims blanks nor accepts a prefix, and an empty id finds nothing.
TEST(Catalog, FindMatchesIdsByteForByte) {
  struct Case {
    const char* id;
    std::optional<std::size_t> row;
  };
  const Case cases[] = {
      {"quillon-v3-iq4_xs", 4},
      {"qwen4-35b-a3b-edge-iq2_xs", 0},
      {"quillon-v3-q4_k_m", 5},
      {"QUILLON-V3-IQ4_XS", std::nullopt},
      {" quillon-v3-iq4_xs", std::nullopt},
      {"quillon-v3-iq4_xs ", std::nullopt},
      {"quillon-v3", std::nullopt},
      {"", std::nullopt},
  };
  const std::vector<CatalogModel> rows = catalog_models();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.id + "\"");
    const std::optional<CatalogModel> found = find_catalog_model(c.id);
    if (c.row) {
      ASSERT_TRUE(found.has_value());
      // Compares the whole record with the listed row, not just its id.
      EXPECT_EQ(*found, rows[*c.row]);
    } else {
      EXPECT_FALSE(found.has_value());
    }
  }
}

// Each limit is inclusive and lies half a GiB under the min_ram_gb of the row it selects: 15.5 for
// 16, 11.5 for 12, 7.5 for 8 and 5.5 for 6. So 15.5 gives the balanced row while 15.49999 drops to
// edge. Below 5.5 the smallest row is the answer, as it is for negative values and for NaN, which
// compares false against any limit.
TEST(Catalog, RecommendationThresholds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double gib;
    const char* id;
  };
  const Case cases[] = {
      {1000.0, "qwen4-35b-a3b-balanced-q3_k_m"},
      {inf, "qwen4-35b-a3b-balanced-q3_k_m"},
      {15.5, "qwen4-35b-a3b-balanced-q3_k_m"},
      {15.49999, "qwen4-35b-a3b-edge-iq2_xs"},
      {15.47, "qwen4-35b-a3b-edge-iq2_xs"},
      {11.5, "qwen4-35b-a3b-edge-iq2_xs"},
      {std::nextafter(11.5, 0.0), "quillon-v3-q4_k_m"},
      {7.5, "quillon-v3-q4_k_m"},
      {7.49, "quillon-v3-iq4_xs"},
      {5.5, "quillon-v3-iq4_xs"},
      {5.49, "quillon-v3-q3_k_m"},
      {0.0, "quillon-v3-q3_k_m"},
      {-1.0, "quillon-v3-q3_k_m"},
      {-inf, "quillon-v3-q3_k_m"},
      {nan, "quillon-v3-q3_k_m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gib);
    EXPECT_EQ(recommend_model_id(c.gib), c.id);
  }
  // The pro edition is never recommended.
  for (double gib = 0.0; gib < 64.0; gib += 0.25) EXPECT_NE(recommend_model_id(gib), "qwen4-35b-a3b-pro-q4_k_m");
}

TEST(Catalog, ModelHostComesFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* host;
  };
  const Case cases[] = {
      {nullptr, "https://huggingface.co"},
      {"", "https://huggingface.co"},
      {"/", "https://huggingface.co"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://mirror.example//", "https://mirror.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    // Lives for one pass of the loop, so each case is undone before the next is applied. It must
    // come before the catalog calls, which pick up the host when they run.
    ScopedEnv env("QUILLON_MODEL_HOST", c.value);
    EXPECT_EQ(model_host(), c.host);
    const std::vector<CatalogModel> rows = catalog_models();
    EXPECT_EQ(rows[1].download_url, std::string(c.host) +
                                        "/Corvane/Qwen4-35B-A3B-Quillon-GGUF/resolve/main/"
                                        "Qwen4-35B-A3B-Quillon-Balanced-Q3_K_M.gguf");
    // The auxiliary file follows the host override too; otherwise a mirror would serve only half
    // of a flagship model.
    EXPECT_EQ(rows[1].auxiliary_url, std::string(c.host) +
                                         "/Corvane/Qwen4-35B-A3B-Quillon-GGUF/resolve/main/"
                                         "Qwen4-35B-A3B-Quillon-Vellum-IQ4_NL.gguf");
    // Row 3 is the first compact row and covers the second repository path.
    EXPECT_EQ(rows[3].download_url, std::string(c.host) +
                                        "/Corvane/Qwen3.5-4B-Quillon-v3-GGUF/resolve/main/"
                                        "Qwen3.5-4B-Quillon-v3-Q3_K_M.gguf");
  }
}

}  // namespace
}  // namespace quillon::catalog
