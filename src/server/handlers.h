#pragma once
// The API handlers, one family per file:
//   state_document.cpp    get_state
//   handlers_engine.cpp   install_engine
//   handlers_models.cpp   download_model, cancel_download, delete_model,
//                         load_model, load_local_model, unload_model,
//                         open_models_dir
//   handlers_chat.cpp     chat_stream, chat_stop
//   handlers_agent.cpp    agent_start, agent_stop
//   handlers_settings.cpp save_settings
// Each runs on the runtime's workers, reached only through the router after
// the token guard and, where it has one, after its request record was read
// whole. Each takes its own reference to the shared state.

#include <memory>
#include <string>

#include "catalog/catalog.h"
#include "engine/engine.h"
#include "server/http_types.h"
#include "server/request_records.h"
#include "state/app_state.h"

namespace quillon::server {

using StatePtr = std::shared_ptr<state::AppState>;

class LocalApiService;

// GET /api/state: the state document ("local_api" from `local_api`, the
// defaults when there is none).
asio::awaitable<Response> get_state(StatePtr state, std::shared_ptr<LocalApiService> local_api = nullptr);

// POST /api/engine/install: starts the install task; 202.
asio::awaitable<Response> install_engine(StatePtr state, InstallEngineReq request);

// POST /api/models/download: starts the download task; 202, or 404 for an unknown id.
asio::awaitable<Response> download_model(StatePtr state, ModelIdReq request);
// POST /api/models/download/cancel: raises the download's cancel signal; 200.
asio::awaitable<Response> cancel_download(StatePtr state);
// POST /api/models/delete: removes a catalog model's file (engine stopped first when loaded).
asio::awaitable<Response> delete_model(StatePtr state, ModelIdReq request);
// POST /api/models/load: loads a catalog model; answers when the engine has finished.
asio::awaitable<Response> load_model(StatePtr state, ModelIdReq request);
// POST /api/models/load-local: loads a GGUF file of the models folder.
asio::awaitable<Response> load_local_model(StatePtr state, LoadLocalReq request);
// The load that the page's Load asks for: a catalog row (its files in the
// models folder, label "title (quant)") or a file of the models folder (id
// "local:" + name). The settings are copied under their lock.
asio::awaitable<engine::LoadRequest> catalog_load_request(const StatePtr& state,
                                                          const catalog::CatalogModel& row);
asio::awaitable<engine::LoadRequest> local_load_request(const StatePtr& state, const std::string& name);

// POST /api/models/unload: stops the engine; 200.
asio::awaitable<Response> unload_model(StatePtr state);
// POST /api/system/open-models-dir: opens the models folder; 200 with "path".
asio::awaitable<Response> open_models_dir(StatePtr state);

// POST /api/chat/stream: the chat event stream (a streamed reply).
asio::awaitable<Response> chat_stream(StatePtr state, ChatStreamReq request);
// POST /api/chat/stop: wakes the streaming generation; 200.
asio::awaitable<Response> chat_stop(StatePtr state);

// POST /api/agent/start: starts an agent run; 202, or 400.
asio::awaitable<Response> agent_start(StatePtr state, AgentStartReq request);
// POST /api/agent/stop: asks the running agent to stop; 200.
asio::awaitable<Response> agent_stop(StatePtr state);

// POST /api/settings: replaces and saves the settings; 200.
asio::awaitable<Response> save_settings(StatePtr state, config::InferenceConfig request);

}  // namespace quillon::server
