// The state document that the page polls.

#include "server/envelope.h"
#include "server/handlers.h"

namespace quillon::server {

asio::awaitable<Response> get_state(StatePtr state) {
  (void)state;
  co_return not_implemented_reply();
}

}  // namespace quillon::server
