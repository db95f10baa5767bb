#include "main/self_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "catalog/catalog.h"
#include "core/version.h"
#include "net/http_client.h"
#include "core/json.h"
#include "engine/engine.h"
#include "platform/system.h"

namespace quillon::app {

namespace {

// The self-check runs no server, so nothing ever compares this token.
constexpr const char* kPlaceholderToken = "self-check";

constexpr int kStartupFailure = 101;

// Writes the whole text to standard output and flushes it. A process without
// a standard output (closed descriptor) discards the report silently; any
// other write failure is an error.
Status write_stdout(const std::string& text) {
  errno = 0;
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
  const bool flushed = written == text.size() && std::fflush(stdout) == 0;
  if (flushed) return ok();
  const int error = errno;
  std::clearerr(stdout);
  if (error == EBADF) return ok();
  return fail(error != 0 ? std::strerror(error) : "short write");
}

}  // namespace

std::string self_check_report(const state::AppState& state, bool engine_installed) {
  core::Json report = core::Json::object();
  report["app"] = "QuillonDesktop";
  report["catalog_count"] = catalog::catalog_models().size();
  report["data_dir"] = platform::path_to_text(state.data_dir);
  report["engine_installed"] = engine_installed;
  report["ok"] = true;
  // Recomputed from the rounded figure on purpose: near a threshold it can
  // differ from the state's own pick, which used the unrounded size.
  report["recommended_model_id"] = catalog::recommend_model_id(state.total_ram_gb);
  report["total_ram_gb"] = core::f64_json(state.total_ram_gb);
  report["version"] = kVersion;
  return core::dump_pretty(report);
}

int run_self_check(const std::filesystem::path& data_dir) {
  // The state comes first, so the folders exist even when the runtime fails.
  std::shared_ptr<state::AppState> state = state::build_app_state(data_dir, kPlaceholderToken);

  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& error) {
    std::cerr << "Failed building the asynchronous runtime: " << error.what() << "\n";
    return kStartupFailure;
  }

  std::optional<bool> installed;
  std::exception_ptr failure;
  try {
    boost::asio::co_spawn(*runtime, engine::engine_status(*state->engine),
                          [&](std::exception_ptr error, engine::EngineStatus status) {
                            failure = error;
                            if (!error) installed = status.installed;
                          });
    runtime->run();
  } catch (...) {
    failure = std::current_exception();
  }
  runtime.reset();
  if (failure || !installed.has_value()) {
    std::string why = "the engine status did not arrive";
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      why = error.what();
    } catch (...) {
    }
    std::cerr << "Failed reading the engine status: " << why << "\n";
    return kStartupFailure;
  }

  const Status written = write_stdout(self_check_report(*state, *installed) + "\n");
  if (!written.has_value()) {
    std::cerr << "Failed writing the self-check report: " << written.error().message << "\n";
    return kStartupFailure;
  }
  return 0;
}

}  // namespace quillon::app
