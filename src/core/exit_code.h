#pragma once
// The process's exit codes, shared by every mode and the window.

namespace quillon::core {

// Every start-up failure (runtime, port, standard output, server thread,
// window, browser view) ends the process with this code after its report on
// standard error; a normal end is 0. No other code is used.
inline constexpr int kStartupFailureExitCode = 101;

}  // namespace quillon::core
