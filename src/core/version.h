#pragma once
// The program's version, as the window title, the page, the state document,
// the self-check report and the user agents show it.

#define QUILLON_VERSION "3.0.1"

namespace quillon {

inline constexpr const char* kVersion = QUILLON_VERSION;

}  // namespace quillon
