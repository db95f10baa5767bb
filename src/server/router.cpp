/*
 * Maps each request's path and method to a handler and puts two guards in front. Routes are
 * registered on a Router, layer() then wraps what is there, and nest() moves a finished sub-router
 * under a prefix, so the order of these calls decides what a guard covers. A request passes the
 * Host guard, then dispatch() looks up its path and stores pattern values in request.params, then
 * the token guard runs on API routes, then the handler. Handlers share the application state
 * through a captured pointer.
 */
#include "server/router.h"

#include <exception>
#include <string>
#include <utility>

#include "server/assets.h"
#include "server/envelope.h"
#include "server/handlers.h"
#include "server/handlers_workers.h"
#include "server/local_api.h"
#include "server/request_records.h"

namespace quillon::server {

namespace {

// The path's 405 reply; the Allow header lists the path's methods.
Handler method_not_allowed(std::string allow) {
  // The coroutine reads allow from this closure, not from a copy in its own frame, so the stored
  // Handler must outlive the call. The same holds for the other lambda coroutines here that use
  // their captures.
  return [allow = std::move(allow)](Request&) -> asio::awaitable<Response> {
    Response r = empty_response(405);
    r.headers.push_back({"Allow", allow});
    co_return r;
  };
}

// Names come out in registration order, so GET, PUT and DELETE added in that order give "GET, PUT,
// DELETE".
std::string join_methods(const std::vector<std::pair<std::string, Handler>>& methods) {
  std::string out;
  for (const auto& [method, handler] : methods) {
    if (!out.empty()) out += ", ";
    out += method;
  }
  return out;
}

// Runs `handler` and turns an escaping exception into the 500 fallback, so
// that nothing thrown by a handler reaches the connection code.
asio::awaitable<Response> run_guarded(const Handler& handler, Request& request) {
  // Declared outside the try block because the text must outlive the exception object, which can
  // be gone once its catch block ends.
  std::string failure;
  try {
    // The co_await must stay inside the try: returning the awaitable itself would let an exception
    // thrown while the handler runs pass these catch clauses.
    co_return co_await handler(request);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "Unknown failure while handling the request";
  }
  co_return text_response(500, std::move(failure));
}

// A route whose handler reads no body.
template <typename F>
Handler plain_route(const StatePtr& state, F handler) {
  return [state, handler](Request&) -> asio::awaitable<Response> {
    co_return co_await handler(state);
  };
}

// A route whose handler reads the record T first; a refused body is
// answered by the extraction and the handler does not run.
template <typename T, typename F>
Handler record_route(const StatePtr& state, F handler) {
  return [state, handler](Request& request) -> asio::awaitable<Response> {
    auto record = co_await extract_record<T>(request);
    if (!record.has_value()) co_return std::move(record).error();
    co_return co_await handler(state, std::move(record).value());
  };
}

// A "{" anywhere puts the path on the pattern list, but match_pattern treats a segment as a
// placeholder only when the braces enclose all of it; "a{b}" is compared literally.
bool is_pattern(std::string_view path) { return path.find('{') != std::string_view::npos; }

// Keeps empty segments: "/chats/7" gives "", "chats", "7", and "/chats/" gives "", "chats", "".
// This is what makes a trailing slash a different path.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Segment by segment; "{name}" takes one non-empty segment.
bool match_pattern(std::string_view pattern, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& params) {
  const auto want = split_segments(pattern);
  const auto have = split_segments(path);
  // A placeholder takes exactly one segment, so differing counts rule out a match, and the loop
  // below may index both lists with i.
  if (want.size() != have.size()) return false;
  std::vector<std::pair<std::string, std::string>> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string_view w = want[i];
    if (w.size() >= 2 && w.front() == '{' && w.back() == '}') {
      // "/api/chats/" has as many segments as "/api/chats/{id}", and this test is what keeps it
      // from matching with an empty id.
      if (have[i].empty()) return false;
      found.emplace_back(std::string(w.substr(1, w.size() - 2)), std::string(have[i]));
    } else if (w != have[i]) {
      return false;
    }
  }
  // Values are handed over only after the whole path matched; a pattern that fails halfway leaves
  // params untouched for the next one that find() tries.
  params = std::move(found);
  return true;
}

// A route of one conversation: its id is checked (it names a file) before
// anything else, the body (record T, if any) read next.
template <typename F>
Handler chat_route(const StatePtr& state, F handler) {
  return [state, handler](Request& request) -> asio::awaitable<Response> {
    std::string id(request.param("id"));
    if (!is_valid_chat_id(id)) co_return error_reply(400, "Invalid conversation id");
    co_return co_await handler(state, std::move(id));
  };
}

template <typename T, typename F>
Handler chat_record_route(const StatePtr& state, F handler, std::size_t body_limit = kMaxBodyBytes) {
  return [state, handler, body_limit](Request& request) -> asio::awaitable<Response> {
    // The id is checked before the body is read, so a bad id is refused without buffering a
    // conversation. It is an owned string because it is moved on to the handler.
    std::string id(request.param("id"));
    if (!is_valid_chat_id(id)) co_return error_reply(400, "Invalid conversation id");
    auto record = co_await extract_record<T>(request, body_limit);
    if (!record.has_value()) co_return std::move(record).error();
    co_return co_await handler(state, std::move(id), std::move(record).value());
  };
}

// The list's "q" parameter; empty when absent.
std::string chat_filter(const Request& request) { return request.query("q").value_or(std::string()); }

bool is_allowed_token_byte(unsigned char b) { return b == '\t' || (b >= 0x20 && b <= 0x7E); }

}  // namespace

void Router::add(std::string method, std::string path, Handler handler) {
  auto [it, inserted] = routes_.try_emplace(path);
  if (inserted) {
    // order_ and patterns_ take a path once, on its first registration; further methods on it only
    // extend the existing entry.
    order_.push_back(path);
    if (is_pattern(path)) patterns_.push_back(path);
  }
  PathRoutes& routes = it->second;
  for (const auto& existing : routes.methods) {
    if (existing.first == method) return;
  }
  routes.methods.emplace_back(std::move(method), std::move(handler));
  // Rebuilt at each registration so that Allow lists the methods added so far. This replaces any
  // wrapped 405 reply, so layer() has to come after the last add() on a path.
  routes.not_allowed = method_not_allowed(join_methods(routes.methods));
}

// Affects only what is registered at the time of the call. With several layers the last one
// applied is the outermost and runs first.
void Router::layer(const Middleware& middleware) {
  for (auto& [path, routes] : routes_) {
    for (auto& entry : routes.methods) entry.second = middleware(std::move(entry.second));
    routes.not_allowed = middleware(std::move(routes.not_allowed));
  }
}

void Router::nest(std::string_view prefix, Router sub) {
  // Walks order_ rather than the map, which is sorted by path, so that the sub-router's
  // registration order carries over; among patterns that order decides which one wins.
  for (const auto& path : sub.order_) {
    std::string full = std::string(prefix) + path;
    auto node = sub.routes_.extract(path);
    // A path this router already has keeps its own entry, and the two method lists are not merged,
    // so prefixed paths should be new here.
    auto [it, inserted] = routes_.try_emplace(full, std::move(node.mapped()));
    if (inserted) {
      // full is copied into patterns_ before it is moved into order_ below; swapping the two would
      // store an emptied string.
      if (is_pattern(full)) patterns_.push_back(full);
      order_.push_back(std::move(full));
    }
  }
}

std::vector<std::string> Router::methods(std::string_view path) const {
  std::vector<std::string> out;
  if (auto it = routes_.find(path); it != routes_.end()) {
    for (const auto& entry : it->second.methods) out.push_back(entry.first);
  }
  return out;
}

const Router::PathRoutes* Router::find(std::string_view path,
                                       std::vector<std::pair<std::string, std::string>>& params) const {
  // The exact lookup comes first, so a fixed path beats a pattern that would also match. The
  // pointer stays valid because map entries do not move and dispatch works on a const router.
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  for (const auto& pattern : patterns_) {
    if (match_pattern(pattern, path, params)) return &routes_.find(pattern)->second;
  }
  return nullptr;
}

asio::awaitable<Response> Router::dispatch(Request& request) const {
  const PathRoutes* routes = find(request.path(), request.params);
  if (routes == nullptr) co_return empty_response(404);
  for (const auto& [method, handler] : routes->methods) {
    // Methods are compared exactly, and HEAD has no fallback to GET: on a path with only GET it
    // gets the 405 reply.
    if (method == request.method) co_return co_await run_guarded(handler, request);
  }
  co_return co_await run_guarded(routes->not_allowed, request);
}

Handler as_handler(std::shared_ptr<const Router> router) {
  // The closure shares ownership of the router, so the routes live as long as the returned Handler
  // does.
  return [router = std::move(router)](Request& request) -> asio::awaitable<Response> {
    co_return co_await router->dispatch(request);
  };
}

std::string presented_token(const Request& request) {
  auto value = request.header("x-quillon-token");
  if (!value.has_value()) return {};
  for (char c : *value) {
    if (!is_allowed_token_byte(static_cast<unsigned char>(c))) return {};
  }
  return std::string(*value);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Every byte of the longer text is visited whatever the contents, so the
  // time says nothing about where the texts differ.
  std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // The length difference needs its own bit: "a" against "a" plus a zero byte gives no difference
  // in the loop, because the missing byte is read as 0.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    // Differences are gathered with OR and there is no early exit. For "ab" and "ac" the second
    // step gives 0x62 ^ 0x63 = 1, and no later byte can clear it.
    diff |= x ^ y;
  }
  return diff == 0;
}

Handler require_token(std::shared_ptr<const state::AppState> state, Handler next) {
  return [state = std::move(state), next = std::move(next)](Request& request)
             -> asio::awaitable<Response> {
    if (!constant_time_equals(presented_token(request), state->token)) {
      co_return empty_response(401);
    }
    co_return co_await next(request);
  };
}

bool is_loopback_host(std::string_view host, std::uint16_t port) {
  // Blanks around a field value are not part of it.
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  std::string_view name = host;
  std::string_view port_text;
  bool has_port = false;
  // Splits at the first colon, so "[::1]:8080" yields the name "[" and is refused below.
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
    has_port = true;
  }
  if (!header_name_equals(name, "127.0.0.1") && !header_name_equals(name, "localhost")) {
    return false;
  }
  if (!has_port) return port == 80;
  // The port exactly as this server writes it: decimal, no sign, no leading zero.
  return port_text == std::to_string(port);
}

Handler require_loopback_host(std::uint16_t port, Handler next) {
  return [port, next = std::move(next)](Request& request) -> asio::awaitable<Response> {
    auto host = request.header("host");
    // The count is tested first, so host is dereferenced only when there is exactly one such
    // header.
    if (request.header_count("host") != 1 || !is_loopback_host(*host, port)) {
      co_return empty_response(403);
    }
    // An absolute-form target names the server too, and must name this one.
    if (auto authority = request.target_authority(); authority && !is_loopback_host(*authority, port)) {
      co_return empty_response(403);
    }
    co_return co_await next(request);
  };
}

Router build_router(std::shared_ptr<state::AppState> state, std::shared_ptr<LocalApiService> local_api) {
  Router api;
  api.get("/state", [state, local_api](Request&) { return get_state(state, local_api); });
  api.post("/engine/install", record_route<InstallEngineReq>(state, install_engine));
  api.post("/models/download", record_route<ModelIdReq>(state, download_model));
  api.post("/models/download/cancel", plain_route(state, cancel_download));
  api.post("/models/delete", record_route<ModelIdReq>(state, delete_model));
  api.post("/models/load", record_route<ModelIdReq>(state, load_model));
  api.post("/models/load-local", record_route<LoadLocalReq>(state, load_local_model));
  api.post("/models/unload", plain_route(state, unload_model));
  api.post("/system/open-models-dir", plain_route(state, open_models_dir));
  api.post("/chat/stream", record_route<ChatStreamReq>(state, chat_stream));
  api.post("/chat/stop", plain_route(state, chat_stop));
  api.post("/agent/start", record_route<AgentStartReq>(state, agent_start));
  api.post("/agent/stop", plain_route(state, agent_stop));
  api.post("/settings", record_route<config::InferenceConfig>(state, save_settings));
  api.post("/workers", record_route<WorkersReq>(state, set_workers));
  api.post("/workers/share", record_route<WorkerShareReq>(state, share_workers));
  // These routes must be added before the layer() call below, or they would be reachable without
  // the token.
  add_local_api_page_routes(api, local_api);
  api.get("/chats", [state](Request& request) -> asio::awaitable<Response> {
    std::string filter = chat_filter(request);
    co_return co_await list_chats(state, std::move(filter));
  });
  api.get("/chats/{id}", chat_route(state, get_chat));
  // Saving takes the larger body limit; the other record routes registered here stay at the
  // default of 2,097,152 bytes.
  api.add("PUT", "/chats/{id}", chat_record_route<ChatSaveReq>(state, save_chat, kMaxChatSaveBodyBytes));
  api.add("DELETE", "/chats/{id}", chat_route(state, delete_chat));
  api.post("/chats/{id}/rename", chat_record_route<ChatRenameReq>(state, rename_chat));
  api.post("/open-url", record_route<OpenUrlReq>(state, open_url));

  // The guard wraps every API route, its 405 reply included.
  std::shared_ptr<const state::AppState> guard_state = state;
  // Has to stand after the last API route and before the nesting, so that it covers the whole API
  // and leaves the page and its assets open.
  api.layer([guard_state](Handler next) { return require_token(guard_state, std::move(next)); });

  Router outer;
  // Served without the token guard because a browser opening the page has no token yet; the page
  // is built with it.
  outer.get("/", [state](Request&) -> asio::awaitable<Response> {
    co_return index_page(state->token);
  });
  outer.get("/app.css", [](Request&) -> asio::awaitable<Response> { co_return app_css(); });
  outer.get("/app.js", [](Request&) -> asio::awaitable<Response> { co_return app_js(); });
  outer.get("/libs.js", [](Request&) -> asio::awaitable<Response> { co_return libs_js(); });
  outer.nest("/api", std::move(api));
  return outer;
}

Handler build_server_handler(std::shared_ptr<state::AppState> state, std::uint16_t bound_port,
                             std::shared_ptr<LocalApiService> local_api) {
  auto router = std::make_shared<const Router>(build_router(std::move(state), std::move(local_api)));
  // The Host guard is outermost, so a wrong Host gets 403 even for a path that does not exist.
  // bound_port must be the port clients really connect to, since it is compared with the one in
  // the header.
  return require_loopback_host(bound_port, as_handler(std::move(router)));
}

}  // namespace quillon::server
