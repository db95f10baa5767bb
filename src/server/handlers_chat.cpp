// The chat handlers: the event stream and the stop.

#include "server/envelope.h"
#include "server/handlers.h"

namespace quillon::server {

asio::awaitable<Response> chat_stream(StatePtr state, ChatStreamReq request) {
  (void)state;
  (void)request;
  co_return not_implemented_reply();
}

asio::awaitable<Response> chat_stop(StatePtr state) {
  (void)state;
  co_return not_implemented_reply();
}

}  // namespace quillon::server
