// The local API without sockets: its settings file, its guards in front of
// the routes, its refusals of bad requests, and the page's routes that set
// it and make a new key.

#include "server/local_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "server/router.h"
#include "server/server_test_support.h"
#include "support/test_support.h"

namespace quillon::server {
namespace {

using testing::run_sync;
using testing::test_state;
using Json = nlohmann::json;

// The key has 32 characters. The wrong key in the guard table differs from it in the last
// character only, so a comparison that stopped early would let it in.
constexpr const char* kKey = "Key0Key0Key0Key0Key0Key0Key0Key0";
// No socket is bound to this port; it is the number the handler compares with the Host header. The
// guard tests also write 39281 out as text, so both places must change together.
constexpr std::uint16_t kApiPort = 39281;

// Each test starts with a saved settings file, a service over it and the handler in front of that
// service. Tests reach the handler through call(), and the service or the file directly when they
// change the key.
class LocalApiTest : public ::testing::Test {
 protected:
  // The settings are saved and data_dir is set before the service is made, so it finds the key and
  // the allowed origin whenever it reads them. The enabled flag keeps its default of false, and
  // the handler still answers 200 to a good key, because it is called directly here.
  LocalApiTest() {
    LocalApiSettings settings;
    settings.key = kKey;
    settings.allowed_origins = {"http://localhost:3000"};
    // A constructor cannot use ASSERT_TRUE, which returns from the function on failure, so a
    // failed save is only recorded here and the test goes on.
    EXPECT_TRUE(save_local_api_settings(dir_.path(), settings).has_value());
    state_->data_dir = dir_.path();
    LocalApiOptions options;
    // A fixed new key lets the renewal test compare exact texts instead of reading back a random
    // one.
    options.make_key = [] { return std::string("New0New0New0New0New0New0New0New0"); };
    service_ = std::make_shared<LocalApiService>(state_, io_.get_executor(), options);
    handler_ = build_local_api_handler(service_, kApiPort);
  }

  // The request is a local variable that the handler takes by reference. It stays alive because
  // run_sync finishes the whole call before this function returns.
  Response call(std::string method, std::string target, std::vector<Header> headers, std::string body = {}) {
    Request request = make_request(std::move(method), std::move(target), std::move(headers), std::move(body));
    return run_sync(handler_(request));
  }

  static Header host() { return {"Host", "127.0.0.1:" + std::to_string(kApiPort)}; }
  static Header bearer(std::string key = kKey) { return {"Authorization", "Bearer " + key}; }

  // Members are destroyed in reverse order: the handler and the service go first, then the state,
  // then the io_context whose executor the service was given, and the directory last. Keep this
  // order when adding members.
  test_support::TempDir dir_;
  asio::io_context io_;
  std::shared_ptr<state::AppState> state_ = test_state();
  std::shared_ptr<LocalApiService> service_;
  Handler handler_;
};

// The OpenAI-style error's type and code, or "" when the body is not one.
std::pair<std::string, std::string> error_of(const Response& r) {
  // With false as the third argument a parse failure gives a discarded value instead of an
  // exception. That value is no object, so the next line turns it into a pair of empty texts.
  Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("error")) return {"", ""};
  const Json& e = body["error"];
  // A code that is not text comes back as "null", which keeps it apart from the "" of a body
  // without an error. The error object must have a code member, since a const lookup cannot add a
  // missing one.
  return {e.value("type", ""), e["code"].is_string() ? e["code"].get<std::string>() : "null"};
}

// The first header of that name wins. An absent header and one with an empty value both give "".
std::string header_of(const Response& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (header_name_equals(h.name, name)) return h.value;
  }
  return "";
}

TEST_F(LocalApiTest, TheGuardsRefuseBeforeAnyRouteRuns) {
  struct Case {
    const char* what;
    std::string method;
    std::vector<Header> headers;
    unsigned status;
    std::string code;  // the OpenAI error code; "" for an empty body
  };
  const Header foreign_origin{"Origin", "http://attacker.example"};
  const Header preflight{"Access-Control-Request-Method", "POST"};
  // The two OPTIONS rows carry no key and yet expect 403, not 401: a preflight is judged by its
  // origin, before the key is asked for. The Host rows carry the right key, so only the Host can
  // be the cause of their 403.
  const std::vector<Case> cases = {
      {"no key", "GET", {host()}, 401, "invalid_api_key"},
      {"an empty key", "GET", {host(), {"Authorization", ""}}, 401, "invalid_api_key"},
      {"a wrong key", "GET", {host(), bearer("Key0Key0Key0Key0Key0Key0Key0Key1")}, 401, "invalid_api_key"},
      {"the key with a trailing blank", "GET", {host(), bearer(std::string(kKey) + " ")}, 401, "invalid_api_key"},
      {"the key without its scheme", "GET", {host(), {"Authorization", kKey}}, 401, "invalid_api_key"},
      {"the page's token header", "GET", {host(), {"X-Quillon-Token", kKey}}, 401, "invalid_api_key"},
      {"a foreign Host", "GET", {{"Host", "attacker.example:39281"}, bearer()}, 403, ""},
      {"the page's port in the Host", "GET", {{"Host", "127.0.0.1:8080"}, bearer()}, 403, ""},
      {"a preflight from a foreign origin", "OPTIONS", {host(), foreign_origin, preflight}, 403, ""},
      {"a preflight without an origin", "OPTIONS", {host(), preflight}, 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response r = call(c.method, "/v1/models", c.headers);
    EXPECT_EQ(r.status, c.status);
    // The code also picks the form of the refusal: a 401 explains itself in a JSON error, while a
    // 403 has no body at all.
    if (c.code.empty()) {
      EXPECT_TRUE(r.body.empty());
    } else {
      EXPECT_EQ(error_of(r), (std::pair<std::string, std::string>{"invalid_request_error", c.code}));
    }
    // None of these requests comes from an allowed origin, so no refusal may name one.
    EXPECT_EQ(header_of(r, "access-control-allow-origin"), "");
  }

  // The key's scheme in any letter case, and "localhost" as the Host.
  EXPECT_EQ(call("GET", "/v1/models", {host(), {"Authorization", std::string("bearer ") + kKey}}).status, 200u);
  EXPECT_EQ(call("GET", "/v1/models", {{"Host", "localhost:39281"}, bearer()}).status, 200u);
}

TEST_F(LocalApiTest, AnAllowedOriginGetsItsPreflightAndItsHeaders) {
  const Header origin{"Origin", "http://localhost:3000"};
  // The preflight is sent without a key, as browsers do, and must still succeed.
  Response pre = call("OPTIONS", "/v1/chat/completions",
                      {host(), origin, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 204u);
  EXPECT_EQ(header_of(pre, "access-control-allow-origin"), "http://localhost:3000");
  // Unless Authorization is listed here, a browser would not send the key in the request that
  // follows.
  EXPECT_NE(header_of(pre, "access-control-allow-headers").find("Authorization"), std::string::npos);

  // The refusal names the origin too. Without that header a browser would hide the 401 from the
  // page's script, which would see only a failed request.
  Response refused = call("GET", "/v1/models", {host(), origin});
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(header_of(refused, "access-control-allow-origin"), "http://localhost:3000");
  Response listed = call("GET", "/v1/models", {host(), origin, bearer()});
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(header_of(listed, "access-control-allow-origin"), "http://localhost:3000");
  // Both sides are parsed, so spacing and key order do not matter.
  EXPECT_EQ(Json::parse(listed.body), Json::parse(R"({"data":[],"object":"list"})"));
}

TEST_F(LocalApiTest, BadRequestsGetOpenAiStyleErrors) {
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::string body;
    unsigned status;
    std::string type;
    std::string code;
  };
  // The first body is one byte over the limit and consists of blanks, which are no JSON either; a
  // 413 instead of a 400 shows that size is checked before syntax. With nothing loaded, a request
  // that names no model gets 503, while one that names a model that cannot be found gets 404.
  const std::vector<Case> cases = {
      {"a body over 8 MiB", "POST", "/v1/chat/completions", std::string(kLocalApiMaxBodyBytes + 1, ' '), 413,
       "invalid_request_error", "request_too_large"},
      {"malformed JSON", "POST", "/v1/chat/completions", R"({"model": )", 400, "invalid_request_error",
       "invalid_json"},
      {"text after the JSON", "POST", "/v1/completions", R"({"prompt":"a"} x)", 400, "invalid_request_error",
       "invalid_json"},
      {"a model that is no text", "POST", "/v1/chat/completions", R"({"model":7})", 400,
       "invalid_request_error", "invalid_json"},
      {"no model loaded and none named", "POST", "/v1/chat/completions", R"({"messages":[]})", 503,
       "server_error", "no_model_loaded"},
      {"an unknown model", "POST", "/v1/completions", R"({"model":"nope","prompt":"a"})", 404,
       "invalid_request_error", "model_not_found"},
      {"a local file that is not there", "POST", "/v1/chat/completions", R"({"model":"local:x.gguf"})", 404,
       "invalid_request_error", "model_not_found"},
      {"embeddings", "POST", "/v1/embeddings", R"({"input":"a"})", 501, "invalid_request_error",
       "embeddings_unavailable"},
      {"an unknown route", "GET", "/v1/nothing", "", 404, "invalid_request_error", "unknown_url"},
      {"a wrong method", "GET", "/v1/chat/completions", "", 405, "invalid_request_error",
       "method_not_allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each request has a good Host and the right key, so the refusal must come from behind the
    // guards.
    Response r = call(c.method, c.path, {host(), bearer(), {"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(error_of(r), (std::pair<std::string, std::string>{c.type, c.code}));
  }
}

TEST_F(LocalApiTest, ThePageRouteRefusesPortsOutsideTheRangeAndANewKeyHoldsAtOnce) {
  Router api;
  // The routes are added to a bare router, so they are called here without the /api prefix and
  // without the page's token.
  add_local_api_page_routes(api, service_);
  // The port is pasted unquoted into the JSON. 0 and 65536 are the nearest values outside the
  // range; 80.5 and 1e9 are valid JSON numbers that are not written as integers.
  for (const char* port : {"0", "65536", "-1", "80.5", "1e9"}) {
    SCOPED_TRACE(port);
    Request request = make_request("POST", "/local-api", {{"Content-Type", "application/json"}},
                                   std::string(R"({"enabled":true,"port":)") + port + "}");
    Response r = run_sync(api.dispatch(request));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":"The port must be a whole number from 1 to 65535","ok":false})");
  }
  // None of the refused requests may have touched the saved key.
  EXPECT_EQ(load_local_api_settings(dir_.path()).key, kKey);

  Request renew = make_request("POST", "/local-api/new-key");
  Response r = run_sync(api.dispatch(renew));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(Json::parse(r.body)["key"], "New0New0New0New0New0New0New0New0");
  EXPECT_EQ(load_local_api_settings(dir_.path()).key, "New0New0New0New0New0New0New0New0");
  // The handler was built before the renewal and is not rebuilt. It refuses the old key and takes
  // the new one at once because it works through the same service.
  EXPECT_EQ(call("GET", "/v1/models", {host(), bearer()}).status, 401u);
  EXPECT_EQ(call("GET", "/v1/models", {host(), bearer("New0New0New0New0New0New0New0New0")}).status, 200u);
}

TEST(LocalApiSettingsFile, ReadsWholeOrGivesTheDefaults) {
  test_support::TempDir dir;
  const LocalApiSettings defaults;
  // Nothing has been written yet, so this is the case of the missing file.
  EXPECT_EQ(load_local_api_settings(dir.path()), defaults);
  EXPECT_FALSE(defaults.enabled);
  EXPECT_EQ(defaults.port, kDefaultLocalApiPort);

  struct Case {
    const char* what;
    std::string text;
  };
  // The four rows that are objects all say enabled:true, which differs from the default. If a bad
  // file were read in part, that flag would remain and the comparison of the whole struct would
  // fail.
  for (const Case& c : {Case{"not JSON", "{"}, Case{"a port of 0", R"({"enabled":true,"port":0,"key":"k"})"},
                        Case{"a port over 65535", R"({"enabled":true,"port":70000,"key":"k"})"},
                        Case{"no key", R"({"enabled":true,"port":5000})"},
                        Case{"text after it", R"({"enabled":true,"port":5000,"key":"k"} x)"}}) {
    SCOPED_TRACE(c.what);
    test_support::write_file(local_api_settings_path(dir.path()), c.text);
    EXPECT_EQ(load_local_api_settings(dir.path()), defaults);
  }

  LocalApiSettings saved{true, 5001, "abc", {"http://localhost:3000"}};
  // The file still holds the bad text of the last row, so this save also replaces an existing
  // file.
  ASSERT_TRUE(save_local_api_settings(dir.path(), saved).has_value());
  EXPECT_EQ(load_local_api_settings(dir.path()), saved);
  // A finished save leaves no .tmp file beside the settings.
  EXPECT_FALSE(std::filesystem::exists(local_api_settings_path(dir.path()).string() + ".tmp"));
  // The origins may be left out of a file written by hand.
  test_support::write_file(local_api_settings_path(dir.path()), R"({"enabled":false,"port":5002,"key":""})");
  // An empty key is a valid value, unlike the missing key in the table above, which gives the
  // defaults. The extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(load_local_api_settings(dir.path()), (LocalApiSettings{false, 5002, "", {}}));
}

}  // namespace
}  // namespace quillon::server
