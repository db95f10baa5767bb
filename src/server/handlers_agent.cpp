// The agent handlers: start and stop.

#include "server/envelope.h"
#include "server/handlers.h"

namespace quillon::server {

asio::awaitable<Response> agent_start(StatePtr state, AgentStartReq request) {
  (void)state;
  (void)request;
  co_return not_implemented_reply();
}

asio::awaitable<Response> agent_stop(StatePtr state) {
  (void)state;
  co_return not_implemented_reply();
}

}  // namespace quillon::server
