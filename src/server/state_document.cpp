// The state document that the page polls.

#include "server/state_document.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/json_writer.h"
#include "core/text.h"
#include "downloader/gguf.h"
#include "platform/system.h"
#include "server/envelope.h"
#include "server/handlers.h"

namespace quillon::server {

namespace {

namespace fs = std::filesystem;

// Like the other write_ helpers, emits one complete object into the caller's writer, so the caller
// must have just written a key or be inside an array.
void write_config(core::JsonWriter& w, const config::InferenceConfig& c) {
  w.begin_object();
  w.member("context_length", c.context_length);
  w.member("threads", c.threads);
  w.member("gpu_layers", c.gpu_layers);
  w.key("temperature");
  w.f32(c.temperature);
  w.key("top_p");
  w.f32(c.top_p);
  w.member("max_tokens", c.max_tokens);
  w.member("enable_thinking", c.enable_thinking);
  w.member("system_prompt", c.system_prompt);
  w.end_object();
}

void write_engine(core::JsonWriter& w, const engine::EngineStatus& e) {
  w.begin_object();
  w.member("installed", e.installed);
  w.member("variant", e.variant);
  w.member("exe_path", e.exe_path);
  w.member("loaded_model_id", e.loaded_model_id);
  w.member("loaded_model_label", e.loaded_model_label);
  w.member("tidewell_active", e.tidewell_active);
  w.member("loading", e.loading);
  w.member("loading_message", e.loading_message);
  w.member("last_error", e.last_error);
  w.member("last_log_tail", e.last_log_tail);
  w.key("active_gpu_layers");
  // The key is written in both cases; null tells the page that there is no value, which differs
  // from 0 layers.
  if (e.active_gpu_layers.has_value()) {
    w.integer(*e.active_gpu_layers);
  } else {
    w.null();
  }
  w.member("busy", e.busy);
  w.key("install_progress");
  const engine::InstallProgress& p = e.install_progress;
  w.begin_object();
  w.member("active", p.active);
  w.member("variant", p.variant);
  w.member("message", p.message);
  w.member("bytes_done", p.bytes_done);
  w.member("bytes_total", p.bytes_total);
  w.member("error", p.error);
  w.end_object();
  w.end_object();
}

void write_download(core::JsonWriter& w, const downloader::DownloadStatus& d) {
  w.begin_object();
  w.member("active", d.active);
  w.member("model_id", d.model_id);
  w.member("stage_label", d.stage_label);
  w.member("bytes_done", d.bytes_done);
  w.member("bytes_total", d.bytes_total);
  w.member("error", d.error);
  w.end_object();
}

// Flattens two sources into one object: the catalog row, and the downloaded and recommended flags
// computed for this poll by build_model_views.
void write_model_view(core::JsonWriter& w, const ModelView& v) {
  const catalog::CatalogModel& m = v.model;
  w.begin_object();
  w.member("id", m.id);
  w.member("title", m.title);
  w.member("quant", m.quant);
  w.member("filename", m.filename);
  w.member("download_url", m.download_url);
  w.member("size_bytes", m.size_bytes);
  w.member("min_ram_gb", m.min_ram_gb);
  w.member("target_note", m.target_note);
  w.member("ppl", m.ppl);
  w.member("gsm8k", m.gsm8k);
  w.member("jbb_refusal", m.jbb_refusal);
  w.member("agent_pass", m.agent_pass);
  w.member("is_flagship", m.is_flagship);
  w.member("auxiliary_filename", m.auxiliary_filename);
  w.member("auxiliary_url", m.auxiliary_url);
  w.member("auxiliary_size_bytes", m.auxiliary_size_bytes);
  w.member("downloaded", v.downloaded);
  w.member("recommended", v.recommended);
  w.end_object();
}

void write_agent(core::JsonWriter& w, const agent::AgentState& a) {
  w.begin_object();
  w.member("running", a.running);
  w.member("goal", a.goal);
  w.member("workspace_dir", a.workspace_dir);
  w.member("status", a.status);
  w.member("current_step", a.current_step);
  w.member("max_steps", a.max_steps);
  w.key("plan");
  w.begin_array();
  for (const auto& step : a.plan) {
    w.begin_object();
    w.member("title", step.title);
    w.member("status", step.status);
    w.end_object();
  }
  w.end_array();
  w.key("files");
  w.begin_array();
  // For the state document this list is the one collect_state has just read from the workspace,
  // not the one in the stored agent record.
  for (const auto& file : a.files) w.string(file);
  w.end_array();
  w.key("logs");
  w.begin_array();
  for (const auto& entry : a.logs) {
    w.begin_object();
    w.member("step", entry.step);
    w.member("tool_name", entry.tool_name);
    w.member("args_preview", entry.args_preview);
    w.member("result_preview", entry.result_preview);
    w.member("ok", entry.ok);
    w.key("tps");
    w.optional_f64(entry.tps);  // null when absent or not finite
    w.end_object();
  }
  w.end_array();
  w.member("summary", a.summary);
  w.member("error", a.error);
  w.end_object();
}

void write_workers(core::JsonWriter& w, const workers::WorkersStatus& s) {
  w.begin_object();
  w.key("list");
  w.begin_array();
  for (const auto& view : s.list) {
    w.begin_object();
    w.member("address", view.address);
    w.key("reachable");
    // Three outcomes reach the page: true, false, and null when there is no result. Folding null
    // into false would show a worker without a result as unreachable.
    if (view.reachable.has_value()) {
      w.boolean(*view.reachable);
    } else {
      w.null();
    }
    w.key("checked_at");
    if (view.checked_at.has_value()) {
      w.integer(*view.checked_at);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.key("share");
  const workers::ShareStatus& share = s.share;
  w.begin_object();
  w.member("enabled", share.enabled);
  w.member("host", share.host);
  w.member("port", share.port);
  w.member("running", share.running);
  w.member("error", share.error);
  w.member("available", share.available);
  w.end_object();
  w.end_object();
}

// Whether a file of the models folder is a candidate custom model, by the
// tests that need no file access beyond its status; in the documented order.
bool is_custom_candidate(const fs::path& path, const std::unordered_set<std::string>& catalog_names) {
  std::error_code ec;
  // With the error_code overload a file that vanishes or cannot be examined counts as no candidate
  // instead of throwing and failing the whole poll.
  if (!fs::is_regular_file(path, ec)) return false;  // follows links
  const std::optional<std::string> text = platform::path_text_if_valid(path.filename());
  // A name that has no valid text form is left out, since it could not be written to the JSON
  // document.
  if (!text.has_value() || text->empty()) return false;
  const std::string& name = *text;
  const std::string lower = core::ascii_lower(name);
  // The suffix is tested on the lowered name, so "Model.GGUF" qualifies. Five is the length of
  // ".gguf" itself.
  if (lower.size() < 5 || !core::ends_with(lower, ".gguf")) return false;
  // catalog_names must hold lowered names, as scan_custom_models fills it; otherwise a catalog
  // file in another letter case would show up as a custom model as well.
  return catalog_names.count(lower) == 0;
}

}  // namespace

// Lists the model files in the folder that the catalog does not know. Names are filtered first,
// then each remaining file is checked as GGUF, and the result is sorted by name.
std::vector<CustomModel> scan_custom_models(const fs::path& models_dir,
                                            const std::vector<catalog::CatalogModel>& catalog) {
  std::unordered_set<std::string> catalog_names;
  for (const auto& row : catalog) {
    catalog_names.insert(core::ascii_lower(row.filename));
    // Auxiliary files are excluded too; they belong to a catalog model and would otherwise be
    // offered as models of their own.
    if (row.auxiliary_filename.has_value()) catalog_names.insert(core::ascii_lower(*row.auxiliary_filename));
  }

  // A directory listing has no guaranteed order, so the entries are sorted at the end; without
  // that the page's list could change order between polls.
  std::vector<CustomModel> out;
  std::error_code ec;
  fs::directory_iterator it(models_dir, ec);
  // A models folder that is missing or cannot be opened gives an empty list, not an error.
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // the listing broke off: keep what was found
    const fs::path path = it->path();
    if (!is_custom_candidate(path, catalog_names)) continue;
    // Comes after the name tests so that the content check is spent only on files that could be
    // listed at all.
    if (!downloader::is_valid_gguf(path, downloader::kMinGgufBytes)) continue;
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(path, size_ec);  // follows links
    // On failure file_size returns the largest uintmax_t value, so the error is checked and 0 is
    // shown instead. The file stays in the list either way.
    out.push_back(CustomModel{platform::path_to_text(path.filename()), size_ec ? 0 : static_cast<std::uint64_t>(size)});
  }
  // std::string compares as unsigned bytes: "B.gguf" < "b.gguf", "a" < "ab".
  std::stable_sort(out.begin(), out.end(),
                   [](const CustomModel& a, const CustomModel& b) { return a.filename < b.filename; });
  return out;
}

// Gives one view per catalog row, in catalog order, whether or not the file is there. A row with
// an auxiliary file counts as downloaded only when both files pass their checks.
std::vector<ModelView> build_model_views(const fs::path& models_dir,
                                         const std::vector<catalog::CatalogModel>& catalog,
                                         std::string_view recommended_id) {
  std::vector<ModelView> out;
  out.reserve(catalog.size());
  for (const auto& row : catalog) {
    // The flags start as not downloaded and as recommended when the ids are equal; an id that is
    // not in the catalog simply marks no row.
    ModelView view{row, false, row.id == recommended_id};
    view.downloaded = downloader::is_valid_gguf(models_dir / platform::path_from_text(row.filename),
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

// Gathers the parts one after another, so they may come from slightly different moments and are
// not one atomic picture. local_api is not filled here but by get_state. The caller must keep the
// state alive until the coroutine ends, because only a reference is held across the waits.
boost::asio::awaitable<StateSnapshot> collect_state(state::AppState& state) {
  StateSnapshot s;
  s.total_ram_gb = state.total_ram_gb;
  s.recommended_model_id = state.recommended_model_id;
  // One lock at a time, each released before the next is taken.
  s.config = co_await state.config.get();
  // Holding one of these locks while waiting for the next would tie up the tasks that use them and
  // could deadlock against code taking them in another order.
  s.engine = co_await engine::engine_status(*state.engine);
  s.download = co_await state.downloader->status.get();
  s.agent = co_await state.agent->state->get();

  // Plain blocking file work, after the last lock was released. The stored
  // agent record keeps its own list: the fresh one is only shown.
  s.agent.files = agent::list_workspace_files(platform::path_from_text(s.agent.workspace_dir));
  const fs::path& models_dir = state.downloader->models_dir;
  // This scan and the model views below touch the disk on every poll, on the thread running this
  // coroutine, so work added here delays whatever else that thread serves.
  s.custom_models = scan_custom_models(models_dir, catalog::catalog_models());
  s.models = build_model_views(models_dir, catalog::catalog_models(), s.recommended_model_id);
  s.models_dir = platform::path_to_text(models_dir);
  s.data_dir = platform::path_to_text(state.data_dir);
  // The poll only asks for reachability checks; they run in the background.
  const auto executor = co_await asio::this_coro::executor;
  // Called before the status is read, but the checks it asks for need not be finished by then;
  // their results may show up only in a later poll.
  workers::note_poll(state.workers, executor);
  s.workers = co_await workers::workers_status(*state.workers);
  co_return s;
}

std::string state_snapshot_json(const StateSnapshot& s) {
  std::string out;
  // Only an estimate to save reallocations: 100 workspace files reserve 4096 + 4800 = 8896 bytes,
  // and the string still grows when the document is longer.
  out.reserve(4096 + 48 * s.agent.files.size());
  core::JsonWriter w(out);
  w.begin_object();
  w.member("app_version", s.app_version);
  w.key("total_ram_gb");
  // Every key must be followed by exactly one value before the next key, here and below; a call
  // left out or doubled breaks the whole document.
  w.f64(s.total_ram_gb);
  w.member("recommended_model_id", s.recommended_model_id);
  w.key("config");
  write_config(w, s.config);
  w.key("engine");
  write_engine(w, s.engine);
  w.key("download");
  write_download(w, s.download);
  w.key("models");
  w.begin_array();
  for (const auto& view : s.models) write_model_view(w, view);
  w.end_array();
  w.key("custom_models");
  w.begin_array();
  for (const auto& file : s.custom_models) {
    w.begin_object();
    w.member("filename", file.filename);
    w.member("size_bytes", file.size_bytes);
    w.end_object();
  }
  w.end_array();
  w.key("agent");
  write_agent(w, s.agent);
  w.member("models_dir", s.models_dir);
  w.member("data_dir", s.data_dir);
  w.key("workers");
  write_workers(w, s.workers);
  w.key("local_api");
  // The status is already JSON text, so it goes in unquoted. It must be one complete value,
  // because it stands directly after a key.
  w.raw_value(local_api_status_json(s.local_api));
  w.end_object();
  return out;
}

// Both pointers are taken by value, so the coroutine keeps the state and the service alive while
// it is suspended.
asio::awaitable<Response> get_state(StatePtr state, std::shared_ptr<LocalApiService> local_api) {
  StateSnapshot snapshot = co_await collect_state(*state);
  // Without a local API service the snapshot keeps its initial local_api value, and the document
  // still has that key.
  if (local_api) snapshot.local_api = local_api->status();
  // The lambda refers to the snapshot in this coroutine's frame, so it has to run before the
  // coroutine ends and must not be stored for later.
  co_return json_reply(200, [&] { return state_snapshot_json(snapshot); });
}

}  // namespace quillon::server
