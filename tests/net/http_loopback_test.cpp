// The loopback client (Beast): whole GETs and streamed POSTs with redirects,
// streamed POST bodies in every framing, cut connections, cancellation of a body read by a
// wake-all notification, URL refusals, the connect timeout and the absence
// of any proxy.

#include "net/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/async.h"
#include "fakes/fake_file_host.h"

namespace quillon::net {
namespace {

using fakes::FakeFileHost;
using fakes::FileOptions;
using fakes::Framing;
using fakes::ScopedEnv;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Four times the client's own 5000 ms connect timeout, so a connect that hangs is reported as a
// client error before the helper gives up.
constexpr auto kDeadline = 20s;

// Runs `task` on a fresh single-threaded io_context until it finishes or the
// deadline passes; nullopt means it did not finish in time.
template <typename T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> task) {
  // Filled by the coroutine through a reference. A task that misses the deadline stays suspended
  // in `io` still holding that reference, so `io` must not be run again after a nullopt.
  std::optional<T> out;
  asio::co_spawn(
      io, [&out, t = std::move(task)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(t)); },
      [](std::exception_ptr e) {
        // Thrown out of the completion handler, the exception leaves run_for() and reaches the
        // test body instead of being lost in the coroutine.
        if (e) std::rethrow_exception(e);
      });
  // Returns early once `io` has no work left, and that includes other coroutines spawned on it. An
  // io_context that ran dry stays stopped until restart(), so each test runs its own once.
  io.run_for(kDeadline);
  return out;
}

// For tasks that need nothing else on the same context. The awaitable can be created before the
// io_context exists because it does not start until it is spawned.
template <typename T>
std::optional<T> run(asio::awaitable<T> task) {
  asio::io_context io;
  return run(io, std::move(task));
}

// What a stream gave before it stopped. `body` keeps the bytes received even when `error` is set,
// and an empty `error` means a proper end.
struct Drained {
  std::string body;
  std::optional<std::string> error;
};

// Reads a stream to its end (or its first error).
asio::awaitable<Drained> drain(BodyStream& stream) {
  Drained d;
  for (;;) {
    // read_some() has three outcomes: an error, an empty optional for the end of the body, or a
    // piece of it.
    auto piece = co_await stream.read_some();
    if (!piece.has_value()) {
      d.error = piece.error().message;
      co_return d;
    }
    if (!piece->has_value()) co_return d;
    // The end is signalled by the empty optional, so a piece without bytes would be a stream bug.
    // EXPECT is used because ASSERT expands to a plain `return`, which a coroutine may not
    // contain.
    EXPECT_FALSE((*piece)->empty());
    d.body += **piece;
  }
}

// Reads until at least `n` bytes arrived.
asio::awaitable<Result<std::string>> read_at_least(BodyStream& stream, std::size_t n) {
  // Pieces are appended whole, so the result can be longer than `n`. A body that ends earlier is
  // an error, not a short result.
  std::string got;
  while (got.size() < n) {
    auto piece = co_await stream.read_some();
    if (!piece.has_value()) co_return std::move(piece).error();
    if (!piece->has_value()) co_return fail("the body ended after " + std::to_string(got.size()) + " bytes");
    got += **piece;
  }
  co_return got;
}

TEST(LoopbackSettingsTest, AsTheProgramBuildsThem) {
  LoopbackSettings s = loopback_client_settings();
  EXPECT_EQ(s.user_agent, "QuillonDesktop-Local/3.0.1");
  EXPECT_EQ(s.connect_timeout, 5000ms);
  // The redirect tests below depend on this limit: their chains of 10 and 11 sit on either side of
  // it.
  EXPECT_EQ(s.max_redirects, 10);
  EXPECT_EQ(build_loopback_client()->settings().connect_timeout, 5000ms);
}

TEST(ReasonPhraseTest, StandardPhrases) {
  // The last four rows are statuses without a standard phrase, either unassigned or outside the
  // usual ranges. They must give the fixed placeholder and not an empty string.
  struct Case {
    unsigned status;
    const char* phrase;
  } cases[] = {
      {200, "OK"},
      {206, "Partial Content"},
      {302, "Found"},
      {404, "Not Found"},
      {416, "Range Not Satisfiable"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {499, "<unknown status code>"},
      {599, "<unknown status code>"},
      {799, "<unknown status code>"},
      {0, "<unknown status code>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(standard_reason_phrase(c.status), c.phrase);
  }
}

TEST(LoopbackGetTest, ReturnsTheWholeReplyAndSendsItsHeaders) {
  FakeFileHost host;
  host.add_file("/health", R"({"status":"ok"})", FileOptions{.content_type = "application/json"});
  host.add_file("/loading", R"({"error":{"code":503}})", FileOptions{.status = 503});
  host.add_file("/chunked", std::string(100000, 'c'), FileOptions{.framing = Framing::kChunked});
  // Here the closing of the connection is the regular end of the body, so it must count as
  // success.
  host.add_file("/close", "until eof", FileOptions{.framing = Framing::kCloseDelimited});
  auto client = build_loopback_client();
  // `/missing` is never added to the host, so its row shows the host's own 404 reply. The last row
  // adds a host name, a query and a fragment to a path already covered.
  struct Case {
    std::string url;
    unsigned status;
    const char* reason;
    std::string body;
  } cases[] = {
      {host.url("/health"), 200, "OK", R"({"status":"ok"})"},
      {host.url("/loading"), 503, "Service Unavailable", R"({"error":{"code":503}})"},
      {host.url("/missing"), 404, "Not Found", "not found"},
      {host.url("/chunked"), 200, "OK", std::string(100000, 'c')},
      {host.url("/close"), 200, "OK", "until eof"},
      {"http://localhost:" + std::to_string(host.port()) + "/health?probe=1#frag", 200, "OK", R"({"status":"ok"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = run(client->get(c.url));
    ASSERT_TRUE(r.has_value()) << "no answer in time";
    // Two layers are checked: the outer optional says whether the task met the deadline, the inner
    // Result whether the client got a reply. A 404 or 503 is a reply, so it arrives as a value.
    ASSERT_TRUE(r->has_value()) << r->error().message;
    EXPECT_EQ((*r)->status, c.status);
    EXPECT_EQ((*r)->reason, c.reason);
    EXPECT_EQ((*r)->body, c.body);
  }
  auto seen = host.requests();
  // One request per case, in table order. This has to hold before `seen[0]` and `seen.back()` can
  // be matched with the first and last rows.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (const auto& req : seen) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.header("user-agent"), "QuillonDesktop-Local/3.0.1");
    EXPECT_EQ(req.header("accept"), "*/*");
  }
  EXPECT_EQ(seen[0].header("host"), host.authority());
  EXPECT_EQ(seen.back().target, "/health?probe=1");  // the fragment stays home
}

TEST(LoopbackGetTest, FollowsTenRedirectsAndRefusesTheEleventh) {
  FakeFileHost host;
  host.add_file("/dir/final", "arrived");
  // The three targets test reference resolution: an absolute path replaces the whole path, `final`
  // resolves against `/dir/sibling` to `/dir/final`, and `//authority/path` takes just the scheme
  // from the current URL.
  host.add_redirect("/rel/abs", "/dir/final");
  host.add_redirect("/dir/sibling", "final", 307);
  host.add_redirect("/other", "//" + host.authority() + "/dir/final", 301);
  auto client = build_loopback_client();
  // A followed chain costs one request per redirect plus one for the target: ten redirects make
  // 11. The chain of eleven also makes 11, because the eleventh redirect is received but not
  // followed and `/dir/final` is never asked for.
  struct Case {
    std::string start;
    std::size_t requests;  // made for this case
    bool ok;
  } cases[] = {
      {host.add_redirect_chain("/one", 1, "/dir/final"), 2, true},
      {host.add_redirect_chain("/ten", 10, "/dir/final"), 11, true},
      {host.add_redirect_chain("/eleven", 11, "/dir/final"), 11, false},
      {"/rel/abs", 2, true},
      {"/dir/sibling", 2, true},
      {"/other", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // The host is shared by all rows and its count keeps growing, so each row is measured as a
    // difference.
    std::size_t before = host.request_count();
    auto r = run(client->get(host.url(c.start)));
    ASSERT_TRUE(r.has_value()) << "no answer in time";
    EXPECT_EQ(host.request_count() - before, c.requests);
    if (c.ok) {
      ASSERT_TRUE(r->has_value()) << r->error().message;
      EXPECT_EQ((*r)->status, 200u);
      EXPECT_EQ((*r)->body, "arrived");
    } else {
      ASSERT_FALSE(r->has_value());
      EXPECT_NE(r->error().message.find("too many redirects"), std::string::npos) << r->error().message;
    }
  }
}

TEST(LoopbackGetTest, RefusesWhatItCannotServeWithoutConnecting) {
  auto client = build_loopback_client();
  // Covers a missing or unsupported scheme, hosts that are not loopback, user info, an empty host,
  // an unclosed bracket, and ports that are zero, above 65535 or not numeric.
  for (const char* url : {"", "127.0.0.1:8080/health", "https://127.0.0.1:8080/", "ftp://127.0.0.1/",
                          "http://example.com/", "http://10.0.0.1/", "http://user@127.0.0.1:1/",
                          "http://127.0.0.1:0/", "http://127.0.0.1:65536/", "http://127.0.0.1:8a/",
                          "http://[::1/", "http:///path"}) {
    SCOPED_TRACE(url);
    auto r = run(client->get(url));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    // The shared wording separates a refusal of the URL from a connection failure, which would
    // carry the system's message.
    EXPECT_NE(r->error().message.find("cannot request"), std::string::npos) << r->error().message;
  }
}

TEST(LoopbackGetTest, ConnectionFailuresAreReadable) {
  auto client = build_loopback_client();
  {
    SCOPED_TRACE("nothing listens");
    auto r = run(client->get("http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port()) + "/health"));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    // The system's own words for a refused connection.
    const std::string refused = boost::system::error_code(asio::error::connection_refused).message();
    EXPECT_NE(r->error().message.find(refused), std::string::npos) << r->error().message;
  }
  {
    SCOPED_TRACE("the peer closes without a reply");
    asio::io_context io;
    // Port 0 lets the system choose a free port, read back below for the URL. The constructor
    // already listens, so the client can connect before the coroutine reaches its accept.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    // The peer runs on the same io_context as the client, so the single run() below drives both
    // sides. The closure is passed uncalled, which lets co_spawn keep it and its captures alive.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [ec, socket] = co_await acceptor.async_accept(nothrow);
          if (ec) co_return;
          // Read the request first: closing on unread data would reset the
          // connection instead of ending it.
          char buf[4096];
          co_await socket.async_read_some(asio::buffer(buf), nothrow);
          // Ends the sending side without a single reply byte. The `ec` overload keeps a failed
          // shutdown from throwing inside the detached coroutine.
          socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        },
        asio::detached);
    auto r = run(io, client->get("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    // An end before the first byte of a reply has its own Beast error, distinct from the "partial
    // message" of a reply cut midway.
    EXPECT_NE(r->error().message.find("end of stream"), std::string::npos) << r->error().message;
  }
  {
    SCOPED_TRACE("the connect timeout, shortened");
    // With its accept queue full, the listener leaves a new connection attempt hanging, neither
    // accepted nor refused, so the timeout has to end it.
    fakes::StalledListener stalled;
    ASSERT_TRUE(stalled.ready()) << "could not fill the accept queue";
    LoopbackSettings quick = loopback_client_settings();
    // Keeps the test short, and shows that the setting is honoured: the message must quote 200 ms
    // and not the default 5000.
    quick.connect_timeout = 200ms;
    LoopbackClient impatient(quick);
    auto r = run(impatient.get("http://127.0.0.1:" + std::to_string(stalled.port()) + "/health"));
    ASSERT_TRUE(r.has_value()) << "the connect timeout did not fire";
    ASSERT_FALSE(r->has_value());
    EXPECT_NE(r->error().message.find("timed out after 200 ms"), std::string::npos) << r->error().message;
  }
}

TEST(LoopbackGetTest, NeverUsesAProxy) {
  FakeFileHost origin;
  origin.add_file("/health", "direct");
  FakeFileHost proxy;
  proxy.add_file("/health", "proxied");
  const std::string p = "http://" + proxy.authority();
  // Holds the overrides until the test ends, so they are in force while the client is built and
  // also while it sends its requests.
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    env.push_back(std::make_unique<ScopedEnv>(name, p));
  }
  // An inherited exclusion list naming loopback hosts would let a client that does use proxies
  // pass this test.
  env.push_back(std::make_unique<ScopedEnv>("NO_PROXY", std::nullopt));
  env.push_back(std::make_unique<ScopedEnv>("no_proxy", std::nullopt));
  auto client = build_loopback_client();  // built with every variable set
  for (std::string url : {origin.url("/health"), "http://localhost:" + std::to_string(origin.port()) + "/health"}) {
    SCOPED_TRACE(url);
    auto r = run(client->get(url));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error().message;
    EXPECT_EQ((*r)->body, "direct");
  }
  // The bodies show who answered; this also rules out a contact with the proxy that was followed
  // by a direct request.
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST(LoopbackPostTest, StreamsPiecesAsTheyArriveInEveryFraming) {
  const std::string body = "data: {\"content\":\"Hel\"}\n\ndata: {\"content\":\"lo\"}\n\ndata: {\"stop\":true}\n\n";
  const std::size_t first = 26;  // the first event line and its blank line
  // The end of the body is marked differently in each framing: by a byte count, by a last chunk,
  // or by the close. The stream must look the same to its reader in all three.
  for (Framing framing : {Framing::kContentLength, Framing::kChunked, Framing::kCloseDelimited}) {
    SCOPED_TRACE(static_cast<int>(framing));
    FakeFileHost host;
    host.add_file("/completion", body,
                  FileOptions{.content_type = "text/event-stream", .framing = framing, .hold_after = first});
    auto client = build_loopback_client();
    // The lambda is called on the spot, and its coroutine reaches the captures through the
    // closure. That temporary lives until run() returns; keeping the awaitable for later would
    // leave it dangling.
    auto r = run([&]() -> asio::awaitable<Status> {
      auto opened = co_await client->post_stream(host.url("/completion"), R"({"stream":true})", "application/json");
      if (!opened.has_value()) co_return std::move(opened).error();
      BodyStream& stream = **opened;
      EXPECT_EQ(stream.status(), 200u);
      EXPECT_EQ(stream.reason(), "OK");
      // The first event is delivered while the host still holds the rest.
      auto head = co_await read_at_least(stream, first);
      if (!head.has_value()) co_return std::move(head).error();
      // read_at_least() may return more than asked, so equality also shows that nothing past the
      // hold point has arrived yet.
      EXPECT_EQ(*head, body.substr(0, first));
      // A zero timeout makes this a check and not a wait, which would block the thread that runs
      // the coroutine.
      EXPECT_TRUE(host.wait_until_held(1, 0ms));
      // Must follow the checks on the head, which rely on the rest being withheld, and precede
      // drain(), which would otherwise wait until the deadline.
      host.release_held();
      Drained rest = co_await drain(stream);
      if (rest.error) co_return fail(*rest.error);
      EXPECT_EQ(*head + rest.body, body);
      auto after = co_await stream.read_some();  // the end stays the end
      EXPECT_TRUE(after.has_value() && !after->has_value());
      co_return ok();
    }());
    ASSERT_TRUE(r.has_value()) << "the stream did not finish in time";
    ASSERT_TRUE(r->has_value()) << r->error().message;
    auto seen = host.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/completion");
    EXPECT_EQ(seen[0].body, R"({"stream":true})");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("user-agent"), "QuillonDesktop-Local/3.0.1");
    EXPECT_EQ(seen[0].header("accept"), "*/*");
  }
}

TEST(LoopbackPostTest, RepliesOtherThanSuccessAreReportedAsTheyAre) {
  FakeFileHost host;
  host.add_file("/completion", R"({"error":"boom"})", FileOptions{.status = 500});
  host.add_file("/empty", "");
  auto client = build_loopback_client();
  // An error status still opens a stream, so the caller can read the error body. For `/empty` the
  // first read is already the end, giving an empty body and no error.
  struct Case {
    const char* path;
    unsigned status;
    const char* reason;
    std::string body;
  } cases[] = {
      {"/completion", 500, "Internal Server Error", R"({"error":"boom"})"},
      {"/empty", 200, "OK", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::size_t before = host.request_count();
    auto r = run([&]() -> asio::awaitable<Result<Drained>> {
      auto opened = co_await client->post_stream(host.url(c.path), "{}", "application/json");
      if (!opened.has_value()) co_return std::move(opened).error();
      EXPECT_EQ((*opened)->status(), c.status);
      EXPECT_EQ((*opened)->reason(), c.reason);
      co_return co_await drain(**opened);
    }());
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error().message;
    EXPECT_EQ((*r)->body, c.body);
    EXPECT_EQ((*r)->error, std::nullopt);
    // Exactly one request, so a 500 does not make the client post again.
    EXPECT_EQ(host.request_count() - before, 1u);
  }
}

TEST(LoopbackPostTest, FollowsRedirectsKeepingThePostOnlyFor307And308) {
  FakeFileHost host;
  host.add_file("/completion", "streamed");
  host.add_redirect("/found", "/completion", 302);
  host.add_redirect("/moved", host.url("/completion"), 301);
  host.add_redirect("/see-other", "completion", 303);
  host.add_redirect("/temporary", "/completion", 307);
  host.add_redirect("/permanent", "//" + host.authority() + "/completion", 308);
  auto client = build_loopback_client();
  // 301, 302 and 303 turn the POST into a GET, while 307 and 308 repeat it. The eleven-step chain
  // stops at its last redirect, so its final request is a GET for a chain step and not for
  // `/completion`.
  struct Case {
    std::string start;
    std::size_t requests;
    bool ok;
    const char* final_method;  // of the last request made
  } cases[] = {
      {"/found", 2, true, "GET"},
      {"/moved", 2, true, "GET"},
      {"/see-other", 2, true, "GET"},
      {"/temporary", 2, true, "POST"},
      {"/permanent", 2, true, "POST"},
      {host.add_redirect_chain("/ten", 10, "/completion"), 11, true, "GET"},
      {host.add_redirect_chain("/eleven", 11, "/completion"), 11, false, "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    std::size_t before = host.request_count();
    auto r = run([&]() -> asio::awaitable<Result<Drained>> {
      auto opened = co_await client->post_stream(host.url(c.start), R"({"n":1})", "application/json");
      if (!opened.has_value()) co_return std::move(opened).error();
      EXPECT_EQ((*opened)->status(), 200u);
      co_return co_await drain(**opened);
    }());
    ASSERT_TRUE(r.has_value()) << "no answer in time";
    auto seen = host.requests();
    ASSERT_EQ(seen.size() - before, c.requests);
    // `before` is also the index of this row's first request, which is a POST whatever the
    // redirect does later.
    EXPECT_EQ(seen[before].method, "POST");
    const auto& last = seen.back();
    EXPECT_EQ(last.method, c.final_method);
    // Converted to std::string so that the text is compared, not the two pointers.
    if (std::string(c.final_method) == "POST") {
      EXPECT_EQ(last.body, R"({"n":1})");
      EXPECT_EQ(last.header("content-type"), "application/json");
    } else {
      // Once the method becomes GET, the body and the header describing it must both be dropped.
      EXPECT_EQ(last.body, "");
      EXPECT_EQ(last.header("content-type"), std::nullopt);
    }
    if (c.ok) {
      ASSERT_TRUE(r->has_value()) << r->error().message;
      EXPECT_EQ((*r)->body, "streamed");
      EXPECT_EQ(last.target, "/completion");
    } else {
      ASSERT_FALSE(r->has_value());
      EXPECT_NE(r->error().message.find("too many redirects"), std::string::npos) << r->error().message;
    }
  }
}

TEST(LoopbackPostTest, ACutConnectionIsAReadError) {
  const std::string body(5000, 'x');
  // Close-delimited framing is left out because a cut there looks just like the regular end. The
  // other two reveal it: 1200 of the 5000 announced bytes, or no last chunk.
  for (Framing framing : {Framing::kContentLength, Framing::kChunked}) {
    SCOPED_TRACE(static_cast<int>(framing));
    FakeFileHost host;
    host.add_file("/completion", body, FileOptions{.framing = framing, .cut_after = 1200});
    auto client = build_loopback_client();
    auto r = run([&]() -> asio::awaitable<Result<std::pair<Drained, std::string>>> {
      auto opened = co_await client->post_stream(host.url("/completion"), "{}", "application/json");
      if (!opened.has_value()) co_return std::move(opened).error();
      Drained d = co_await drain(**opened);
      auto again = co_await (*opened)->read_some();  // the error stays
      // An empty string stands for a second read that wrongly succeeded; it cannot equal the first
      // error's message, so the last check fails.
      co_return std::make_pair(d, again.has_value() ? std::string() : again.error().message);
    }());
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error().message;
    const auto& [drained, again] = **r;
    // Bytes received before the cut are handed over first, and the error comes after them.
    EXPECT_EQ(drained.body, body.substr(0, 1200));
    ASSERT_TRUE(drained.error.has_value());
    EXPECT_NE(drained.error->find("partial message"), std::string::npos) << *drained.error;
    EXPECT_EQ(again, *drained.error);
  }
}

// The engine's race: the next piece against a stop notification. The host
// holds the body, so only a working cancellation can end the race.
TEST(LoopbackPostTest, AWakeAllEndsAPendingReadPromptly) {
  FakeFileHost host;
  // 13 is the length of the first event, 11 characters and two newlines, so the host stops exactly
  // at the event boundary.
  host.add_file("/completion", "data: first\n\ndata: never\n\n", FileOptions{.hold_after = 13});
  auto client = build_loopback_client();
  core::WakeAll stop;
  // Declared after the host, client and notification, so it is destroyed first. Coroutines still
  // suspended after a missed deadline are then torn down while the objects they refer to exist.
  asio::io_context io;

  // Fires the notification once the race below waits on it.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        // Polling for a waiter makes sure the notification meets a race that is already suspended.
        // The bound of 4000 ticks of 5 ms matches the 20 s deadline, so the loop ends even if the
        // race never starts.
        for (int i = 0; i < 4000 && stop.waiter_count() == 0; ++i) {
          tick.expires_after(5ms);
          co_await tick.async_wait(nothrow);
        }
        stop.notify_all();
      },
      asio::detached);

  auto r = run(io, [&]() -> asio::awaitable<Result<std::string>> {
    auto opened = co_await client->post_stream(host.url("/completion"), "{}", "application/json");
    if (!opened.has_value()) co_return std::move(opened).error();
    BodyStream& stream = **opened;
    // Takes all the bytes the host has sent, so the next read has nothing to deliver and stays
    // pending.
    auto head = co_await read_at_least(stream, 13);
    if (!head.has_value()) co_return head;
    // The first side to finish cancels the other, but the expression completes after both have
    // ended. A read that ignored cancellation would therefore hang here until the deadline. Index
    // 0 is the read, index 1 the notification.
    auto raced = co_await (stream.read_some() || stop.wait());
    if (raced.index() != 1) co_return fail("the read won the race");
    // A cancelled stream is finished.
    auto after = co_await stream.read_some();
    if (after.has_value()) co_return fail("a read after the cancellation succeeded");
    co_return *head;
  }());
  ASSERT_TRUE(r.has_value()) << "the race did not end while the host held the body";
  ASSERT_TRUE(r->has_value()) << r->error().message;
  EXPECT_EQ(**r, "data: first\n\n");
  // Shows that the rest of the body was never released, so arriving data cannot have ended the
  // read.
  EXPECT_TRUE(host.wait_until_held(1, 0ms)) << "the host should still be holding the rest";
}

}  // namespace
}  // namespace quillon::net
