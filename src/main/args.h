#pragma once
// The command line: mode choice, the port scan and the access token.

#include <cstdint>
#include <filesystem>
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

// The data folder: platform::data_parent_dir() joined with "QuillonDesktop".
// Used unchanged (not made absolute); computing it creates nothing.
std::filesystem::path app_data_dir();

}  // namespace quillon::app
