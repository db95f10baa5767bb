#include "main/self_check.h"

#include <exception>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "core/version.h"
#include "net/http_client.h"
#include "core/json.h"
#include "engine/engine.h"
#include "main/runner.h"
#include "platform/system.h"

namespace quillon::app {

namespace {

// The self-check runs no server, so nothing ever compares this token.
constexpr const char* kPlaceholderToken = "self-check";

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

  std::optional<bool> installed;
  std::string why;
  auto ran = run_on_runtime([&]() -> boost::asio::awaitable<int> {
    try {
      installed = (co_await engine::engine_status(*state->engine)).installed;
    } catch (const std::exception& error) {
      why = error.what();
    }
    co_return 0;
  });
  if (!ran.has_value()) {
    report_failure("Failed building the asynchronous runtime", ran.error().message);
    return kStartupFailureExitCode;
  }
  if (!installed.has_value()) {
    report_failure("Failed reading the engine status", why.empty() ? "it did not arrive" : why);
    return kStartupFailureExitCode;
  }

  const Status written = write_stdout(self_check_report(*state, *installed) + "\n");
  if (!written.has_value()) {
    report_failure("Failed writing the self-check report", written.error().message);
    return kStartupFailureExitCode;
  }
  return 0;
}

}  // namespace quillon::app
