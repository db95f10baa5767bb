// The model handlers: download, cancel, delete, load, local load, unload and
// the models folder.

#include "server/envelope.h"
#include "server/handlers.h"

namespace quillon::server {

asio::awaitable<Response> download_model(StatePtr state, ModelIdReq request) {
  (void)state;
  (void)request;
  co_return not_implemented_reply();
}

asio::awaitable<Response> cancel_download(StatePtr state) {
  (void)state;
  co_return not_implemented_reply();
}

asio::awaitable<Response> delete_model(StatePtr state, ModelIdReq request) {
  (void)state;
  (void)request;
  co_return not_implemented_reply();
}

asio::awaitable<Response> load_model(StatePtr state, ModelIdReq request) {
  (void)state;
  (void)request;
  co_return not_implemented_reply();
}

asio::awaitable<Response> load_local_model(StatePtr state, LoadLocalReq request) {
  (void)state;
  (void)request;
  co_return not_implemented_reply();
}

asio::awaitable<Response> unload_model(StatePtr state) {
  (void)state;
  co_return not_implemented_reply();
}

asio::awaitable<Response> open_models_dir(StatePtr state) {
  (void)state;
  co_return not_implemented_reply();
}

}  // namespace quillon::server
