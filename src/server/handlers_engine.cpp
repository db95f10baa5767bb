// The engine install handler.

#include <boost/asio/this_coro.hpp>

#include "engine/engine_install.h"
#include "server/envelope.h"
#include "server/handlers.h"
#include "workers/workers.h"

namespace quillon::server {

asio::awaitable<Response> install_engine(StatePtr state, InstallEngineReq request) {
  // The install replaces rpc-server too: a running one is ended first. A
  // request while an install runs changes nothing, sharing included.
  const engine::InstallProgress progress = co_await state->engine->install->get();
  if (!progress.active) co_await workers::stop_share(*state->workers);
  // The task decides about the variant and about an install already running.
  engine::spawn_engine_install(co_await asio::this_coro::executor, state->engine, std::move(request.variant));
  co_return ok_reply(202);
}

}  // namespace quillon::server
