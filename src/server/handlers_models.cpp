// The model handlers: download, cancel, delete, load, local load, unload and
// the models folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "catalog/catalog.h"
#include "core/json.h"
#include "core/text.h"
#include "downloader/downloader.h"
#include "downloader/part_meta.h"
#include "engine/engine.h"
#include "platform/system.h"
#include "server/envelope.h"
#include "server/handlers.h"
#include "workers/workers.h"

namespace quillon::server {

namespace {

namespace fs = std::filesystem;

// A name that could lead out of the models folder, or name nothing, or
// another file than it says (the system reads a name up to its first NUL).
bool is_refused_local_name(std::string_view name) {
  // A device name (NUL, COM1, ... on Windows) would open the device.
  if (name.empty() || platform::is_reserved_file_name(name)) return true;
  for (std::string_view bad : {std::string_view("/"), std::string_view("\\"), std::string_view(":"),
                               std::string_view(".."), std::string_view("\0", 1)}) {
    if (name.find(bad) != std::string_view::npos) return true;
  }
  return false;
}

// Runs the load as a task of its own (on a strand of its own) and awaits its
// outcome: a client that goes away does not cut the load short.
asio::awaitable<Response> load_and_reply(const StatePtr& state, engine::LoadRequest request) {
  auto executor = co_await asio::this_coro::executor;
  Status outcome =
      co_await engine::spawn_engine_load(asio::make_strand(executor), state->engine, std::move(request));
  if (!outcome.has_value()) co_return error_reply(400, outcome.error().message);
  co_return ok_reply();
}

}  // namespace

asio::awaitable<engine::LoadRequest> catalog_load_request(const StatePtr& state,
                                                          const catalog::CatalogModel& row) {
  const fs::path& models_dir = state->downloader->models_dir;
  engine::LoadRequest load;
  load.model_id = row.id;
  load.label = row.title + " (" + row.quant + ")";
  load.model_path = models_dir / platform::path_from_text(row.filename);
  if (row.auxiliary_filename.has_value()) {
    load.auxiliary_path = models_dir / platform::path_from_text(*row.auxiliary_filename);
  }
  load.settings = co_await state->config.get();
  load.rpc_workers = co_await workers::worker_entries(*state->workers);
  co_return load;
}

asio::awaitable<engine::LoadRequest> local_load_request(const StatePtr& state, const std::string& name) {
  engine::LoadRequest load;
  load.model_id = "local:" + name;
  load.label = name;
  load.model_path = state->downloader->models_dir / platform::path_from_text(name);
  load.settings = co_await state->config.get();
  load.rpc_workers = co_await workers::worker_entries(*state->workers);
  co_return load;
}

asio::awaitable<Response> download_model(StatePtr state, ModelIdReq request) {
  std::optional<catalog::CatalogModel> row = catalog::find_catalog_model(request.model_id);
  if (!row.has_value()) co_return error_reply(404, "Unknown model id");
  // Whether a download already runs is the task's to decide: 202 either way.
  asio::co_spawn(co_await asio::this_coro::executor,
                 downloader::run_model_download(state->downloader, std::move(*row)), asio::detached);
  co_return ok_reply(202);
}

asio::awaitable<Response> cancel_download(StatePtr state) {
  downloader::cancel_download(*state->downloader);
  co_return ok_reply();
}

asio::awaitable<Response> delete_model(StatePtr state, ModelIdReq request) {
  std::optional<catalog::CatalogModel> row = catalog::find_catalog_model(request.model_id);
  if (!row.has_value()) co_return error_reply(404, "Unknown model id");
  // A download of this model would write on into the removed file: it is
  // cancelled, and its transfers have ended, before anything is removed.
  co_await downloader::cancel_download_and_wait(*state->downloader, row->id);
  // The loaded model's server holds the file open: stop it first and wait.
  engine::EngineStatus status = co_await engine::engine_status(*state->engine);
  if (status.loaded_model_id == row->id) co_await engine::engine_stop(*state->engine);

  const fs::path path = state->downloader->models_dir / platform::path_from_text(row->filename);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    // Removed as a file only: a folder of that name is not emptied or removed.
    if (fs::is_directory(path, ec)) {
      ec = std::make_error_code(std::errc::is_a_directory);
    } else {
      fs::remove(path, ec);
    }
    if (ec) co_return error_reply(400, "Failed deleting " + row->filename + ": " + ec.message());
  }
  fs::path part = path;
  part += ".part";
  fs::remove(part, ec);
  fs::remove(downloader::meta_path_for(part), ec);
  // The auxiliary file is shared by several models and never deleted here.
  co_return ok_reply();
}

asio::awaitable<Response> load_model(StatePtr state, ModelIdReq request) {
  std::optional<catalog::CatalogModel> row = catalog::find_catalog_model(request.model_id);
  if (!row.has_value()) co_return error_reply(404, "Unknown model id");
  // Neither file is tested here: the engine reports a missing one itself.
  co_return co_await load_and_reply(state, co_await catalog_load_request(state, *row));
}

asio::awaitable<Response> load_local_model(StatePtr state, LoadLocalReq request) {
  const std::string name(core::trim_unicode(request.filename));
  if (is_refused_local_name(name)) co_return error_reply(400, "Invalid GGUF filename");
  const fs::path path = state->downloader->models_dir / platform::path_from_text(name);
  std::error_code ec;
  // Links are followed; a folder, a missing entry and an unreadable one all fail.
  if (!fs::is_regular_file(path, ec)) co_return error_reply(404, "Local GGUF file not found");
  co_return co_await load_and_reply(state, co_await local_load_request(state, name));
}

asio::awaitable<Response> unload_model(StatePtr state) {
  co_await engine::engine_stop(*state->engine);
  // An unload gives the machine back: the sharing of it ends too.
  co_await workers::stop_share(*state->workers);
  co_return ok_reply();
}

asio::awaitable<Response> open_models_dir(StatePtr state) {
  const fs::path& models_dir = state->downloader->models_dir;
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  // Not waited for; a file manager that cannot be started changes nothing.
  (void)platform::open_folder(models_dir);
  const std::string path = platform::path_to_text(models_dir);
  co_return json_reply(200, [&] {
    std::string body;
    core::JsonWriter w(body);
    w.begin_object();
    w.member("ok", true);
    w.member("path", path);
    w.end_object();
    return body;
  });
}

}  // namespace quillon::server
