// The engine install handler.

#include <boost/asio/this_coro.hpp>

#include "engine/engine_install.h"
#include "server/envelope.h"
#include "server/handlers.h"

namespace quillon::server {

asio::awaitable<Response> install_engine(StatePtr state, InstallEngineReq request) {
  // The task decides about the variant and about an install already running.
  engine::spawn_engine_install(co_await asio::this_coro::executor, state->engine, std::move(request.variant));
  co_return ok_reply(202);
}

}  // namespace quillon::server
