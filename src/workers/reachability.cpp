/*
 * Races a coroutine that resolves and connects against a timer, so the answer is true only when
 * the connection wins the race and succeeds. Network errors come back as error codes, which become
 * false rather than exceptions.
 */
#include "workers/reachability.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.h"
#include "workers/worker_address.h"

namespace quillon::workers {

namespace {

namespace ip = asio::ip;

asio::awaitable<bool> connect_once(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  ip::tcp::resolver resolver(executor);
  auto [resolve_ec, results] = co_await resolver.async_resolve(
      bind_host_argument(host), std::to_string(port), ip::resolver_base::numeric_service, nothrow);
  if (resolve_ec) co_return false;
  ip::tcp::socket socket(executor);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, results, nothrow);
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return !connect_ec;
}

}  // namespace

asio::awaitable<bool> tcp_reachable(std::string host, std::uint16_t port, std::chrono::milliseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The || operator ends with whichever side finishes first and cancels the other; index 0 is the
  // connect, index 1 the timer. A refusal before the deadline also gives index 0 but holds false,
  // so the index and the value are both tested.
  auto outcome = co_await (connect_once(std::move(host), port) || timer.async_wait(nothrow));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

}  // namespace quillon::workers
