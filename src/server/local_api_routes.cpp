// The local API's requests: the guards in front of its routes, the model
// list, the relay to the running inference server, and the page's two routes
// that turn the service on and off and make a new key.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "catalog/catalog.h"
#include "core/json_writer.h"
#include "core/record_reader.h"
#include "core/text.h"
#include "engine/engine.h"
#include "net/http_client.h"
#include "server/envelope.h"
#include "server/handlers.h"
#include "server/local_api.h"
#include "server/request_records.h"
#include "server/router.h"
#include "server/state_document.h"

namespace quillon::server {

namespace {

using core::Schema;
using ServicePtr = std::shared_ptr<LocalApiService>;

constexpr std::string_view kInvalidRequest = "invalid_request_error";
constexpr auto kGenerationPoll = std::chrono::milliseconds(50);

bool is_allowed_origin(const LocalApiService& service, std::string_view origin) {
  for (const auto& allowed : service.allowed_origins()) {
    if (allowed == origin) return true;
  }
  return false;
}

// Cross-origin calls: refused unless the Origin is one of the allowed ones.
// A preflight (OPTIONS) is answered here, before the key guard, because a
// browser sends it without the key; an allowed origin's other replies carry
// the headers that let its page read them.
Handler cross_origin_rule(ServicePtr service, Handler next) {
  // The captures live in the closure, not in the coroutine's frame, so this handler must outlive
  // the replies it is still computing. The same holds for the other handlers below that return a
  // coroutine lambda.
  return [service = std::move(service), next = std::move(next)](Request& request) -> asio::awaitable<Response> {
    auto origin = request.header("origin");
    const bool allowed = origin.has_value() && is_allowed_origin(*service, *origin);
    if (request.method == "OPTIONS") {
      // An OPTIONS request without an Origin ends here too. With an allowed Origin it gets 204
      // whatever its path, since the router is not asked.
      if (!allowed) co_return empty_response(403);
      Response r = empty_response(204);
      r.headers.push_back({"Access-Control-Allow-Origin", std::string(*origin)});
      r.headers.push_back({"Access-Control-Allow-Methods", "GET, POST, OPTIONS"});
      r.headers.push_back({"Access-Control-Allow-Headers", "Authorization, Content-Type"});
      // In seconds: for up to ten minutes a browser may reuse this answer instead of sending
      // another preflight.
      r.headers.push_back({"Access-Control-Max-Age", "600"});
      // The reply differs by Origin, so a cache must not hand one origin's copy to another.
      r.headers.push_back({"Vary", "Origin"});
      co_return r;
    }
    const std::string allowed_origin = allowed ? std::string(*origin) : std::string();
    // A request that is not OPTIONS goes on even without an allowed Origin, as programs outside a
    // browser send none. It then needs the key like any other, and its reply gets no cross-origin
    // headers.
    Response r = co_await next(request);
    // This also covers the key guard's 401 and the routes' errors, so an allowed page can read why
    // its call failed.
    if (!allowed_origin.empty()) {
      r.headers.push_back({"Access-Control-Allow-Origin", allowed_origin});
      r.headers.push_back({"Vary", "Origin"});
    }
    co_return r;
  };
}

// "Authorization: Bearer <key>" with the key in force, else 401.
Handler require_api_key(ServicePtr service, Handler next) {
  return [service = std::move(service), next = std::move(next)](Request& request) -> asio::awaitable<Response> {
    auto value = request.header("authorization");
    // A missing or empty header gets the text that explains how to send the key; a header with
    // another scheme or a wrong key gets the second text below.
    if (!value.has_value() || value->empty()) {
      co_return openai_error(401,
                             "You didn't provide an API key. Send it as \"Authorization: Bearer KEY\"; "
                             "the key is shown in Quillon Desktop's settings under Local API.",
                             kInvalidRequest, "invalid_api_key");
    }
    std::string_view presented = *value;
    constexpr std::string_view kScheme = "Bearer ";
    const bool bearer = core::ascii_istarts_with(presented, kScheme);
    // The scheme matches in any letter case, but with exactly one space: "bearer abc" presents
    // "abc", while two spaces leave " abc", which does not equal the key.
    if (bearer) presented.remove_prefix(kScheme.size());
    // Read anew for each request, so a key made by new_key() counts from the next request on
    // without reopening the listener.
    const std::string key = service->key();
    // The key is empty until the service is first turned on. Without the key.empty() test, a
    // header of just the scheme and nothing after it would equal that empty key.
    if (!bearer || key.empty() || !constant_time_equals(presented, key)) {
      co_return openai_error(401,
                             "Incorrect API key provided. The key is shown in Quillon Desktop's "
                             "settings under Local API.",
                             kInvalidRequest, "invalid_api_key");
    }
    co_return co_await next(request);
  };
}

// The router's bare 404 and 405 as OpenAI-style errors.
Handler openai_not_found(Handler next) {
  return [next = std::move(next)](Request& request) -> asio::awaitable<Response> {
    Response r = co_await next(request);
    // The empty body tells the router's own replies from those of the routes: a "model_not_found"
    // 404 already has a JSON body, and a relayed 404 is a stream. Both must pass unchanged.
    if ((r.status == 404 || r.status == 405) && r.body.empty() && !r.streamed()) {
      const bool missing = r.status == 404;
      Response e = openai_error(
          r.status,
          (missing ? "Unknown request URL: " : "Method not allowed: ") + request.method + " " +
              std::string(request.path()),
          kInvalidRequest, missing ? "unknown_url" : "method_not_allowed");
      // The headers of the replaced reply are added to those of the new one, so nothing set along
      // with the 404 or 405 is lost.
      for (auto& h : r.headers) e.headers.push_back(std::move(h));
      co_return e;
    }
    co_return r;
  };
}

// One entry of the model list. "created" is a constant 0, so clients cannot sort by it.
void write_model(core::JsonWriter& w, std::string_view id) {
  w.begin_object();
  w.member("created", 0);
  w.member("id", id);
  w.member("object", "model");
  w.member("owned_by", "quillon");
  w.end_object();
}

// Every model that a request may name: the downloaded catalog rows (their
// ids) and the GGUF files of the models folder ("local:" + name).
std::vector<std::string> available_model_ids(const state::AppState& state) {
  const fs::path& models_dir = state.downloader->models_dir;
  const auto catalog = catalog::catalog_models();
  std::vector<std::string> ids;
  for (const auto& view : build_model_views(models_dir, catalog, state.recommended_model_id)) {
    if (view.downloaded) ids.push_back(view.model.id);
  }
  // A file "a.gguf" is listed as "local:a.gguf". load_named_model strips the same prefix, so the
  // two must stay in step.
  for (const auto& file : scan_custom_models(models_dir, catalog)) ids.push_back("local:" + file.filename);
  return ids;
}

// Takes the id from the full engine status, which the model list can afford; the completion routes
// use running_model instead.
asio::awaitable<std::optional<std::string>> loaded_model_id(state::AppState& state) {
  engine::EngineStatus status = co_await engine::engine_status(*state.engine);
  co_return status.loaded_model_id;
}

asio::awaitable<Response> list_models(ServicePtr service) {
  // `service` is a by-value parameter kept in the coroutine's frame, so this reference stays valid
  // across the awaits.
  auto& state = *service->state();
  const std::optional<std::string> loaded = co_await loaded_model_id(state);
  std::vector<std::string> ids = available_model_ids(state);
  co_return json_reply(200, [&] {
    std::string body;
    core::JsonWriter w(body);
    w.begin_object();
    w.key("data");
    w.begin_array();
    // The loaded model first, then the others in their usual order.
    if (loaded.has_value()) write_model(w, *loaded);
    for (const auto& id : ids) {
      // With no model loaded, `loaded` is empty and differs from every id, so the whole list is
      // written. Otherwise the loaded id is skipped here, having been written first.
      if (id != loaded) write_model(w, id);
    }
    w.end_array();
    w.member("object", "list");
    w.end_object();
    return body;
  });
}

// Only the fields this relay needs are described. The order matters: completion_route reads
// "model" as item 0. "stream" is checked for its type alone, because the body goes upstream
// unchanged and the inference server acts on it.
const Schema& completion_schema() {
  static const auto schema = Schema::record(
      "CompletionRequest",
      {{"model", Schema::optional(Schema::string())}, {"stream", Schema::optional(Schema::boolean())}});
  return *schema;
}

// Waits until no generation of the page's chat or of an agent runs; false
// when one still runs after `limit`.
asio::awaitable<bool> wait_for_generation(engine::EngineManager& engine, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Tested before the deadline, so an idle engine passes at once even with a limit of 0, and a
    // generation that ends during the last pause still counts. With the default 30 s and a 50 ms
    // pause the flag is read about 600 times at most.
    if (!co_await engine.generating.get()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(kGenerationPoll);
    co_await timer.async_wait(nothrow);
  }
}

// Loads the named model as the page's Load does, after any running
// generation. A reply when it cannot be loaded.
asio::awaitable<std::optional<Response>> load_named_model(const ServicePtr& service, const std::string& id) {
  const StatePtr& state = service->state();
  // Stays empty when the id neither has the "local:" prefix nor names a catalog row, which becomes
  // the 404 below.
  std::optional<engine::LoadRequest> load;
  constexpr std::string_view kLocal = "local:";
  if (core::starts_with(id, kLocal)) {
    load = co_await local_load_request(state, id.substr(kLocal.size()));
  } else if (auto row = catalog::find_catalog_model(id); row.has_value()) {
    load = co_await catalog_load_request(state, *row);
  }
  if (!load.has_value()) co_return openai_error(404, "The model `" + id + "` does not exist", kInvalidRequest, "model_not_found");
  // Done after the id is resolved, so an unknown model is refused without waiting for a generation
  // to end.
  if (!co_await wait_for_generation(*state->engine, service->options().generation_wait)) {
    co_return openai_error(409,
                           "The model `" + id + "` cannot be loaded while Quillon Desktop is generating; "
                           "try again when it has finished",
                           kInvalidRequest, "model_busy");
  }
  // The load gets a strand of its own over this connection's executor, so its handlers never run
  // at the same time as each other.
  auto executor = co_await asio::this_coro::executor;
  Status loaded = co_await engine::spawn_engine_load(asio::make_strand(executor), state->engine, std::move(*load));
  if (!loaded.has_value()) {
    const std::string& message = loaded.error().message;
    // The message text is what tells a load already in progress (409, worth a retry) from a failed
    // one (500). It must match the engine's wording exactly; if that changes, a busy engine is
    // reported as 500.
    const bool busy = message == "Another model load is already in progress.";
    co_return openai_error(busy ? 409 : 500, message, busy ? kInvalidRequest : "server_error",
                           busy ? std::optional<std::string_view>("model_busy") : std::nullopt);
  }
  co_return std::nullopt;
}

// Hands the upstream body on piece by piece, each written before the next is
// read (back-pressure). A client that goes away ends the upstream request at
// once (its connection is closed), so the inference server stops; an upstream
// that breaks off cuts the reply short.
asio::awaitable<void> relay_body(std::shared_ptr<std::unique_ptr<net::BodyStream>> upstream, StreamWriter& out) {
  bool broken = false;
  for (;;) {
    // Three outcomes: an error means the upstream broke off, a value holding nothing means the
    // body ended normally, and a value holding a piece is written on.
    auto piece = co_await (*upstream)->read_some();
    if (!piece.has_value()) {
      broken = true;
      break;
    }
    if (!piece.value().has_value()) break;
    if (!co_await out.write_chunk(*piece.value())) break;
  }
  // The reply's stream closure still shares this holder, so leaving the function would not destroy
  // the stream; the reset closes it now. The holder is null afterwards, so a body can be relayed
  // once only.
  upstream->reset();
  // Returning normally here would make a truncated reply look complete to the client.
  if (broken) throw std::runtime_error("the inference server's reply broke off");
}

// A copy that stays usable after the lock is released, though the server may have been replaced by
// then.
struct RunningModel {
  std::string model_id;
  std::uint16_t port = 0;
};

// The running server's model and port, read under its lock alone: a relay
// needs no full status (which reads the disk) on its way.
asio::awaitable<std::optional<RunningModel>> running_model(state::AppState& state) {
  auto server = co_await state.engine->server.lock();
  if (!server->has_value()) co_return std::nullopt;
  // Both values are read under one lock, so they belong to the same server.
  co_return RunningModel{(*server)->model_id, (*server)->port};
}

asio::awaitable<Response> relay(const StatePtr& state, std::string path, std::string body) {
  std::optional<std::uint16_t> port;
  // The port is asked for here rather than passed in, because completion_route may just have
  // loaded a model, and the port it saw earlier would belong to the previous server.
  if (auto running = co_await running_model(*state); running.has_value()) port = running->port;
  if (!port.has_value()) co_return openai_error(503, "No model loaded", "server_error", "no_model_loaded");
  auto stream = co_await state->engine->local_client->post_stream(
      "http://127.0.0.1:" + std::to_string(*port) + path, std::move(body), "application/json");
  if (!stream.has_value()) {
    co_return openai_error(502, "The inference server did not answer: " + stream.error().message, "server_error");
  }
  // A closure holding the unique_ptr itself could not be copied. The shared holder makes it
  // copyable and lets relay_body end the stream through any copy.
  auto upstream = std::make_shared<std::unique_ptr<net::BodyStream>>(std::move(stream).value());
  Response r;
  // The upstream's status is passed on as it is, errors included, together with its own body.
  r.status = (*upstream)->status();
  r.content_type = (*upstream)->content_type();
  // A prefix test, so "text/event-stream; charset=utf-8" counts as well.
  if (core::ascii_istarts_with(r.content_type, "text/event-stream")) {
    r.headers.push_back({"Cache-Control", "no-cache"});
  }
  // Runs after this coroutine has returned, so it may hold only what it captures: the holder, and
  // no reference to a local.
  r.stream = [upstream](StreamWriter& out) { return relay_body(upstream, out); };
  co_return r;
}

// POST /v1/chat/completions and /v1/completions.
Handler completion_route(ServicePtr service, std::string path) {
  return [service = std::move(service), path = std::move(path)](Request& request) -> asio::awaitable<Response> {
    auto body = co_await request.read_body(kLocalApiMaxBodyBytes);
    if (!body.has_value()) {
      if (body.error().kind == BodyError::Kind::kTooLarge) {
        // The text repeats the value of kLocalApiMaxBodyBytes (8 * 1024 * 1024 = 8388608 bytes)
        // and must be changed with it.
        co_return openai_error(413, "The request body is larger than 8 MiB", kInvalidRequest, "request_too_large");
      }
      co_return openai_error(400, "The request body could not be read: " + body.error().message, kInvalidRequest);
    }
    // Anything after the JSON value is an error here, unlike in extract_json, since these same
    // bytes are sent on to the inference server.
    auto fields = core::read_record(body.value(), completion_schema(), core::Trailing::kForbid);
    if (!fields.has_value()) {
      co_return openai_error(400, "We could not parse the JSON body of your request: " + fields.error().message,
                             kInvalidRequest, "invalid_json");
    }
    const core::Value& model = fields.value().items().at(0);
    // A missing, null or empty "model" all mean the same: use whichever model is running.
    const std::string wanted = model.is_null() ? std::string() : model.str();
    const StatePtr& state = service->state();
    const auto running = co_await running_model(*state);
    const std::optional<std::string> loaded =
        running.has_value() ? std::optional<std::string>(running->model_id) : std::nullopt;
    if (wanted.empty()) {
      // No model is picked and loaded on the client's behalf; a load needs a name.
      if (!loaded.has_value()) co_return openai_error(503, "No model loaded", "server_error", "no_model_loaded");
    } else if (wanted != loaded) {
      // Reached only when the named model is not the one running, so the common case skips this
      // lookup. Checking the list first refuses a catalog model that is not downloaded before any
      // wait or load begins.
      const auto ids = available_model_ids(*state);
      if (std::find(ids.begin(), ids.end(), wanted) == ids.end()) {
        co_return openai_error(404, "The model `" + wanted + "` does not exist", kInvalidRequest, "model_not_found");
      }
      if (auto refused = co_await load_named_model(service, wanted); refused.has_value()) {
        co_return std::move(*refused);
      }
    }
    co_return co_await relay(state, path, std::move(body).value());
  };
}

// A fixed 501 that tells clients why embeddings fail; without this route they would get the
// "unknown_url" 404.
asio::awaitable<Response> embeddings(ServicePtr) {
  co_return openai_error(501,
                         "Embeddings are not available: the inference server was not started for embeddings",
                         kInvalidRequest, "embeddings_unavailable");
}

// The completion routes use the same path towards the client and towards the inference server. The
// handlers share ownership of the service, so it lives at least as long as the router.
Router local_api_router(const ServicePtr& service) {
  Router router;
  router.get("/v1/models", [service](Request&) { return list_models(service); });
  router.post("/v1/chat/completions", completion_route(service, "/v1/chat/completions"));
  router.post("/v1/completions", completion_route(service, "/v1/completions"));
  router.post("/v1/embeddings", [service](Request&) { return embeddings(service); });
  return router;
}

// POST /api/local-api: {"enabled": bool, "port": n (optional)}.
struct LocalApiReq {
  bool enabled = false;
  std::optional<double> port;
};

// The port is read as a double so that 70000 or 80.5 passes the schema and gets the port message
// of configure_local_api instead of a general schema error.
const Schema& local_api_req_schema() {
  static const auto schema = Schema::record(
      "LocalApiReq", {{"enabled", Schema::boolean()}, {"port", Schema::optional(Schema::f64())}});
  return *schema;
}

// The status code is 200 even when the status carries an error, such as a port that could not be
// bound, so the page has to look at "error".
Response status_reply(const LocalApiStatus& status) {
  return json_reply(200, [&] { return local_api_status_json(status); });
}

asio::awaitable<Response> configure_local_api(ServicePtr service, Request& request) {
  auto value = co_await extract_json(request, local_api_req_schema());
  if (!value.has_value()) co_return std::move(value).error();
  auto& items = value.value().items();
  std::optional<std::uint16_t> port;
  if (!items.at(1).is_null()) {
    const double wanted = items.at(1).f64();
    // The negated range test also refuses NaN, and it comes first because converting a double
    // outside the range of uint32_t is undefined. The second test refuses fractions: 8080.5
    // converts to 8080, which differs, while 8080.0 passes.
    if (!(wanted >= 1 && wanted <= 65535) || wanted != static_cast<double>(static_cast<std::uint32_t>(wanted))) {
      co_return error_reply(400, "The port must be a whole number from 1 to 65535");
    }
    port = static_cast<std::uint16_t>(wanted);
  }
  // An absent or null port arrives as nullopt, which keeps the current one.
  co_return status_reply(co_await service->configure(items.at(0).boolean(), port));
}

}  // namespace

// The members are written in alphabetical order by hand; a new one has to be put in its place.
// "param" is always null, so a client learns the offending field from the message alone.
Response openai_error(unsigned status, std::string_view message, std::string_view type,
                      std::optional<std::string_view> code) {
  const std::optional<std::string> code_text =
      code.has_value() ? std::optional<std::string>(std::string(*code)) : std::nullopt;
  return json_reply(status, [&] {
    std::string body;
    core::JsonWriter w(body);
    w.begin_object();
    w.key("error");
    w.begin_object();
    w.member("code", code_text);
    w.member("message", message);
    w.key("param");
    w.null();
    w.member("type", type);
    w.end_object();
    w.end_object();
    return body;
  });
}

Handler build_local_api_handler(std::shared_ptr<LocalApiService> service, std::uint16_t port) {
  auto router = std::make_shared<const Router>(local_api_router(service));
  Handler routes = openai_not_found(as_handler(std::move(router)));
  // The outermost guard runs first: Host, then Origin, then key, then routes. The key guard must
  // stay inside the cross-origin rule, or preflights would get 401, and outside the routes, so
  // that an unknown path without a key answers 401 and not 404.
  return require_loopback_host(port, cross_origin_rule(service, require_api_key(service, std::move(routes))));
}

void add_local_api_page_routes(Router& api, std::shared_ptr<LocalApiService> service) {
  if (!service) {
    // A router built without the service (tests of the page's routes alone).
    auto unavailable = [](Request&) -> asio::awaitable<Response> {
      co_return error_reply(400, "The local API is not available");
    };
    // The routes exist even so, which gives the page a readable 400 instead of the router's 404.
    api.post("/local-api", unavailable);
    api.post("/local-api/new-key", unavailable);
    return;
  }
  api.post("/local-api", [service](Request& request) { return configure_local_api(service, request); });
  // The request's body is not read; the reply carries the status with the new key.
  api.post("/local-api/new-key", [service](Request&) -> asio::awaitable<Response> {
    co_return status_reply(co_await service->new_key());
  });
}

}  // namespace quillon::server
