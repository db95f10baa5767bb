#include "main/args.h"

#include <string_view>

#include "platform/system.h"

namespace quillon::app {

namespace {

constexpr std::size_t kTokenLength = 32;
constexpr std::uint32_t kAlphabetSize = 62;

// An optional single "+" and then at least one decimal digit, nothing else,
// at most 65535 (leading zeros allowed).
bool parse_port(std::string_view text, std::uint16_t& port) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;  // stops before the value can overflow
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

Mode choose_mode(const std::vector<std::string>& args) {
  bool serve_only = false;
  for (const std::string& arg : args) {
    if (arg == "--self-check") return Mode::kSelfCheck;
    if (arg == "--serve-only") serve_only = true;
  }
  return serve_only ? Mode::kServeOnly : Mode::kWindowed;
}

std::uint16_t scan_port(const std::vector<std::string>& args) {
  // A value that is no port is itself looked at next, so "--port --port 80" gives 80.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    std::uint16_t port = 0;
    if (args[i] == "--port" && parse_port(args[i + 1], port)) return port;
  }
  return 0;
}

std::string generate_token_from(const std::function<std::uint32_t()>& draw) {
  const std::string_view alphabet = kTokenAlphabet;
  std::string token;
  token.reserve(kTokenLength);
  while (token.size() < kTokenLength) {
    // The top 6 bits index 0..63; 62 and 63 are drawn again, so each of the
    // 62 symbols is equally likely (no modulo bias).
    const std::uint32_t index = draw() >> 26;
    if (index >= kAlphabetSize) continue;
    token.push_back(alphabet[index]);
  }
  return token;
}

std::string generate_token() { return generate_token_from(platform::secure_random_u32); }

std::filesystem::path app_data_dir() { return platform::data_parent_dir() / "QuillonDesktop"; }

}  // namespace quillon::app
