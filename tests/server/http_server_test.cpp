// The socket server over real loopback connections: keep-alive, bodies read
// only on demand, streamed replies, refusals that close gracefully, and the
// accept loop's rules.

#include "server/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include "e2e/http_test_client.h"
#include "support/test_support.h"
#include "server/request_records.h"
#include "server/router.h"

namespace quillon::server {
namespace {

using quillon::testing::build_request;
using quillon::testing::RawHttpClient;

// A server on 127.0.0.1, port chosen by the system, run by two threads.
class LoopbackServer {
 public:
  // Binding to port 0 lets the system pick a free port, so several servers can run at once. A
  // failed bind throws here, before a thread exists, so there is nothing to join.
  explicit LoopbackServer(Handler handler, ServeOptions options = {}) {
    auto acceptor = bind_loopback(io_.get_executor(), 0);
    if (!acceptor.has_value()) throw std::runtime_error(acceptor.error().message);
    // The port is read before the acceptor is moved into serve below; after the move there is no
    // endpoint left to ask.
    port_ = bound_port(*acceptor).value();
    // The accept loop is queued before the threads start, so run() finds work. On an empty
    // io_context it would return at once and the threads would end without serving anything.
    asio::co_spawn(io_, serve(std::move(acceptor).value(), std::move(handler), options), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LoopbackServer() {
    // The accept loop never runs out of work by itself, so stop() is what makes both run() calls
    // return. The joins must finish before the members are destroyed, since the threads use io_
    // through the captured this.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// Each route stands for one way a handler can treat a request: echo a header, read the body, leave
// the body alone, stream a reply, or ask for the connection to be closed. The tests pick the path
// to pick that behaviour.
Handler test_handler() {
  auto router = std::make_shared<Router>();
  router->get("/probe", [](Request& r) -> asio::awaitable<Response> {
    // The fallback text keeps a missing header apart from an empty one: "X-Probe:" echoes an empty
    // body, while no such line at all gives "(none)".
    co_return text_response(200, std::string(r.header("x-probe").value_or("(none)")));
  });
  router->post("/read", [](Request& r) -> asio::awaitable<Response> {
    // The body is fetched only by this call. Failure comes back as a value: a body past the limit
    // becomes 413, and any other body error, such as broken chunk framing, becomes 400.
    auto body = co_await r.read_body(kMaxBodyBytes);
    if (!body.has_value()) {
      bool too_large = body.error().kind == BodyError::Kind::kTooLarge;
      co_return text_response(too_large ? 413 : 400, body.error().message);
    }
    // Only the size goes back, so a 100,000-byte upload is checked by comparing the short text
    // "100000".
    co_return text_response(200, std::to_string(body.value().size()));
  });
  // The handler never touches the body, so whatever the client sent is left for the server to
  // drain or to give up on by closing.
  router->post("/ignore", [](Request&) -> asio::awaitable<Response> {
    co_return text_response(200, "ignored");
  });
  router->get("/stream", [](Request&) -> asio::awaitable<Response> {
    Response r;
    r.content_type = "text/event-stream";
    r.headers.push_back({"Cache-Control", "no-cache"});
    // The route returns before the chunks are written: the server calls this function later with a
    // writer, so the status and headers are already settled by then.
    r.stream = [](StreamWriter& w) -> asio::awaitable<void> {
      co_await w.write_chunk("one");
      co_await w.write_chunk("");  // nothing: must not end the body
      co_await w.write_chunk("two");
    };
    co_return r;
  });
  router->get("/close", [](Request&) -> asio::awaitable<Response> {
    Response r = text_response(200, "bye");
    // A handler asks for the close through this flag rather than by writing a Connection header;
    // the test for /close checks that the header appears on the wire.
    r.keep_alive = false;
    co_return r;
  });
  return as_handler(router);
}

// No port is given here, which is enough for the fixture's routes because they are not wrapped in
// require_loopback_host. The absolute-form test does use that guard and writes its own Host lines
// with the port.
std::string host() { return "Host: 127.0.0.1"; }

// GoogleTest builds a new fixture object for each test, so each one gets its own server and port.
// Tests that need other options or handlers build a LoopbackServer themselves.
class HttpServerTest : public ::testing::Test {
 protected:
  LoopbackServer server_{test_handler()};
};

TEST_F(HttpServerTest, OneConnectionCarriesManyRequestsWhetherBodiesAreReadOrNot) {
  // One client is used for the whole test. If the server left part of a body unread, those bytes
  // would be parsed as the start of the next request and the following step would fail.
  RawHttpClient client(server_.port());
  ASSERT_TRUE(client.connected());
  struct Step {
    std::string request;
    int status;
    std::string body;
  };
  const std::string big(100'000, 'x');
  // Steps with an unread body, both with a stated length and chunked, are followed by further
  // requests on purpose: the later reply is the proof that the earlier body was consumed to its
  // exact end.
  const std::vector<Step> steps = {
      {build_request("GET", "/probe", {host(), "X-Probe: a"}), 200, "a"},
      {build_request("POST", "/ignore", {host()}, big), 200, "ignored"},
      {build_request("POST", "/read", {host()}, big), 200, "100000"},
      {build_request("POST", "/ignore", {host(), "Transfer-Encoding: chunked"}) + "3\r\nabc\r\n0\r\n\r\n", 200,
       "ignored"},
      {build_request("GET", "/stream", {host()}), 200, "onetwo"},
      {build_request("GET", "/missing", {host()}), 404, ""},
      {build_request("GET", "/probe", {host(), "X-Probe: b"}), 200, "b"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.request.substr(0, step.request.find('\r')));
    auto r = client.request(step.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, step.status);
    EXPECT_EQ(r->body, step.body);
    // The header lookup yields an optional, so a reply without any Connection header compares
    // unequal to "close" and passes.
    EXPECT_FALSE(r->header("connection") == std::optional<std::string>("close"));
  }

  // Two requests in one write are answered in order.
  ASSERT_TRUE(client.send(build_request("GET", "/probe", {host(), "X-Probe: 1"}) +
                          build_request("GET", "/probe", {host(), "X-Probe: 2"})));
  // The server may receive the second head together with the first, so bytes read past the end of
  // one request have to be kept for the next.
  auto first = client.read_response();
  auto second = client.read_response();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->body, "1");
  EXPECT_EQ(second->body, "2");
}

// Blanks before a value are dropped and those after it are kept: ":\t tok\t" is seen as "tok\t".
// Names match in any letter case, and of two lines with the same name the lookup returns the
// first.
TEST_F(HttpServerTest, HeaderValuesKeepTrailingBlanksAndRepeats) {
  struct Case {
    std::vector<std::string> lines;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {{"X-Probe: tok "}, "tok "},
      {{"X-Probe:\t tok\t"}, "tok\t"},
      {{"x-PROBE: first", "X-Probe: second"}, "first"},
      {{"X-Probe: caf\xc3\xa9"}, "caf\xc3\xa9"},
      {{"X-Probe:"}, ""},
      {{}, "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seen);
    // A new connection for each case keeps a wrongly parsed header from affecting the next one.
    RawHttpClient client(server_.port());
    std::vector<std::string> lines = {host()};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    auto r = client.request(build_request("GET", "/probe", lines));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, c.seen);
  }
}

TEST_F(HttpServerTest, StreamedRepliesAreChunkedAndCarryTheirHeaders) {
  RawHttpClient client(server_.port());
  auto r = client.request(build_request("GET", "/stream", {host()}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "text/event-stream");
  EXPECT_EQ(r->header("cache-control"), "no-cache");
  EXPECT_EQ(r->header("transfer-encoding"), "chunked");
  EXPECT_FALSE(r->has_header("content-length"));
  // The raw bytes are compared because the decoded body would hide the framing. The route's empty
  // write must leave no trace: framed literally it would be "0\r\n\r\n", which is the end marker,
  // and "two" would be lost.
  EXPECT_EQ(r->wire_body, "3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n");
}

TEST_F(HttpServerTest, BodiesOverTheLimitAre413AndTheConnectionClosesAfterTheReply) {
  // One byte past the limit is the smallest body that must be refused; dropping one character from
  // it gives the largest that must be accepted.
  const std::string over(kMaxBodyBytes + 1, ' ');
  auto chunked = [](const std::string& body) {
    std::string out;
    // The body is cut into pieces of 65536 bytes, each preceded by its size in hexadecimal, so a
    // full piece starts with the line "10000". The last piece may be shorter, and the zero-size
    // chunk after the loop ends the body.
    for (std::size_t at = 0; at < body.size(); at += 65536) {
      std::string piece = body.substr(at, 65536);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
    bool closes;
  };
  // The unread case is answered 200 because the handler never asked for the body, yet it still
  // closes: the limit also bounds what the server will drain to keep a connection. The case
  // exactly at the limit must stay open.
  const std::vector<Case> cases = {
      {"stated length one over", build_request("POST", "/read", {host()}, over), 413, "", true},
      {"chunked one over", build_request("POST", "/read", {host(), "Transfer-Encoding: chunked"}) + chunked(over),
       413, "", true},
      {"chunked exactly at the limit",
       build_request("POST", "/read", {host(), "Transfer-Encoding: chunked"}) + chunked(over.substr(1)), 200,
       std::to_string(kMaxBodyBytes), false},
      {"unread body over the limit", build_request("POST", "/ignore", {host()}, over), 200, "ignored", true},
      {"broken chunk framing",
       build_request("POST", "/read", {host(), "Transfer-Encoding: chunked"}) + "zz\r\nabc\r\n0\r\n\r\n", 400, "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawHttpClient client(server_.port());
    auto r = client.request(c.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    // An empty expectation means the text is not compared, since the error replies carry a message
    // whose wording this test does not fix.
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    if (c.closes) {
      EXPECT_TRUE(client.wait_closed());
    } else {
      // A second request on the same connection shows that the server stopped exactly after the
      // final chunk and left no stray bytes behind.
      auto again = client.request(build_request("GET", "/probe", {host(), "X-Probe: again"}));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->body, "again");
    }
  }
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
  {
    RawHttpClient client(server_.port());
    // The head is sent alone, with the five promised bytes held back. The client then waits for
    // the interim reply, so a server that waited for the body first would leave both sides
    // waiting.
    std::string head = "POST /read HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
    ASSERT_TRUE(client.send(head));
    auto interim = client.read_response();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(client.send("hello"));
    // The interim 100 is not the answer to the request; the final reply follows on the same
    // connection and carries the body's size, "5" for "hello".
    auto final_reply = client.read_response();
    ASSERT_TRUE(final_reply.has_value());
    EXPECT_EQ(final_reply->status, 200);
    EXPECT_EQ(final_reply->body, "5");
  }
  {
    // Nobody wants the body: the final reply comes at once, and since the
    // client may never send the body, the connection ends with it.
    RawHttpClient client(server_.port());
    // Same head as above but for a route that ignores the body, so no 100 may come: the first
    // reply read must already be the 200.
    std::string head = "POST /ignore HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
    auto r = client.request(head);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(client.wait_closed());
  }
}

TEST_F(HttpServerTest, UnparseableRequestsAreRefusedAndClosed) {
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  // With two lengths there is no single end of the body: taking 3 for "abcd" would leave "d" to
  // start the next request. The oversized header value alone is as long as the limit, so the block
  // with its name and request line is past it, and gets 431 rather than 400.
  const std::vector<Case> cases = {
      {"no request line", "GARBAGE\r\n\r\n", 400},
      {"control byte in a value", "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: a\x01z\r\n\r\n", 400},
      {"space in a header name", "GET /probe HTTP/1.1\r\nX Probe: a\r\n\r\n", 400},
      {"conflicting lengths",
       "POST /read HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"header block too large",
       "GET /probe HTTP/1.1\r\nX-Probe: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case ends with the server closing, so a connection cannot be shared between them.
    RawHttpClient client(server_.port());
    auto r = client.request(c.bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->body.empty());
    EXPECT_TRUE(client.wait_closed());
  }
}

TEST_F(HttpServerTest, ALineThatNeverEndsInsideAChunkedBodyIsRefusedNotBuffered) {
  // Far more than a connection may buffer, and no line end: a chunk-size
  // line with an endless extension, or a trailer field that never ends.
  const std::string endless(300 * 1024, 'a');
  // The endless text is 300 * 1024 = 307,200 bytes with no line end, so a parser looking for the
  // end of the line would have to hold all of it.
  const std::string chunked_head = "Transfer-Encoding: chunked";
  struct Case {
    const char* what;
    const char* path;
    std::string rest;
    int status;
  };
  // When the handler reads the body, the framing error reaches it and becomes 400. When it does
  // not, its own 200 stands, and the fault shows only in the connection being closed.
  const std::vector<Case> cases = {
      {"chunk extension, body read", "/read", "1;" + endless, 400},
      {"trailer, body read", "/read", "3\r\nabc\r\n0\r\nX-Trailer: " + endless, 400},
      {"chunk extension, body left unread", "/ignore", "1;" + endless, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawHttpClient client(server_.port());
    auto r = client.request(build_request("POST", c.path, {host(), chunked_head}) + c.rest);
    ASSERT_TRUE(r.has_value()) << "no reply: the server kept buffering";
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(client.wait_closed());
  }
}

TEST_F(HttpServerTest, ATransferEncodingNotEndingInChunkedIsRefusedAndItsBodyNeverServed) {
  // The body is a whole request of its own: taking the body as empty would
  // answer it as the next request on the connection.
  const std::string hidden = build_request("GET", "/probe", {host(), "X-Probe: hidden"});
  // Content-Length is tried both before and after Transfer-Encoding, so the refusal cannot depend
  // on which line is seen first. Its value matches the hidden request exactly, so falling back to
  // it would look plausible but is not allowed either.
  const std::vector<std::vector<std::string>> header_sets = {
      {"Transfer-Encoding: gzip"},
      {"Transfer-Encoding: chunked, gzip"},
      {"Transfer-Encoding: gzip", "Content-Length: " + std::to_string(hidden.size())},
      {"Content-Length: " + std::to_string(hidden.size()), "Transfer-Encoding: gzip"},
  };
  for (const auto& lines : header_sets) {
    SCOPED_TRACE(lines.front());
    std::vector<std::string> all = {host()};
    all.insert(all.end(), lines.begin(), lines.end());
    RawHttpClient client(server_.port());
    auto r = client.request(build_request("POST", "/read", all) + hidden);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    // After the 400 nothing more may arrive. A second reply here would be the answer to the hidden
    // GET.
    EXPECT_FALSE(client.read_response().has_value()) << "the body was served as a request";
  }
}

TEST(HttpServerLinger, ClosingAfterABodyNobodyReadLetsTheClientFinishSending) {
  // Larger than the socket buffers can take: the client's write completes
  // only when the server drains the body instead of resetting. The linger
  // is longer than the program's, so a loaded machine sends in time.
  ServeOptions options;
  // Closing a TCP socket while received data is still unread can send a reset, which may also
  // destroy a reply the client has not read yet. The linger period is the time the server goes on
  // reading after its reply to avoid that.
  options.linger_timeout = std::chrono::seconds(30);
  LoopbackServer server(test_handler(), options);
  const std::string big(16 * 1024 * 1024, 'x');
  RawHttpClient client(server.port());
  // The body is 16 MiB and is sent in full before the reply is read, so the server has to keep
  // taking bytes after the handler has already answered. The request's own "Connection: close"
  // leads to the close under test.
  ASSERT_TRUE(client.send(build_request("POST", "/ignore", {host(), "Connection: close"}, big)))
      << "the connection was reset while the body was on its way";
  auto r = client.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(client.wait_closed());
}

TEST_F(HttpServerTest, ReplyAskingToCloseAndHttp10AreHonoured) {
  RawHttpClient client(server_.port());
  auto r = client.request(build_request("GET", "/close", {host()}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "bye");
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(client.wait_closed());

  RawHttpClient old(server_.port());
  // HTTP/1.0 closes after the reply unless the client asks otherwise, and this request does not
  // ask. It also has no Host line, which that version does not require.
  auto r10 = old.request("GET /probe HTTP/1.0\r\nX-Probe: ten\r\n\r\n");
  ASSERT_TRUE(r10.has_value());
  EXPECT_EQ(r10->body, "ten");
  EXPECT_TRUE(old.wait_closed());
}

TEST_F(HttpServerTest, ManyConnectionsAtOnceAreServedOnTheirOwn) {
  constexpr int kClients = 40;
  constexpr int kRequestsEach = 5;
  // The client threads only count successes; the check is made once by the main thread after they
  // have finished.
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes it while earlier threads are still
    // running; the other locals are shared by reference and outlive the threads because of the
    // joins below.
    clients.emplace_back([&, i] {
      RawHttpClient client(server_.port());
      for (int k = 0; k < kRequestsEach; ++k) {
        // Each probe text is unique, such as "7-3" for the fourth request of client 7, so a reply
        // delivered to the wrong connection or out of order is not counted.
        std::string probe = std::to_string(i) + "-" + std::to_string(k);
        auto r = client.request(build_request("GET", "/probe", {host(), "X-Probe: " + probe}));
        if (r.has_value() && r->status == 200 && r->body == probe) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  // 40 clients with 5 requests each must give 200 good replies; one lost connection lowers the
  // count.
  EXPECT_EQ(good.load(), kClients * kRequestsEach);
}

// An absolute-form target names the server as the Host header does: its
// authority passes the same check, and the path is what follows it, without
// the query.
TEST(AbsoluteFormTarget, IsCheckedLikeTheHostHeaderAndRoutedByItsPath) {
  // The guard needs the port, but the port is known only once the server, which needs the handler,
  // has been built. The shared atomic breaks that circle: it is filled in before the first client
  // connects and read on each request.
  auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto router = std::make_shared<Router>();
  router->get("/", [](Request&) -> asio::awaitable<Response> { co_return text_response(200, "root"); });
  router->get("/app.css", [](Request&) -> asio::awaitable<Response> { co_return text_response(200, "css"); });
  Handler routed = as_handler(router);
  LoopbackServer server([port, routed](Request& r) -> asio::awaitable<Response> {
    // The guarded handler is a local of this coroutine, so it stays alive in the coroutine's frame
    // until the awaited reply is ready.
    Handler guarded = require_loopback_host(port->load(), routed);
    co_return co_await guarded(r);
  });
  port->store(server.port());
  const std::string p = std::to_string(server.port());
  // A port that is certainly not the server's: the next one up, or 1 when the server has 65535, as
  // adding one would leave the valid range.
  const std::string other = std::to_string(server.port() == 65535 ? 1 : server.port() + 1);
  // The authority must name this server exactly. Letter case is ignored, but a missing port, a
  // user part, another loopback address or a port with a leading zero is refused. With no path the
  // root is served, and "?q=/app.css" stays a query rather than becoming the path.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"http://127.0.0.1:" + p + "/app.css", 200, "css"},
      {"http://LOCALHOST:" + p + "/app.css?v=1", 200, "css"},
      {"http://127.0.0.1:" + p, 200, "root"},
      {"http://127.0.0.1:" + p + "?q=/app.css", 200, "root"},
      {"http://127.0.0.1:" + other + "/app.css", 403, ""},
      {"http://127.0.0.1/app.css", 403, ""},
      {"http://evil.example:" + p + "/app.css", 403, ""},
      {"http://127.0.0.2:" + p + "/", 403, ""},
      {"http://user@127.0.0.1:" + p + "/", 403, ""},
      {"http://127.0.0.1:0" + p + "/", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawHttpClient client(server.port());
    // The Host line is correct in each of these requests, so a 403 can come only from the target.
    auto r = client.request(build_request("GET", c.target, {"Host: 127.0.0.1:" + p}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  // The Host header is checked all the same.
  RawHttpClient client(server.port());
  // Here the roles are swapped: the target is right and only Host is wrong, so a good target must
  // not replace the Host check.
  auto r = client.request(build_request("GET", "http://127.0.0.1:" + p + "/", {"Host: evil.example"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 403);
}

TEST(AcceptLoop, PerConnectionFailuresAcceptAgainOthersPause) {
  namespace error = asio::error;
  struct Case {
    boost::system::error_code ec;
    bool open;
    AcceptAction action;
  };
  // A refused, reset or aborted connection concerns one client, so the next accept can be tried at
  // once. Running out of descriptors or memory would most likely fail again straight away, and
  // retrying without a pause would spin. With the acceptor closed the loop ends.
  const Case cases[] = {
      {error::connection_refused, true, AcceptAction::kAcceptAgain},
      {error::connection_reset, true, AcceptAction::kAcceptAgain},
      {error::connection_aborted, true, AcceptAction::kAcceptAgain},
      {error::no_descriptors, true, AcceptAction::kPauseThenAccept},
      {error::no_buffer_space, true, AcceptAction::kPauseThenAccept},
      {error::no_memory, true, AcceptAction::kPauseThenAccept},
      {error::operation_aborted, false, AcceptAction::kStop},
      {error::bad_descriptor, false, AcceptAction::kStop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ec.message());
    EXPECT_EQ(after_accept_failure(c.ec, c.open), c.action);
  }
}

TEST(BindLoopback, ChoosesAPortOrReportsOneInUse) {
  asio::io_context io;
  auto first = bind_loopback(io.get_executor(), 0);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto port = bound_port(*first);
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(port.value(), 0);
  EXPECT_EQ(first->local_endpoint().address().to_string(), "127.0.0.1");

  // The first acceptor is still open and holds the port, which is why this bind must fail. The
  // failure is returned as a value, and its message is the system's own text for the error.
  auto second = bind_loopback(io.get_executor(), port.value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "Address already in use");
}


// ---- Deadlines and the connection cap ----

// A stream of `n` chunks, one every `gap`: longer in all than the deadlines
// of the listener that serves it.
Handler paced_stream_handler(int n, std::chrono::milliseconds gap, std::shared_ptr<std::atomic<bool>> release) {
  auto router = std::make_shared<Router>();
  router->get("/probe", [](Request&) -> asio::awaitable<Response> { co_return text_response(200, "ok"); });
  router->get("/paced", [n, gap](Request&) -> asio::awaitable<Response> {
    Response r;
    // The count and gap are copied into the function because it runs after the route handler has
    // returned.
    r.stream = [n, gap](StreamWriter& w) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < n; ++i) {
        timer.expires_after(gap);
        co_await timer.async_wait(nothrow);
        // A false result from the write means the stream cannot go on, so the loop ends early
        // instead of pacing out the remaining chunks.
        if (!co_await w.write_chunk("piece" + std::to_string(i))) co_return;
      }
    };
    co_return r;
  });
  // One chunk, then the stream stays open until released (10 s at most).
  router->get("/hold", [release](Request&) -> asio::awaitable<Response> {
    Response r;
    // The shared pointer is copied into the stream, so the flag stays valid for as long as the
    // stream polls it, even if the test has already returned.
    r.stream = [release](StreamWriter& w) -> asio::awaitable<void> {
      co_await w.write_chunk("held");
      asio::steady_timer timer(co_await asio::this_coro::executor);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The flag is checked every 10 ms. The deadline bounds the wait in case the test fails
      // before it releases the stream.
      while (!release->load() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(nothrow);
      }
      co_await w.write_chunk("released");
    };
    co_return r;
  });
  return as_handler(router);
}

std::string get(const char* path) { return build_request("GET", path, {host()}); }

TEST(ListenerDeadlines, HeadsMustArriveInTimeIdleConnectionsWaitLongerAndStreamsAreExempt) {
  using std::chrono::milliseconds;
  auto release = std::make_shared<std::atomic<bool>>(false);
  ServeOptions options;
  // The times are chosen to fall clearly apart: 200 ms for a head, 1500 ms idle, and a paced
  // stream of 6 * 300 = 1800 ms, which outlasts both.
  options.head_timeout = milliseconds(200);
  options.idle_timeout = milliseconds(1500);
  LoopbackServer server(paced_stream_handler(6, milliseconds(300), release), options);

  // Nothing sent, and a head begun but never finished: both closed.
  for (const char* sent : {"", "GET /probe HTTP/1.1\r\nHost: 127.0.0.1"}) {
    SCOPED_TRACE(sent);
    RawHttpClient client(server.port(), std::chrono::seconds(5));
    // For the empty string the result of send does not matter, since that case is about a client
    // that connects and says nothing.
    ASSERT_TRUE(client.send(sent) || std::string_view(sent).empty());
    EXPECT_TRUE(client.wait_closed());
  }

  // A kept-alive connection idle for longer than the head deadline still
  // carries its next request; it is closed once the idle deadline passes.
  {
    RawHttpClient client(server.port(), std::chrono::seconds(5));
    auto first = client.request(get("/probe"));
    ASSERT_TRUE(first.has_value());
    // 600 ms lies between the two deadlines: it would be too long if the head deadline applied
    // between requests, yet is well short of the idle one.
    std::this_thread::sleep_for(milliseconds(600));
    auto second = client.request(get("/probe"));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->body, "ok");
    EXPECT_TRUE(client.wait_closed());
  }

  // A stream that sends for longer than either deadline is not cut.
  {
    RawHttpClient client(server.port(), std::chrono::seconds(5));
    auto r = client.request(get("/paced"));
    ASSERT_TRUE(r.has_value());
    // The full text proves that no chunk was cut off; a stream ended at 1500 ms would lack its
    // last piece.
    EXPECT_EQ(r->body, "piece0piece1piece2piece3piece4piece5");
  }
}

TEST(ListenerCap, BeyondTheCapTheLongestIdleConnectionGoesAndBusyOnesStay) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  ServeOptions options;
  // The cap is filled exactly by the three clients below, busy, oldest and newer, so the fourth is
  // the first to go over it.
  options.max_connections = 3;
  LoopbackServer server(paced_stream_handler(1, std::chrono::milliseconds(1), release), options);

  RawHttpClient busy(server.port(), std::chrono::seconds(5));
  ASSERT_TRUE(busy.send(get("/hold")));
  // Reading the head and the first chunk makes sure the stream is really running before the others
  // connect; otherwise the server might not yet count this connection as busy.
  ASSERT_TRUE(busy.read_head().has_value());
  ASSERT_EQ(busy.read_chunk(), "held");

  RawHttpClient oldest(server.port(), std::chrono::seconds(5));
  // Waiting for the whole reply fixes the order: this connection becomes idle before the newer one
  // does, so it is the one that has waited longest.
  ASSERT_TRUE(oldest.request(get("/probe")).has_value());
  RawHttpClient newer(server.port(), std::chrono::seconds(5));
  ASSERT_TRUE(newer.request(get("/probe")).has_value());

  // The fourth connection closes the idle one that has waited longest, not
  // the older but busy stream.
  RawHttpClient fourth(server.port(), std::chrono::seconds(5));
  auto r = fourth.request(get("/probe"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(oldest.wait_closed());
  // The newer connection was idle too, so its working again shows that only one connection was
  // given up to make room.
  auto again = newer.request(get("/probe"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "ok");

  release->store(true);
  EXPECT_EQ(busy.read_chunk(), "released");
  // The empty chunk is the end marker, so the held stream finished properly instead of being cut.
  EXPECT_EQ(busy.read_chunk(), "");
}

TEST(ListenerCap, FollowsTheOpenFileLimitWithinItsBounds) {
  struct Case {
    std::uint64_t limit;
    std::size_t cap;
  };
  // Small limits are raised to the floor of 16 and large ones are held at 16384; 1024 falls
  // between and gives 298. The largest 64-bit value checks that the calculation does not wrap
  // around.
  for (const Case& c : {Case{0, 16}, Case{100, 16}, Case{1024, 298}, Case{65536, 16384},
                        Case{UINT64_MAX, 16384}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(connection_cap_for(c.limit), c.cap);
  }
}

TEST(ConnectionRegistry, ABurstThatDrainsToAQuarterAsksOnceForTheMemoryBack) {
  ConnectionRegistry registry(100000);
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < ConnectionRegistry::kBurstConnections; ++i) ids.push_back(registry.add([] {}));
  int asked = 0;
  // remove() returns true when the caller should hand memory back. Adding up the results over the
  // whole drain shows that this happens once, not again on each removal below the quarter mark.
  for (auto id : ids) asked += registry.remove(id) ? 1 : 0;
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(registry.size(), 0u);
  // A few connections later are no burst.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(registry.remove(registry.add([] {})));
}

TEST(ServeControl, StopClosesTheListenerAndItsConnections) {
  asio::io_context io;
  auto acceptor = bind_loopback(io.get_executor(), 0);
  ASSERT_TRUE(acceptor.has_value());
  // The port is saved now because the acceptor is moved into serve below, and the last check needs
  // to connect to it again.
  const std::uint16_t port = bound_port(*acceptor).value();
  auto control = std::make_shared<ServeControl>();
  auto strand = asio::make_strand(io);
  std::atomic<bool> ended{false};
  // The completion handler runs when serve has returned, so the flag separates a loop that has
  // really ended from one that only closed its connections.
  asio::co_spawn(strand, serve(std::move(acceptor).value(), test_handler(), {}, control),
                 [&](std::exception_ptr) { ended = true; });
  std::thread runner([&] { io.run(); });

  RawHttpClient open(port, std::chrono::seconds(5));
  // A completed request proves that the server has accepted this connection, so stop() has an
  // open, idle one to close.
  ASSERT_TRUE(open.request(get("/probe")).has_value());
  // Called from the test's thread while the server runs on the runner thread.
  control->stop();
  EXPECT_TRUE(open.wait_closed());
  EXPECT_TRUE(test_support::wait_until([&] { return ended.load(); }, std::chrono::seconds(5)));
  // The listening socket must be gone as well: a new connection to the same port has to fail.
  RawHttpClient refused(port, std::chrono::seconds(2));
  EXPECT_FALSE(refused.connected());
  // Nothing here stops the io_context, so this join returns only if run() has no work left. A
  // timer or read left pending after stop() would make the test hang.
  runner.join();
}

}  // namespace
}  // namespace quillon::server
