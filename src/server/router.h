#pragma once
// The router of the loopback HTTP interface, its two guards and the router
// of the application (build_router).
//
// Dispatch rules: paths match exactly (the query is not part of the path, a
// trailing "/" makes another path), except that a segment written "{name}"
// matches any one non-empty segment, whose text the handler reads with
// Request::param (an exact path wins over a pattern); a path that no route has is answered 404
// with an empty body before any guard runs; a path that has a route but not
// the request's method gets that route's method-not-allowed reply (405, empty
// body), which a layer wraps like the route's handlers, so that the token
// guard runs before it on API routes. A handler that throws is answered 500
// with its message as plain text.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http_types.h"
#include "state/app_state.h"

namespace quillon::server {

class Router {
 public:
  // Registers `handler` for `method` ("GET", "POST") at `path`. A path may
  // carry several methods; registering a method twice keeps the first.
  void add(std::string method, std::string path, Handler handler);
  void get(std::string path, Handler handler) { add("GET", std::move(path), std::move(handler)); }
  void post(std::string path, Handler handler) { add("POST", std::move(path), std::move(handler)); }

  // Wraps every route registered so far: each method's handler and each
  // path's method-not-allowed reply.
  void layer(const Middleware& middleware);

  // Moves every route of `sub` under `prefix`: "/api" + "/state".
  void nest(std::string_view prefix, Router sub);

  asio::awaitable<Response> dispatch(Request& request) const;

  // The paths in registration order, for tests and diagnostics.
  const std::vector<std::string>& paths() const { return order_; }
  // The methods registered at `path` (empty when none).
  std::vector<std::string> methods(std::string_view path) const;

 private:
  struct PathRoutes {
    std::vector<std::pair<std::string, Handler>> methods;
    Handler not_allowed;
  };
  // The route key for `path`: itself when registered, else the first
  // pattern that matches it (its values put into `params`); nullptr when none.
  const PathRoutes* find(std::string_view path, std::vector<std::pair<std::string, std::string>>& params) const;

  std::map<std::string, PathRoutes, std::less<>> routes_;
  std::vector<std::string> order_;
  std::vector<std::string> patterns_;  // the registered paths with a "{name}" segment
};

// A router as a Handler (the router is shared, not copied, per request).
Handler as_handler(std::shared_ptr<const Router> router);

// The value of the first "x-quillon-token" header when every byte of it is
// TAB or 0x20..0x7E; the empty text otherwise and when there is none.
std::string presented_token(const Request& request);

// Equal length and bytes, in time that depends only on the lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

// The token guard: passes the request on unchanged when it presents exactly
// `state->token`, else answers 401 with no body and no content type (the
// next handler does not run and the body is not read).
Handler require_token(std::shared_ptr<const state::AppState> state, Handler next);

// True when `host` (the Host header's value) names this server: "127.0.0.1"
// or "localhost" (letter case ignored) followed by ":" and `port` in
// decimal, or without a port when `port` is 80.
bool is_loopback_host(std::string_view host, std::uint16_t port);

// The DNS-rebinding guard for every request, assets included: exactly one
// Host header naming this server (is_loopback_host), and for an
// absolute-form target an authority naming it as well, else 403 with an
// empty body before routing.
Handler require_loopback_host(std::uint16_t port, Handler next);

class LocalApiService;

// The application's router: the three asset routes, then the API routes
// under "/api" (the workers', the local API's, the saved conversations' and
// the link opener among them), each behind the token guard. Cannot fail.
Router build_router(std::shared_ptr<state::AppState> state,
                    std::shared_ptr<LocalApiService> local_api = nullptr);

// What the socket server runs for each request: the Host guard in front of
// build_router's router.
Handler build_server_handler(std::shared_ptr<state::AppState> state, std::uint16_t bound_port,
                             std::shared_ptr<LocalApiService> local_api = nullptr);

}  // namespace quillon::server
