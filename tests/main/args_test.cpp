#include "main/args.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include "platform/system.h"

namespace quillon::app {
namespace {

using Args = std::vector<std::string>;

TEST(ChooseMode, ExactMatchesAnywhere) {
  struct Case {
    Args args;
    Mode mode;
  };
  const Case cases[] = {
      {{"quillon-desktop"}, Mode::kWindowed},
      {{}, Mode::kWindowed},
      {{"q", "--self-check"}, Mode::kSelfCheck},
      {{"q", "--self-check", "--serve-only"}, Mode::kSelfCheck},
      {{"q", "--serve-only", "--self-check"}, Mode::kSelfCheck},
      {{"q", "--self-check", "--port", "80"}, Mode::kSelfCheck},
      {{"q", "--serve-only"}, Mode::kServeOnly},
      {{"q", "--serve-only", "--serve-only"}, Mode::kServeOnly},
      {{"q", "--port", "80", "--serve-only"}, Mode::kServeOnly},
      {{"q", "--port", "80"}, Mode::kWindowed},
      // The first argument, the program's path, takes part too.
      {{"--self-check"}, Mode::kSelfCheck},
      {{"--serve-only", "x"}, Mode::kServeOnly},
      // Other letter case, glued values, blanks and prefixes match nothing.
      {{"q", "--SELF-CHECK"}, Mode::kWindowed},
      {{"q", "--Serve-Only"}, Mode::kWindowed},
      {{"q", "--self-check=1"}, Mode::kWindowed},
      {{"q", "--serve-only=true"}, Mode::kWindowed},
      {{"q", " --self-check"}, Mode::kWindowed},
      {{"q", "-self-check"}, Mode::kWindowed},
      {{"q", "--self-check", "extra"}, Mode::kSelfCheck},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    EXPECT_EQ(choose_mode(c.args), c.mode);
  }
}

TEST(ScanPort, FirstValidValueAfterPortDecides) {
  struct Case {
    Args args;
    std::uint16_t port;
  };
  const Case cases[] = {
      {{"q", "--serve-only", "--port", "80"}, 80},
      {{"q", "--port", "80", "--serve-only"}, 80},
      {{"q", "--serve-only", "--port", "+80"}, 80},
      {{"q", "--port", "00080"}, 80},
      {{"q", "--port", "0"}, 0},
      {{"q", "--port", "65535"}, 65535},
      {{"q", "--port", "65536"}, 0},
      {{"q", "--port", "99999999999999999999"}, 0},
      {{"q", "--port", "000000000000000065535"}, 65535},
      {{"q", "--port", "-1"}, 0},
      {{"q", "--port", "abc"}, 0},
      {{"q", "--port", ""}, 0},
      {{"q", "--port", "+"}, 0},
      {{"q", "--port", "-"}, 0},
      {{"q", "--port", "++80"}, 0},
      {{"q", "--port", " 80"}, 0},
      {{"q", "--port", "80 "}, 0},
      {{"q", "--port", "8o"}, 0},
      {{"q", "--port", "0x50"}, 0},
      {{"q", "--port", "\xd9\xa8"}, 0},  // ARABIC-INDIC DIGIT EIGHT is no decimal digit here
      {{"q", "--serve-only", "--port", "abc", "--port", "90"}, 90},
      {{"q", "--serve-only", "--port", "70", "--port", "90"}, 70},
      {{"q", "--port", "--port", "80"}, 80},
      {{"q", "--port", "65536", "--port", "1"}, 1},
      {{"q", "--serve-only", "--port"}, 0},
      {{"q", "--PORT", "80"}, 0},
      {{"q", "--port=80"}, 0},
      {{"--port", "81"}, 81},  // the program's path is walked too
      {{"q", "80", "--port"}, 0},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    EXPECT_EQ(scan_port(c.args), c.port);
  }
}

TEST(Token, RejectionRuleOnChosenDraws) {
  const std::string alphabet = kTokenAlphabet;
  ASSERT_EQ(alphabet.size(), 62u);

  // Each draw's top 6 bits pick the symbol; 62 and 63 are drawn again.
  struct Case {
    std::uint32_t draw;
    std::optional<char> symbol;  // nullopt: rejected
  };
  const Case cases[] = {
      {0x00000000u, 'A'},
      {0x03FFFFFFu, 'A'},           // low bits do not matter
      {25u << 26, 'Z'},
      {26u << 26, 'a'},
      {51u << 26, 'z'},
      {52u << 26, '0'},
      {(62u << 26) - 1, '9'},        // the largest accepted value
      {62u << 26, std::nullopt},     // the smallest rejected value
      {0xFFFFFFFFu, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draw);
    // The chosen value first, then a stream of 'B' draws.
    int calls = 0;
    const std::string token = generate_token_from([&]() -> std::uint32_t {
      return calls++ == 0 ? c.draw : (1u << 26);
    });
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(calls, c.symbol ? 32 : 33);
    EXPECT_EQ(token, c.symbol ? *c.symbol + std::string(31, 'B') : std::string(32, 'B'));
  }

  // Walking all 64 top-bit values in turn yields the alphabet in order, skipping 62 and 63.
  std::uint32_t next = 0;
  auto cycle = [&]() -> std::uint32_t { return (next++ % 64) << 26; };
  EXPECT_EQ(generate_token_from(cycle), alphabet.substr(0, 32));
  EXPECT_EQ(generate_token_from(cycle), alphabet.substr(32, 30) + "AB");
}

TEST(Token, SecureTokensUseTheAlphabetUniformly) {
  const std::string alphabet = kTokenAlphabet;
  constexpr int kTokens = 20000;  // 640,000 symbols, about 10,323 per symbol
  std::array<long, 256> counts{};
  std::set<std::string> seen;
  for (int i = 0; i < kTokens; ++i) {
    const std::string token = generate_token();
    ASSERT_EQ(token.size(), 32u);
    for (char c : token) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << "symbol " << int(c);
      ++counts[static_cast<unsigned char>(c)];
    }
    seen.insert(token);
  }
  // Independent draws: no token repeats (a repeat has odds near 2^-180).
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kTokens));

  // Chi-square over 62 symbols (61 degrees of freedom: mean 61, sd 11). A fair
  // generator exceeds the fixed bound 160 with odds of about one in 10^10,
  // while folding 62 and 63 onto two symbols ("% 62") scores near 18,000
  // and never drawing one symbol near 10,000.
  const double expected = 32.0 * kTokens / 62.0;
  double chi2 = 0;
  for (char c : alphabet) {
    const double d = static_cast<double>(counts[static_cast<unsigned char>(c)]) - expected;
    chi2 += d * d / expected;
  }
  EXPECT_LT(chi2, 160.0);
}

class AppDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = quillon::platform::env("LOCALAPPDATA");
  }
  void TearDown() override {
    quillon::platform::set_env("LOCALAPPDATA", old_);
  }
  std::optional<std::string> old_;
};

TEST_F(AppDataDir, JoinsTheParentWithTheProgramFolder) {
  quillon::platform::set_env("LOCALAPPDATA", "/some/where");
  EXPECT_EQ(app_data_dir(), std::filesystem::path("/some/where/QuillonDesktop"));
  quillon::platform::set_env("LOCALAPPDATA", "rel/dir");
  EXPECT_EQ(app_data_dir(), std::filesystem::path("rel/dir/QuillonDesktop"));  // not made absolute
  quillon::platform::set_env("LOCALAPPDATA", "");
  EXPECT_EQ(app_data_dir(), std::filesystem::path("QuillonDesktop"));
  const std::filesystem::path missing = "/nonexistent-quillon-parent";
  quillon::platform::set_env("LOCALAPPDATA", quillon::platform::path_to_text(missing));
  EXPECT_EQ(app_data_dir(), missing / "QuillonDesktop");
  EXPECT_FALSE(std::filesystem::exists(missing));  // computing it creates nothing
}

}  // namespace
}  // namespace quillon::app
