// The router, the token guard and the Host guard, driven by calling dispatch
// directly (no sockets).

#include "server/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "server/assets.h"
#include "server/server_test_support.h"

namespace quillon::server {
namespace {

using testing::kToken;
using testing::run_sync;
using testing::token_header;

// Each test gets a fresh state and the complete router built over it. Requests go straight to the
// router, so the token guard is at work but the Host guard is not: that one is added by
// build_server_handler and has its own tests below.
class RouterTest : public ::testing::Test {
 protected:
  // The request is taken by value because the router wants a reference to a request that lives
  // until the coroutine has finished.
  Response dispatch(Request request) { return run_sync(router_.dispatch(request)); }
  Response dispatch(std::string method, std::string target, std::vector<Header> headers = {},
                    std::string body = {}) {
    return dispatch(make_request(std::move(method), std::move(target), std::move(headers), std::move(body)));
  }

  std::shared_ptr<state::AppState> state_ = testing::test_state();
  // build_router uses state_ in this initializer, so state_ must be declared first.
  Router router_ = build_router(state_);
};

// Any reply that a route's own handler gives: a JSON envelope or document,
// never a guard's or the framework's empty reply.
bool reached_handler(const Response& r) {
  // rfind with position 0 matches only at the very start, so a charset may follow the type.
  // Refusals of a body are text/plain and do not count as reached; a streamed reply counts
  // whatever its type.
  return r.content_type.rfind("application/json", 0) == 0 || r.streamed();
}

TEST_F(RouterTest, RegistersTheAssetRoutesThenTheApiRoutesInOrder) {
  // The order of registration is part of the check, for the paths and for the methods of one path.
  // A new route needs its row at the same place here.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"/", {"GET"}},
      {"/app.css", {"GET"}},
      {"/app.js", {"GET"}},
      {"/libs.js", {"GET"}},
      {"/api/state", {"GET"}},
      {"/api/engine/install", {"POST"}},
      {"/api/models/download", {"POST"}},
      {"/api/models/download/cancel", {"POST"}},
      {"/api/models/delete", {"POST"}},
      {"/api/models/load", {"POST"}},
      {"/api/models/load-local", {"POST"}},
      {"/api/models/unload", {"POST"}},
      {"/api/system/open-models-dir", {"POST"}},
      {"/api/chat/stream", {"POST"}},
      {"/api/chat/stop", {"POST"}},
      {"/api/agent/start", {"POST"}},
      {"/api/agent/stop", {"POST"}},
      {"/api/settings", {"POST"}},
      {"/api/workers", {"POST"}},
      {"/api/workers/share", {"POST"}},
      {"/api/local-api", {"POST"}},
      {"/api/local-api/new-key", {"POST"}},
      {"/api/chats", {"GET"}},
      {"/api/chats/{id}", {"GET", "PUT", "DELETE"}},
      {"/api/chats/{id}/rename", {"POST"}},
      {"/api/open-url", {"POST"}},
  };
  // This must be an ASSERT: the loop indexes paths() by the length of the expected list.
  ASSERT_EQ(router_.paths().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(router_.paths()[i], expected[i].first);
    EXPECT_EQ(router_.methods(expected[i].first), expected[i].second);
  }
}

TEST_F(RouterTest, AssetsAnswerWithoutTokenAndThePageCarriesIt) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {{"/", "text/html; charset=utf-8"},
                        {"/app.css", "text/css; charset=utf-8"},
                        {"/app.js", "application/javascript; charset=utf-8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A missing token and a wrong one both get the asset, so these routes lie outside the token
    // guard.
    for (const auto& headers : {std::vector<Header>{}, std::vector<Header>{token_header("wrong")}}) {
      Response r = dispatch("GET", c.path, headers);
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.content_type, c.type);
      EXPECT_FALSE(r.body.empty());
    }
  }
  Response page = dispatch("GET", "/");
  // The placeholder must be gone from the page and the token must stand there in double quotes.
  EXPECT_EQ(page.body.find(kTokenPlaceholder), std::string::npos);
  EXPECT_NE(page.body.find(std::string("\"") + kToken + "\""), std::string::npos);
  // Serving the page does not change the token: a second load gives the same bytes.
  EXPECT_EQ(dispatch("GET", "/").body, page.body);
  // The script goes out exactly as it is stored, unlike the page, which is filled in first.
  EXPECT_EQ(dispatch("GET", "/app.js").body, std::string(find_asset("/app.js")->bytes));
}

TEST_F(RouterTest, UnknownPathsAre404BeforeAnyGuardAndWrongMethodsAre405) {
  struct Case {
    const char* method;
    const char* target;
    bool with_token;
    unsigned status;
  };
  // An unknown path under /api gives 404 even without a token, while a known one with a wrong
  // method gives 401 until the token is right and 405 after that. So the guard belongs to the
  // registered routes and not to the prefix. Paths are compared exactly: a trailing slash or
  // another letter case makes them unknown. HEAD is not answered by the GET route.
  const Case cases[] = {
      {"GET", "/api", false, 404},
      {"GET", "/api", true, 404},
      {"GET", "/api/", true, 404},
      {"GET", "/api/state/", true, 404},
      {"GET", "/api/State", true, 404},
      {"GET", "/api/nothing", false, 404},
      {"POST", "/api/models/download/", true, 404},
      {"GET", "/index.html", false, 404},
      {"GET", "/app.css/", false, 404},
      {"POST", "/", false, 405},
      {"DELETE", "/app.js", false, 405},
      {"PUT", "/api/state", false, 401},
      {"PUT", "/api/state", true, 405},
      {"GET", "/api/settings", false, 401},
      {"GET", "/api/settings", true, 405},
      {"HEAD", "/api/state", true, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.with_token ? " +token" : ""));
    std::vector<Header> headers;
    if (c.with_token) headers.push_back(token_header());
    Response r = dispatch(c.method, c.target, headers);
    EXPECT_EQ(r.status, c.status);
    // The router's own 401, 404 and 405 replies are bare statuses with neither body nor content
    // type.
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.content_type.empty());
    EXPECT_FALSE(r.streamed());
  }
  // The framework's 405 names what the path does take.
  Response r = dispatch("PUT", "/api/state", {token_header()});
  // Allow must be the only header.
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].name, "Allow");
  EXPECT_EQ(r.headers[0].value, "GET");
}

TEST_F(RouterTest, TheQueryIsNotPartOfThePath) {
  EXPECT_TRUE(reached_handler(dispatch("GET", "/api/state?poll=1", {token_header()})));
  EXPECT_EQ(dispatch("GET", "/?x=1").status, 200u);
  // A target may be a full address; the scheme and the host part are dropped and the rest is
  // matched as a path.
  EXPECT_EQ(dispatch("GET", "http://127.0.0.1:8080/app.css").status, 200u);
}

TEST(RouterPatterns, ANameSegmentTakesOneNonEmptySegmentAndAnExactPathWins) {
  Router router;
  auto echo = [](std::string tag) {
    // The inner lambda copies the tag because echo has returned long before a request comes. A
    // coroutine lambda reads its captures from the lambda object, which the router keeps alive
    // during the call.
    return [tag](Request& request) -> asio::awaitable<Response> {
      co_return text_response(200, tag + ":" + std::string(request.param("id")));
    };
  };
  // The pattern is registered before /x/fixed, so the exact path does not win merely by coming
  // first.
  router.get("/x/{id}", echo("one"));
  router.post("/x/{id}/y", echo("sub"));
  router.get("/x/fixed", echo("fixed"));
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  };
  // The exact route has no id, so its reply ends after the colon. GET on /x/abc/y is a 405, since
  // the path is known but takes only POST. /x/ and /x//y are 404 because {id} never takes an empty
  // segment, and /x/a/b because it takes no more than one.
  const Case cases[] = {
      {"GET", "/x/abc", 200, "one:abc"},
      {"GET", "/x/abc?q=1", 200, "one:abc"},
      {"GET", "/x/fixed", 200, "fixed:"},
      {"POST", "/x/abc/y", 200, "sub:abc"},
      {"GET", "/x/abc/y", 405, ""},
      {"GET", "/x/", 404, ""},
      {"GET", "/x", 404, ""},
      {"GET", "/x//y", 404, ""},
      {"GET", "/x/a/b", 404, ""},
      {"PUT", "/x/abc", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request request = make_request(c.method, c.target);
    Response r = run_sync(router.dispatch(request));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(RequestQuery, FirstParameterOfTheNameFormDecoded) {
  struct Case {
    const char* target;
    std::optional<std::string> q;
  };
  // Both %20 and + become a blank, and %E2%82%AC becomes the three bytes of one UTF-8 character.
  // An escape that is cut off or not hexadecimal stays as it was written. A bare name gives "",
  // which differs from no value for a missing name. qq is not taken for q, and a fragment ends the
  // value.
  const Case cases[] = {
      {"/a?q=a%20b+c&q=2", "a b c"},
      {"/a?x=1&q=%E2%82%AC", "\xe2\x82\xac"},
      {"/a?q", ""},
      {"/a?q=100%", "100%"},
      {"/a?q=%zz", "%zz"},
      {"/a?qq=1", std::nullopt},
      {"/a", std::nullopt},
      {"/a?q=x#frag", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(make_request("GET", c.target).query("q"), c.q);
  }
}

TEST_F(RouterTest, TokenGuardTable) {
  const std::string token = kToken;
  std::string upper = token;
  // toupper is undefined for negative values, hence the cast to unsigned char. The token must
  // contain a lower-case letter, or this text would equal it and its row would fail.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::vector<Header> headers;
    bool passes;
  };
  // The first token header alone decides: right then wrong passes, wrong or empty then right does
  // not. Names match in any letter case, values only byte for byte, and blanks at the end are not
  // trimmed. The row with the leading part takes 31 characters, so the token must be longer than
  // that.
  const std::vector<Case> cases = {
      {"missing", {}, false},
      {"empty", {{"X-Quillon-Token", ""}}, false},
      {"other letter case", {{"X-Quillon-Token", upper}}, false},
      {"trailing space", {{"X-Quillon-Token", token + " "}}, false},
      {"trailing tab", {{"X-Quillon-Token", token + "\t"}}, false},
      {"leading part only", {{"X-Quillon-Token", token.substr(0, 31)}}, false},
      {"one byte more", {{"X-Quillon-Token", token + "x"}}, false},
      {"byte 0x80", {{"X-Quillon-Token", token + "\x80"}}, false},
      {"control byte", {{"X-Quillon-Token", token + "\x01"}}, false},
      {"delete byte", {{"X-Quillon-Token", token + "\x7f"}}, false},
      {"other header name", {{"X-Quillon-Tokens", token}}, false},
      {"exact", {{"X-Quillon-Token", token}}, true},
      {"lower-case name", {{"x-quillon-token", token}}, true},
      {"upper-case name", {{"X-QUILLON-TOKEN", token}}, true},
      {"right then wrong", {{"X-Quillon-Token", token}, {"x-quillon-token", "wrong"}}, true},
      {"wrong then right", {{"X-Quillon-Token", "wrong"}, {"x-quillon-token", token}}, false},
      {"empty then right", {{"X-Quillon-Token", ""}, {"X-Quillon-Token", token}}, false},
      {"other headers around", {{"Accept", "*/*"}, {"X-Quillon-Token", token}, {"Cookie", "a=b"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response r = dispatch("GET", "/api/state", c.headers);
    if (c.passes) {
      EXPECT_TRUE(reached_handler(r)) << r.status;
    } else {
      EXPECT_EQ(r.status, 401u);
      EXPECT_TRUE(r.body.empty());
      EXPECT_TRUE(r.content_type.empty());
      // The 401 has no headers either, so it gives no hint of how to sign in.
      EXPECT_TRUE(r.headers.empty());
    }
  }
}

TEST_F(RouterTest, PresentedTokenKeepsTabsAndPrintableBytesOnly) {
  struct Case {
    std::string value;
    std::string presented;
  };
  // One byte that is not allowed empties the whole value instead of being dropped: "a" followed by
  // two UTF-8 bytes gives "" and not "a". Blanks at both ends stay.
  const Case cases[] = {
      {"a\tb", "a\tb"},
      {" a b ", " a b "},
      {"~!", "~!"},
      {"a\xc3\xa9", ""},
      {"a\x1f", ""},
      {"\x7f", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(presented_token(make_request("GET", "/", {{"x-quillon-token", c.value}})), c.presented);
  }
  // A request without the header looks the same as one with an unusable value.
  EXPECT_EQ(presented_token(make_request("GET", "/")), "");
}

TEST_F(RouterTest, GuardRefusesBeforeTheBodyIsReadAndPassesTheRequestUnchanged) {
  // A wrong token with a malformed body is a 401, not a body rejection, and
  // the body is never read.
  auto body = std::make_shared<testing::TrackingBody>("{not json");
  // This request is wrong twice, in its token and in its body. Which status comes back shows which
  // check runs first.
  Request refused = make_request("POST", "/api/settings", {token_header("nope"), testing::json_type()});
  refused.body = body;
  EXPECT_EQ(run_sync(router_.dispatch(refused)).status, 401u);
  EXPECT_FALSE(body->read());

  // The right token with a wrong content type: the body check runs.
  Response r = dispatch("POST", "/api/settings", {token_header(), {"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(r.status, 415u);

  // The guard hands the request on with its header still in it.
  bool saw_header = false;
  Handler next = [&](Request& req) -> asio::awaitable<Response> {
    // The flag is set only inside the handler, so it also shows that the guard called the handler
    // at all.
    saw_header = req.header("x-quillon-token") == std::string_view(kToken);
    co_return empty_response(204);
  };
  Handler guarded = require_token(state_, next);
  Request request = make_request("GET", "/api/state", {token_header()});
  EXPECT_EQ(run_sync(guarded(request)).status, 204u);
  EXPECT_TRUE(saw_header);
}

TEST_F(RouterTest, EveryApiRouteIsGuardedIncludingItsMethodReply) {
  // The paths come from the router itself, so a new route under /api is covered without a change
  // here.
  for (const auto& path : router_.paths()) {
    if (path.rfind("/api/", 0) != 0) continue;
    SCOPED_TRACE(path);
    std::string method = router_.methods(path).front();
    // The path is sent as registered, so /api/chats/{id} goes out with its braces, which the
    // pattern accepts as an ordinary segment. The first method is enough, as the guard refuses
    // before the handler can act.
    EXPECT_EQ(dispatch(method, path).status, 401u);
    EXPECT_EQ(dispatch(method, path, {token_header("x")}).status, 401u);
    // The method is swapped between GET and POST to find one that the path does not take. This
    // holds as long as no path under /api takes both; /api/chats/{id} has GET, PUT and DELETE, so
    // POST still gets 405.
    EXPECT_EQ(dispatch(method == "GET" ? "POST" : "GET", path, {token_header()}).status, 405u);
  }
}

TEST(ConstantTimeEquals, ComparesLengthAndEveryByte) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The texts with a zero byte are built with their length, since a plain literal would end at
  // that byte. "a" followed by a zero byte differs from "a" in length alone. The rows check only
  // the answers; how long a comparison takes is not measured.
  const Case cases[] = {
      {"", "", true},          {"abc", "abc", true},   {"abc", "abd", false},
      {"abc", "ab", false},    {"ab", "abc", false},   {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0", 2), "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal);
  }
}

TEST(LoopbackHost, AcceptsOnlyThisServersNames) {
  struct Case {
    const char* host;
    std::uint16_t port;
    bool allowed;
  };
  // The port must be there in plain digits: a leading zero, a plus sign or a second port is
  // refused. It may be left out only when the server is on 80, the default port of HTTP. Letter
  // case and a blank at the end do not matter. The name must match as a whole, so localhost
  // followed by a dot or by more labels is another host.
  const Case cases[] = {
      {"127.0.0.1:8080", 8080, true},
      {"localhost:8080", 8080, true},
      {"LocalHost:8080", 8080, true},
      {"localhost:8080 ", 8080, true},
      {"127.0.0.1:8081", 8080, false},
      {"127.0.0.1:08080", 8080, false},
      {"127.0.0.1:+8080", 8080, false},
      {"127.0.0.1:", 8080, false},
      {"127.0.0.1", 8080, false},
      {"127.0.0.1", 80, true},
      {"localhost", 80, true},
      {"localhost:80", 80, true},
      {"localhost.:8080", 8080, false},
      {"127.0.0.2:8080", 8080, false},
      {"evil.example:8080", 8080, false},
      {"localhost.evil.example:8080", 8080, false},
      {"[::1]:8080", 8080, false},
      {"127.0.0.1:8080:8080", 8080, false},
      {"", 8080, false},
      {"user@localhost:8080", 8080, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " on " + std::to_string(c.port));
    EXPECT_EQ(is_loopback_host(c.host, c.port), c.allowed);
  }
}

TEST(LoopbackHost, GuardAnswers403BeforeRoutingForEveryPath) {
  auto state = testing::test_state();
  // This handler is the router with the Host guard in front of it, built for one port.
  Handler handler = build_server_handler(state, testing::kPort);
  const std::string good = "127.0.0.1:" + std::to_string(testing::kPort);
  struct Case {
    const char* what;
    std::vector<Header> headers;
    const char* target;
    unsigned status;
  };
  // Two Host headers are refused even when both are right. An unknown path gets 403 under another
  // Host and 404 only under its own, so the guard runs before routing. The last two rows show the
  // order of the guards: a good token does not make up for the Host, and a good Host still leaves
  // the token to be checked.
  const std::vector<Case> cases = {
      {"page, no Host", {}, "/", 403},
      {"page, foreign Host", {{"Host", "evil.example"}}, "/", 403},
      {"page, own Host", {{"Host", good}}, "/", 200},
      {"page, localhost", {{"host", "localhost:" + std::to_string(testing::kPort)}}, "/", 200},
      {"page, two Host headers", {{"Host", good}, {"Host", good}}, "/", 403},
      {"unknown path, foreign Host", {{"Host", "evil.example"}}, "/nothing", 403},
      {"unknown path, own Host", {{"Host", good}}, "/nothing", 404},
      {"api with token, foreign Host", {{"Host", "evil.example"}, token_header()}, "/api/state", 403},
      {"api without token, own Host", {{"Host", good}}, "/api/state", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request request = make_request("GET", c.target, c.headers);
    Response r = run_sync(handler(request));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_TRUE(r.content_type.empty());
    }
  }
}

TEST(RouterCore, AThrowingHandlerBecomesA500WithItsMessage) {
  Router router;
  // The co_return that is never reached makes this lambda a coroutine. Without it the exception
  // would be thrown by the call itself and not while the router awaits the reply.
  router.get("/boom", [](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("writer failed");
    co_return empty_response(200);
  });
  Request request = make_request("GET", "/boom");
  Response r = run_sync(router.dispatch(request));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  // The exception's message becomes the body word for word, so whatever a handler throws can be
  // read by the client.
  EXPECT_EQ(r.body, "writer failed");
}

TEST(RouterCore, LayersWrapHandlersAndTheMethodReplyAndNestKeepsThem) {
  std::vector<std::string> seen;
  Router sub;
  sub.get("/a", [](Request&) -> asio::awaitable<Response> { co_return empty_response(200); });
  sub.post("/a", [](Request&) -> asio::awaitable<Response> { co_return empty_response(201); });
  // The layer notes the method and passes the request on. It captures next by value because the
  // wrapped handler outlives the call that makes it, and seen by reference because the list
  // outlives both routers' use in this test.
  sub.layer([&seen](Handler next) {
    return [&seen, next](Request& r) -> asio::awaitable<Response> {
      seen.push_back(r.method);
      co_return co_await next(r);
    };
  });
  Router outer;
  // nest takes over the routes of sub, which must not be used afterwards. They keep their layer
  // and can be reached only under the prefix, so /a alone is a 404 below.
  outer.nest("/x", std::move(sub));
  EXPECT_EQ(outer.methods("/x/a"), (std::vector<std::string>{"GET", "POST"}));

  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  };
  const Case cases[] = {{"GET", "/x/a", 200}, {"POST", "/x/a", 201}, {"PUT", "/x/a", 405}, {"GET", "/a", 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request request = make_request(c.method, c.target);
    EXPECT_EQ(run_sync(outer.dispatch(request)).status, c.status);
  }
  // PUT is in the list although no handler takes it: the layer also wraps the 405 reply. The 404
  // is missing because no route was found for it. The check stands before the next request, which
  // would add a fourth entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET", "POST", "PUT"}));
  Request request = make_request("PUT", "/x/a");
  Response r = run_sync(outer.dispatch(request));
  ASSERT_EQ(r.headers.size(), 1u);
  // The Allow value joins the methods in the order in which they were registered.
  EXPECT_EQ(r.headers[0].value, "GET, POST");
}

}  // namespace
}  // namespace quillon::server
