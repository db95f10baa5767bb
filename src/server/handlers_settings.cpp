// The settings handler.

#include "server/envelope.h"
#include "server/handlers.h"

namespace quillon::server {

asio::awaitable<Response> save_settings(StatePtr state, config::InferenceConfig request) {
  (void)state;
  (void)request;
  co_return not_implemented_reply();
}

}  // namespace quillon::server
