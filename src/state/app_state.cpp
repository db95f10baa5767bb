#include "state/app_state.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>

#include "catalog/catalog.h"
#include "net/http_client.h"
#include "platform/system.h"

namespace quillon::state {

namespace {

constexpr double kBytesPerGib = 1073741824.0;  // 2^30

// Folder failures are ignored on purpose: later reads in the folder fail and
// give their defaults, later writes report their own errors.
void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
}

}  // namespace

double round_one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

std::optional<std::chrono::milliseconds> parse_keep_alive_ms(std::string_view text) {
  long long ms = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, ms);
  if (ec != std::errc{} || ptr != end || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

AppOptions app_options_from_environment() {
  AppOptions options;
  if (auto text = platform::env("QUILLON_CHAT_KEEPALIVE_MS"); text.has_value()) {
    if (auto interval = parse_keep_alive_ms(*text)) options.chat_keep_alive = *interval;
  }
  return options;
}

std::shared_ptr<AppState> build_app_state(fs::path data_dir, std::string token, AppOptions options) {
  // The steps run in this order on purpose: the engine's record exists before
  // the models folder, and the agent's default record (with its listing)
  // before the last run would be read over it.
  create_folder(data_dir);

  const double gib = static_cast<double>(platform::total_physical_memory_bytes()) / kBytesPerGib;
  std::string recommended = catalog::recommend_model_id(gib);

  config::InferenceConfig config = config::load_inference_config(data_dir);

  std::shared_ptr<net::LoopbackClient> loopback = net::build_loopback_client();
  // The two download clients share one reading of the environment: the
  // extra roots of SSL_CERT_FILE are read and decoded once (a system bundle
  // there costs tens of milliseconds per reading).
  const net::DownloadSettings download_settings = net::download_client_settings();
  auto engine_downloads = std::make_shared<net::DownloadClient>(download_settings);
  auto engine = std::make_shared<engine::EngineManager>(
      data_dir, std::move(loopback), std::move(engine_downloads), options.engine_timings);

  const fs::path models_dir = data_dir / "models";
  create_folder(models_dir);
  auto model_downloads = std::make_shared<net::DownloadClient>(download_settings);
  auto downloader = std::make_shared<downloader::Downloader>(models_dir, std::move(model_downloads));

  const fs::path workspace_dir = data_dir / "workspace";
  const fs::path runs_dir = data_dir / "runs";
  create_folder(workspace_dir);
  create_folder(runs_dir);

  agent::AgentState agent_state = agent::load_latest_run(
      data_dir, agent::default_agent_state(workspace_dir, agent::list_workspace_files(workspace_dir)));
  auto agent = std::make_shared<agent::AgentManager>(std::move(agent_state), runs_dir);

  const double total_ram_gb = round_one_decimal(gib);
  auto workers = std::make_shared<workers::Workers>(data_dir, workers::load_workers(data_dir),
                                                    options.worker_timings);
  auto chat_store = std::make_shared<chats::ChatStore>(data_dir / "chats");

  // AppState holds locks and cannot be moved: it is built in place.
  return std::shared_ptr<AppState>(new AppState{
      std::move(token),
      std::move(data_dir),
      std::move(recommended),
      total_ram_gb,
      core::AsyncLocked<config::InferenceConfig>(std::move(config)),
      std::move(engine),
      std::move(downloader),
      std::move(agent),
      options.chat_keep_alive,
      std::move(workers),
      std::move(chat_store),
  });
}

}  // namespace quillon::state
