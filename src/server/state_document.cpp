// The state document that the page polls.

#include "server/state_document.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "downloader/gguf.h"
#include "platform/system.h"
#include "server/envelope.h"
#include "server/handlers.h"

// g++ 12 reports a false -Wmismatched-new-delete for Asio coroutine frames
// once they are inlined (the frame's operator new and delete do match).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quillon::server {

namespace {

namespace fs = std::filesystem;
using core::OrderedJson;

OrderedJson optional_text(const std::optional<std::string>& text) {
  return core::optional_json<OrderedJson>(text);
}

OrderedJson config_json(const state::InferenceConfig& c) {
  OrderedJson j = OrderedJson::object();
  j["context_length"] = c.context_length;
  j["threads"] = c.threads;
  j["gpu_layers"] = c.gpu_layers;
  j["temperature"] = core::f32_json<OrderedJson>(c.temperature);
  j["top_p"] = core::f32_json<OrderedJson>(c.top_p);
  j["max_tokens"] = c.max_tokens;
  j["enable_thinking"] = c.enable_thinking;
  j["system_prompt"] = c.system_prompt;
  return j;
}

OrderedJson install_json(const engine::InstallProgress& p) {
  OrderedJson j = OrderedJson::object();
  j["active"] = p.active;
  j["variant"] = p.variant;
  j["message"] = p.message;
  j["bytes_done"] = p.bytes_done;
  j["bytes_total"] = p.bytes_total;
  j["error"] = optional_text(p.error);
  return j;
}

OrderedJson engine_json(const engine::EngineStatus& e) {
  OrderedJson j = OrderedJson::object();
  j["installed"] = e.installed;
  j["variant"] = e.variant;
  j["exe_path"] = e.exe_path;
  j["loaded_model_id"] = optional_text(e.loaded_model_id);
  j["loaded_model_label"] = optional_text(e.loaded_model_label);
  j["tidewell_active"] = e.tidewell_active;
  j["loading"] = e.loading;
  j["loading_message"] = optional_text(e.loading_message);
  j["last_error"] = optional_text(e.last_error);
  j["last_log_tail"] = e.last_log_tail;
  j["active_gpu_layers"] =
      e.active_gpu_layers.has_value() ? OrderedJson(*e.active_gpu_layers) : OrderedJson(nullptr);
  j["busy"] = e.busy;
  j["install_progress"] = install_json(e.install_progress);
  return j;
}

OrderedJson download_json(const downloader::DownloadStatus& d) {
  OrderedJson j = OrderedJson::object();
  j["active"] = d.active;
  j["model_id"] = optional_text(d.model_id);
  j["stage_label"] = d.stage_label;
  j["bytes_done"] = d.bytes_done;
  j["bytes_total"] = d.bytes_total;
  j["error"] = optional_text(d.error);
  return j;
}

OrderedJson model_view_json(const ModelView& v) {
  const catalog::CatalogModel& m = v.model;
  OrderedJson j = OrderedJson::object();
  j["id"] = m.id;
  j["title"] = m.title;
  j["quant"] = m.quant;
  j["filename"] = m.filename;
  j["download_url"] = m.download_url;
  j["size_bytes"] = m.size_bytes;
  j["min_ram_gb"] = m.min_ram_gb;
  j["target_note"] = m.target_note;
  j["ppl"] = m.ppl;
  j["gsm8k"] = m.gsm8k;
  j["jbb_refusal"] = m.jbb_refusal;
  j["agent_pass"] = m.agent_pass;
  j["is_flagship"] = m.is_flagship;
  j["auxiliary_filename"] = optional_text(m.auxiliary_filename);
  j["auxiliary_url"] = optional_text(m.auxiliary_url);
  j["auxiliary_size_bytes"] = m.auxiliary_size_bytes;
  j["downloaded"] = v.downloaded;
  j["recommended"] = v.recommended;
  return j;
}

OrderedJson agent_json(const agent::AgentState& a) {
  OrderedJson plan = OrderedJson::array();
  for (const auto& step : a.plan) {
    OrderedJson s = OrderedJson::object();
    s["title"] = step.title;
    s["status"] = step.status;
    plan.push_back(std::move(s));
  }
  OrderedJson logs = OrderedJson::array();
  for (const auto& entry : a.logs) {
    OrderedJson l = OrderedJson::object();
    l["step"] = entry.step;
    l["tool_name"] = entry.tool_name;
    l["args_preview"] = entry.args_preview;
    l["result_preview"] = entry.result_preview;
    l["ok"] = entry.ok;
    l["tps"] = entry.tps.has_value() ? core::f64_json<OrderedJson>(*entry.tps) : OrderedJson(nullptr);
    logs.push_back(std::move(l));
  }
  OrderedJson j = OrderedJson::object();
  j["running"] = a.running;
  j["goal"] = a.goal;
  j["workspace_dir"] = a.workspace_dir;
  j["status"] = a.status;
  j["current_step"] = a.current_step;
  j["max_steps"] = a.max_steps;
  j["plan"] = std::move(plan);
  j["files"] = a.files;
  j["logs"] = std::move(logs);
  j["summary"] = optional_text(a.summary);
  j["error"] = optional_text(a.error);
  return j;
}

// Whether a file of the models folder is a candidate custom model, by the
// tests that need no file access beyond its status; in the documented order.
bool is_custom_candidate(const fs::path& path, const std::unordered_set<std::string>& catalog_names) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;  // follows links
  const std::string name = path.filename().string();
  if (name.empty() || !core::is_valid_utf8(name)) return false;
  const std::string lower = core::ascii_lower(name);
  if (lower.size() < 5 || !core::ends_with(lower, ".gguf")) return false;
  return catalog_names.count(lower) == 0;
}

}  // namespace

std::vector<CustomModel> scan_custom_models(const fs::path& models_dir,
                                            const std::vector<catalog::CatalogModel>& catalog) {
  std::unordered_set<std::string> catalog_names;
  for (const auto& row : catalog) {
    catalog_names.insert(core::ascii_lower(row.filename));
    if (row.auxiliary_filename.has_value()) catalog_names.insert(core::ascii_lower(*row.auxiliary_filename));
  }

  std::vector<CustomModel> out;
  std::error_code ec;
  fs::directory_iterator it(models_dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // the listing broke off: keep what was found
    const fs::path path = it->path();
    if (!is_custom_candidate(path, catalog_names)) continue;
    if (!downloader::is_valid_gguf(path, downloader::kMinGgufBytes)) continue;
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(path, size_ec);  // follows links
    out.push_back(CustomModel{path.filename().string(), size_ec ? 0 : static_cast<std::uint64_t>(size)});
  }
  // std::string compares as unsigned bytes: "B.gguf" < "b.gguf", "a" < "ab".
  std::stable_sort(out.begin(), out.end(),
                   [](const CustomModel& a, const CustomModel& b) { return a.filename < b.filename; });
  return out;
}

std::vector<ModelView> build_model_views(const fs::path& models_dir,
                                         const std::vector<catalog::CatalogModel>& catalog,
                                         std::string_view recommended_id) {
  std::vector<ModelView> out;
  out.reserve(catalog.size());
  for (const auto& row : catalog) {
    ModelView view{row, false, row.id == recommended_id};
    view.downloaded = downloader::is_valid_gguf(models_dir / row.filename,
                                                downloader::presence_threshold(row.size_bytes));
    // The shared auxiliary file is looked at only for a complete main file.
    if (view.downloaded && row.auxiliary_filename.has_value()) {
      view.downloaded =
          downloader::is_valid_gguf(models_dir / *row.auxiliary_filename,
                                    downloader::presence_threshold(row.auxiliary_size_bytes));
    }
    out.push_back(std::move(view));
  }
  return out;
}

boost::asio::awaitable<StateSnapshot> collect_state(state::AppState& state) {
  StateSnapshot s;
  s.total_ram_gb = state.total_ram_gb;
  s.recommended_model_id = state.recommended_model_id;
  // One lock at a time, each released before the next is taken.
  s.config = co_await state.config.get();
  s.engine = co_await engine::engine_status(*state.engine);
  s.download = co_await state.downloader->status.get();
  s.agent = co_await state.agent->state->get();

  // Plain blocking file work, after the last lock was released. The stored
  // agent record keeps its own list: the fresh one is only shown.
  s.agent.files = agent::list_workspace_files(fs::path(s.agent.workspace_dir));
  const fs::path& models_dir = state.downloader->models_dir;
  s.custom_models = scan_custom_models(models_dir, catalog::catalog_models());
  s.models = build_model_views(models_dir, catalog::catalog_models(), s.recommended_model_id);
  s.models_dir = platform::path_to_text(models_dir);
  co_return s;
}

std::string state_snapshot_json(const StateSnapshot& s) {
  OrderedJson models = OrderedJson::array();
  for (const auto& view : s.models) models.push_back(model_view_json(view));
  OrderedJson custom = OrderedJson::array();
  for (const auto& file : s.custom_models) {
    OrderedJson c = OrderedJson::object();
    c["filename"] = file.filename;
    c["size_bytes"] = file.size_bytes;
    custom.push_back(std::move(c));
  }
  OrderedJson j = OrderedJson::object();
  j["app_version"] = s.app_version;
  j["total_ram_gb"] = core::f64_json<OrderedJson>(s.total_ram_gb);
  j["recommended_model_id"] = s.recommended_model_id;
  j["config"] = config_json(s.config);
  j["engine"] = engine_json(s.engine);
  j["download"] = download_json(s.download);
  j["models"] = std::move(models);
  j["custom_models"] = std::move(custom);
  j["agent"] = agent_json(s.agent);
  j["models_dir"] = s.models_dir;
  return core::dump_compact(j);
}

asio::awaitable<Response> get_state(StatePtr state) {
  StateSnapshot snapshot = co_await collect_state(*state);
  co_return json_reply(200, [&] { return state_snapshot_json(snapshot); });
}

}  // namespace quillon::server
