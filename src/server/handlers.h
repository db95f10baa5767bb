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
//   handlers_chats.cpp    list_chats, get_chat, save_chat, rename_chat,
//                         delete_chat, open_url
// Each runs on the runtime's workers, reached only through the router after
// the token guard and, where it has one, after its request record was read
// whole. Each takes its own reference to the shared state.

#include <memory>
#include <string>
#include <string_view>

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

// The saved conversations. `id` has passed is_valid_chat_id; the file work
// runs on the blocking pool, and a save, rename or delete holds the
// conversation's lock. Failures: 404 "Unknown conversation", 413 too large to
// save, 409 an unreadable file of that id (kept), 400 an empty new title.
bool is_valid_chat_id(std::string_view id);
// GET /api/chats[?q=text]: {"chats":[{"id","title","updated","message_count"}]}, newest first.
asio::awaitable<Response> list_chats(StatePtr state, std::string filter);
// GET /api/chats/{id}: the whole conversation.
asio::awaitable<Response> get_chat(StatePtr state, std::string id);
// PUT /api/chats/{id}: saves the whole conversation; {"chat":{summary},"ok":true}.
asio::awaitable<Response> save_chat(StatePtr state, std::string id, ChatSaveReq request);
// POST /api/chats/{id}/rename: {"chat":{summary},"ok":true}.
asio::awaitable<Response> rename_chat(StatePtr state, std::string id, ChatRenameReq request);
// DELETE /api/chats/{id}: {"ok":true}.
asio::awaitable<Response> delete_chat(StatePtr state, std::string id);

// POST /api/open-url: hands an http or https URL to the desktop's browser;
// 400 "Only http and https links can be opened" for anything else.
asio::awaitable<Response> open_url(StatePtr state, OpenUrlReq request);

}  // namespace quillon::server
