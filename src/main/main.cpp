// The program's entry: collects the command line, chooses the mode and runs it.
// Start-up failures end the process with exit code 101 and a report on
// standard error: a fixed message, ": " and a description.

#include <exception>
#include <string>
#include <vector>

#include "core/text.h"
#include "main/args.h"
#include "main/runner.h"
#include "main/self_check.h"
#include "main/serve.h"
#include "platform/process_resources.h"
#include "platform/system.h"
#include "state/app_state.h"

namespace {

int startup_failure(const std::string& message, const std::string& description) {
  quillon::app::report_failure(message, description);
  return quillon::app::kStartupFailureExitCode;
}

int run(const std::vector<std::string>& args) {
  using quillon::app::Mode;
  Mode mode = quillon::app::choose_mode(args);
  if (mode == Mode::kSelfCheck) return quillon::app::run_self_check(quillon::app::app_data_dir());

  // Both serving modes: data folder, token, then the one shared state.
  auto data_dir = quillon::app::app_data_dir();
  auto token = quillon::app::generate_token();
  auto state = quillon::state::build_app_state(data_dir, std::move(token),
                                               quillon::state::app_options_from_environment());
  if (mode == Mode::kServeOnly) {
    return quillon::app::run_serve_only(data_dir, std::move(state), quillon::app::scan_port(args));
  }
  return quillon::app::run_windowed(data_dir, std::move(state));
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a closed standard stream would
  // otherwise be taken by the next one opened (the runtime's own), and the
  // reports would go into it.
  quillon::platform::ensure_standard_streams();
  quillon::platform::ignore_broken_pipe_signal();
  // Both listeners hold many connections; at the usual soft limit of 1,024
  // descriptors they would run out long before the hard limit does.
  (void)quillon::platform::raise_open_file_limit();
  try {
    // Every argument must be text before anything else happens.
    std::vector<std::string> args = quillon::platform::program_arguments(argc, argv);
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!quillon::core::is_valid_utf8(args[i])) {
        return startup_failure("Invalid command line",
                              "argument " + std::to_string(i) + " is not valid UTF-8 text");
      }
    }
    return run(args);
  } catch (const std::exception& error) {
    return startup_failure("Start-up failed", error.what());
  }
}
