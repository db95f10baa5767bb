// The engine install handler.

#include "server/envelope.h"
#include "server/handlers.h"

namespace quillon::server {

asio::awaitable<Response> install_engine(StatePtr state, InstallEngineReq request) {
  (void)state;
  (void)request;
  co_return not_implemented_reply();
}

}  // namespace quillon::server
