#pragma once
// The command line: mode choice, the port scan and the access token.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillon::app {

enum class Mode { kWindowed, kServeOnly, kSelfCheck };

// Exact, case-sensitive matching over every argument, the first included:
// "--self-check" anywhere wins, else "--serve-only" anywhere, else windowed.
Mode choose_mode(const std::vector<std::string>& args);

// The serve-only port: the first "--port" followed by a valid port value
// ("+"? digits, at most 65535) decides; an invalid value is skipped and the
// walk goes on from it; 0 when none.
std::uint16_t scan_port(const std::vector<std::string>& args);

// 32 characters from A-Z, a-z, 0-9, each drawn uniformly from the secure
// generator by rejection sampling on the top 6 bits.
std::string generate_token();

// The token alphabet, in index order.
inline constexpr const char* kTokenAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// generate_token's rule over any source of 32-bit draws (tests feed chosen values).
std::string generate_token_from(const std::function<std::uint32_t()>& draw);

// The data folder: platform::data_parent_dir() joined with "QuillonDesktop".
// Used unchanged (not made absolute); computing it creates nothing.
std::filesystem::path app_data_dir();

}  // namespace quillon::app
