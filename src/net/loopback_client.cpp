/*
 * Sends one HTTP/1.1 request over a fresh loopback connection and follows redirects by starting
 * over with the new URL. Each round parses and checks the URL, connects, writes the request and
 * reads the reply; the GET path reads the body to its end, while the POST path stops after the
 * headers and hands the socket, the parser and the bytes already buffered to a body stream. Since
 * each hop goes through the same URL check, a redirect cannot lead off the loopback interface.
 * Network errors travel as error codes turned into Result failures, and the public methods turn
 * remaining standard exceptions into the same form.
 */
#include "net/http_client.h"

// The loopback client: Beast over Asio coroutines. Beast stays in this file.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <charconv>
#include <exception>
#include <limits>

#include "core/async.h"
#include "core/text.h"

namespace quillon::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Upper bound of one piece handed out by read_some(), and the size of the buffer allocated for
// each call that reads.
constexpr std::size_t kPieceSize = 16 * 1024;

struct Target {
  std::string host_header;  // "127.0.0.1:8080", as sent in "Host"
  std::vector<tcp::endpoint> endpoints;
  std::string path;  // origin-form request target, "/health?x=1"
};

// Accepts "http://host[:port][/path][?query][#fragment]" where host is a
// loopback IP address (IPv6 in brackets) or "localhost"; nothing else is
// reachable from this client, so everything else is refused up front.
Result<Target> parse_url(std::string_view url) {
  auto refuse = [&](std::string_view why) {
    return fail("cannot request " + std::string(url) + ": " + std::string(why));
  };
  if (core::ascii_istarts_with(url, "https://")) return refuse("the loopback client speaks plain HTTP only");
  if (!core::ascii_istarts_with(url, "http://")) return refuse("not an http:// URL");
  std::string_view rest = url.substr(7);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // A fragment is not part of a request target, so it is cut here and never sent.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return refuse("user names in URLs are not supported");

  std::string_view host;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse("unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse("malformed host");
      port_text = after.substr(1);
    }
  } else {
    // An IPv6 address has to come in brackets: a bare "::1" has its first colon at position 0,
    // which leaves the host empty and is refused below.
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return refuse("no host");

  unsigned port = 80;
  // An absent or empty port text keeps 80, so "localhost:" is accepted.
  if (!port_text.empty()) {
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The second test demands that the digits reach the end of the text: "8080x" parses as 8080
    // but stops one character early and is refused. A number too large for unsigned sets ec; 70000
    // parses well and fails the range test.
    if (ec != std::errc{} || p != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return refuse("invalid port");
    }
  }

  Target t;
  // Kept exactly as written in the URL, port included, because resolve_location() uses its length
  // to cut the origin out of that same URL.
  t.host_header = std::string(authority);
  auto p = static_cast<unsigned short>(port);
  if (core::ascii_iequals(host, "localhost")) {
    t.endpoints = {tcp::endpoint(asio::ip::address_v4::loopback(), p),
                   tcp::endpoint(asio::ip::address_v6::loopback(), p)};
  } else {
    error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return refuse("the host is neither an IP address nor localhost");
    if (!address.is_loopback()) return refuse("not a loopback address");
    t.endpoints = {tcp::endpoint(address, p)};
  }
  if (tail.empty()) {
    // The request target must begin with a slash: an empty tail becomes "/", and "?x=1" becomes
    // "/?x=1" in the next branch.
    t.path = "/";
  } else if (tail.front() == '?') {
    t.path = "/" + std::string(tail);
  } else {
    t.path = std::string(tail);
  }
  return t;
}

// Resolves a Location header against the URL that answered with it.
std::string resolve_location(std::string_view base, const Target& base_target, std::string_view location) {
  if (core::ascii_istarts_with(location, "http://") || core::ascii_istarts_with(location, "https://")) {
    return std::string(location);
  }
  if (location.substr(0, 2) == "//") return "http:" + std::string(location);
  std::string origin(base.substr(0, 7 + base_target.host_header.size()));
  if (!location.empty() && location.front() == '/') return origin + std::string(location);
  // The query goes first, since it may hold slashes of its own that rfind would hit. With the path
  // "/a/b?x=1" and the location "c", "/a/b" is cut to "/a/" and the result ends in "/a/c".
  std::string dir = base_target.path.substr(0, base_target.path.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + std::string(location);
}

std::string describe(const error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

// Errors are dropped because the peer may have closed first. Calling it again on a closed stream
// does nothing more than produce another ignored error, which finish() and the destructor of
// BeastBodyStream rely on.
void close_quietly(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

// The socket is bound to the executor of the awaiting coroutine, so a caller on a strand keeps its
// socket operations there. Both parameters are references held across suspensions: the caller must
// keep them alive until the await returns.
asio::awaitable<Result<beast::tcp_stream>> connect(const Target& target, const LoopbackSettings& settings) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // The timeout bounds establishing the connection only: a completion stream
  // may stay silent for a long time and must not be cut.
  if (settings.connect_timeout.count() > 0) stream.expires_after(settings.connect_timeout);
  // One deadline covers the whole list of endpoints, not each attempt. It has to be lifted right
  // afterwards, or it would still be running during the write and the reads that follow.
  auto [ec, endpoint] = co_await stream.async_connect(target.endpoints, nothrow);
  stream.expires_never();
  if (ec) {
    if (ec == beast::error::timeout) {
      co_return fail("cannot connect to " + target.host_header + ": connection timed out after " +
                     std::to_string(settings.connect_timeout.count()) + " ms");
    }
    co_return fail("cannot connect to " + target.host_header + ": " + describe(ec));
  }
  error_code ignored;
  // Sends small requests at once instead of letting the system hold them back to merge them. The
  // connection works without it, so a failure is ignored.
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::move(stream);
}

http::request<http::string_body> make_request(http::verb verb, const Target& target,
                                              const LoopbackSettings& settings) {
  // 11 is Beast's notation for HTTP/1.1. The request has no body yet; post_impl() adds one
  // together with its length.
  http::request<http::string_body> req{verb, target.path, 11};
  req.set(http::field::host, target.host_header);
  if (!settings.user_agent.empty()) req.set(http::field::user_agent, settings.user_agent);
  req.set(http::field::accept, "*/*");
  return req;
}

// Other 3xx codes, such as 304, are handed to the caller as ordinary replies.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Moves from reading to one of two final states, ended (done_) or failed (failure_), and never
// back. The socket is closed on entering either, so a finished stream holds no connection even if
// its owner keeps it for long.
class BeastBodyStream final : public BodyStream {
 public:
  // The parser must already have read the headers. The buffer has to come along because the header
  // read may have taken in the first body bytes too; without it they would be lost.
  BeastBodyStream(beast::tcp_stream stream, beast::flat_buffer buffer,
                  std::unique_ptr<http::response_parser<http::buffer_body>> parser)
      : stream_(std::move(stream)), buffer_(std::move(buffer)), parser_(std::move(parser)) {
    status_ = parser_->get().result_int();
    content_type_ = std::string(parser_->get()[http::field::content_type]);
    // A reply without a body, such as one with "Content-Length: 0", is complete already, so the
    // first read_some() returns nullopt without touching the socket.
    if (parser_->is_done()) finish();
  }
  ~BeastBodyStream() override { close_quietly(stream_); }

  unsigned status() const override { return status_; }
  std::string reason() const override { return standard_reason_phrase(status_); }
  std::string content_type() const override { return content_type_; }

  asio::awaitable<Result<std::optional<std::string>>> read_some() override {
    if (failure_) co_return fail(*failure_);
    if (done_) co_return std::optional<std::string>{};
    std::string piece(kPieceSize, '\0');
    for (;;) {
      auto& body = parser_->get().body();
      // The parser writes body bytes straight into the piece and moves these fields as it goes, so
      // they must be set again before each read.
      body.data = piece.data();
      body.size = piece.size();
      body.more = true;
      // A single socket read at most: whatever arrived is handed out at once.
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, nothrow);
      (void)n;
      // This code only says that the piece is full while more body follows. It is cleared so that
      // the full piece is handed out; the next call supplies a new one.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        // No further co_await here: after a cancellation the coroutine must
        // finish without suspending again.
        failure_ = ec == asio::error::operation_aborted ? std::string("the body read was cancelled")
                                                        : "error reading the body: " + describe(ec);
        close_quietly(stream_);
        co_return fail(*failure_);
      }
      // The parser leaves the unused room in size: if 100 bytes arrived, 16284 of 16384 remain and
      // got is 100.
      std::size_t got = piece.size() - parser_->get().body().size;
      // Runs before the piece is returned, so the last bytes still go out and the call after that
      // reports the end.
      if (parser_->is_done()) finish();
      if (got > 0) {
        piece.resize(got);
        co_return std::optional<std::string>(std::move(piece));
      }
      // A read can bring only framing, such as a chunk header, and no body bytes. The loop then
      // reads again, because an empty piece must not reach the caller.
      if (done_) co_return std::optional<std::string>{};
    }
  }

 private:
  void finish() {
    done_ = true;
    close_quietly(stream_);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  unsigned status_ = 0;
  std::string content_type_;
  bool done_ = false;
  // Kept so that later reads repeat the same error instead of using the closed socket.
  std::optional<std::string> failure_;
};

// One connection per request: connects and writes the whole request; the
// stream comes back ready for the reply.
asio::awaitable<Result<beast::tcp_stream>> connect_and_send(const Target& target,
                                                            http::request<http::string_body> req,
                                                            const LoopbackSettings& settings) {
  auto connected = co_await connect(target, settings);
  if (!connected.has_value()) co_return std::move(connected).error();
  beast::tcp_stream stream = std::move(connected).value();
  // The connect deadline is off by now, so the write takes as long as the peer needs to accept the
  // data.
  auto [ec, written] = co_await http::async_write(stream, req, nothrow);
  (void)written;
  if (ec) {
    close_quietly(stream);
    co_return fail("error sending the request to " + target.host_header + ": " + describe(ec));
  }
  co_return std::move(stream);
}

// `probe`: the body is read up to `body_limit` bytes, and a reply whose head
// arrived but whose body could not be read whole comes back with body_error.
asio::awaitable<Result<HttpReply>> get_impl(std::string url, LoopbackSettings settings,
                                            std::optional<std::size_t> body_limit = std::nullopt,
                                            bool probe = false) {
  // redirects counts the hops already followed. With a limit of 10, the eleventh request runs with
  // the value 10, and one more redirect in its reply is an error.
  for (int redirects = 0;; ++redirects) {
    auto target = parse_url(url);
    if (!target.has_value()) co_return std::move(target).error();
    auto req = make_request(http::verb::get, *target, settings);
    auto sent = co_await connect_and_send(*target, std::move(req), settings);
    if (!sent.has_value()) co_return std::move(sent).error();
    beast::tcp_stream stream = std::move(sent).value();
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    if (body_limit.has_value()) {
      parser.body_limit(*body_limit);
    } else {
      // Lifts the parser's built-in limit, which would otherwise make a large reply fail.
      parser.body_limit(boost::none);
    }
    auto [rec, read] = co_await http::async_read(stream, buffer, parser, nothrow);
    (void)read;
    // Closed before the result is looked at, so every way out below leaves no open connection; the
    // reply is already in the parser.
    close_quietly(stream);
    // An announced length beyond the limit fails as soon as the head is read.
    if (rec && probe && parser.is_header_done()) {
      // This comes before the redirect check, so a redirect whose body could not be read is
      // returned with its own status and not followed.
      HttpReply reply;
      reply.status = parser.get().result_int();
      reply.reason = standard_reason_phrase(reply.status);
      reply.body_error = "error reading the body from " + target->host_header + ": " + describe(rec);
      co_return reply;
    }
    if (rec) co_return fail("error reading the reply from " + target->host_header + ": " + describe(rec));

    auto& res = parser.get();
    unsigned status = res.result_int();
    auto location = res.find(http::field::location);
    // A redirect status without a Location header has nowhere to go and is returned as an ordinary
    // reply.
    if (is_redirect(status) && location != res.end()) {
      if (redirects >= settings.max_redirects) {
        co_return fail("too many redirects (more than " + std::to_string(settings.max_redirects) +
                       ") starting from " + url);
      }
      url = resolve_location(url, *target, location->value());
      continue;
    }
    HttpReply reply;
    reply.status = status;
    reply.reason = standard_reason_phrase(status);
    reply.body = std::move(res.body());
    co_return reply;
  }
}

// The method of the request that follows a redirect: 307 and 308 keep the
// method and the body; 301, 302 and 303 turn a POST into a GET without a
// body, as browsers and curl do.
bool keeps_method(unsigned status) { return status == 307 || status == 308; }

// Returns once the headers of the final reply are in. The parameters are taken by value so that
// they live in the coroutine through all the hops.
asio::awaitable<Result<std::unique_ptr<BodyStream>>> post_impl(std::string url, std::string body,
                                                                std::string content_type,
                                                                LoopbackSettings settings) {
  const std::string first_url = url;
  http::verb verb = http::verb::post;
  for (int redirects = 0;; ++redirects) {
    auto target = parse_url(url);
    if (!target.has_value()) co_return std::move(target).error();
    auto req = make_request(verb, *target, settings);
    if (verb == http::verb::post) {
      if (!content_type.empty()) req.set(http::field::content_type, content_type);
      // Copied, not moved: a 307 or 308 sends the same body again in the next round.
      req.body() = body;
      // Sets Content-Length from the body, so it must come after the body is assigned.
      req.prepare_payload();
    }
    auto sent = co_await connect_and_send(*target, std::move(req), settings);
    if (!sent.has_value()) co_return std::move(sent).error();
    beast::tcp_stream stream = std::move(sent).value();
    beast::flat_buffer buffer;
    auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
    // A streamed reply has no known size in advance, so no limit applies to the sum of its pieces.
    parser->body_limit(boost::none);
    auto [rec, read] = co_await http::async_read_header(stream, buffer, *parser, nothrow);
    (void)read;
    if (rec) {
      close_quietly(stream);
      co_return fail("error reading the reply from " + target->host_header + ": " + describe(rec));
    }

    const auto& head = parser->get();
    const unsigned status = head.result_int();
    auto location = head.find(http::field::location);
    if (is_redirect(status) && location != head.end()) {
      // The redirect's own body is not wanted: its connection just closes.
      std::string next = resolve_location(url, *target, location->value());
      close_quietly(stream);
      if (redirects >= settings.max_redirects) {
        co_return fail("too many redirects (more than " + std::to_string(settings.max_redirects) +
                       ") starting from " + first_url);
      }
      // The change lasts for the rest of the chain: after a 302, a later 307 repeats the GET, not
      // the original POST.
      if (!keeps_method(status)) verb = http::verb::get;
      url = std::move(next);
      continue;
    }
    std::unique_ptr<BodyStream> out =
        std::make_unique<BeastBodyStream>(std::move(stream), std::move(buffer), std::move(parser));
    co_return std::move(out);
  }
}

}  // namespace

std::string standard_reason_phrase(unsigned status) {
  // Beast's table also names a few server-specific codes (444, 499, 599)
  // that no standard defines.
  if (status == 444 || status == 499 || status == 599 || status > 999) return "<unknown status code>";
  std::string_view phrase = http::obsolete_reason(http::int_to_status(status));
  // Beast's own placeholder for a code missing from its table, for example 299, is replaced by the
  // text this function promises.
  if (phrase == "<unknown-status>") return "<unknown status code>";
  return std::string(phrase);
}

LoopbackSettings loopback_client_settings() {
  LoopbackSettings s;
  s.user_agent = kLoopbackUserAgent;
  // Shows up in the error text in milliseconds, as "timed out after 5000 ms".
  s.connect_timeout = std::chrono::seconds(5);
  s.max_redirects = 10;
  return s;
}

LoopbackClient::LoopbackClient(LoopbackSettings settings) : settings_(std::move(settings)) {}

// The wrappers keep exceptions inside this module: with `nothrow` only a
// cancellation of the caller's coroutine (or an allocation failure) throws.
asio::awaitable<Result<HttpReply>> LoopbackClient::get(std::string url) const {
  try {
    // The await has to stay inside the try, because an exception of the inner coroutine is
    // rethrown here. The settings are copied when this coroutine starts running, so the client
    // must still exist at that moment.
    co_return co_await get_impl(std::move(url), settings_);
  } catch (const std::exception& e) {
    co_return fail(std::string("request failed: ") + e.what());
  }
}

asio::awaitable<Result<HttpReply>> LoopbackClient::probe(std::string url, std::size_t body_limit) const {
  try {
    co_return co_await get_impl(std::move(url), settings_, body_limit, true);
  } catch (const std::exception& e) {
    co_return fail(std::string("request failed: ") + e.what());
  }
}

asio::awaitable<Result<std::unique_ptr<BodyStream>>> LoopbackClient::post_stream(
    std::string url, std::string body, std::string content_type) const {
  try {
    // Covers the work up to the reply's headers only; reads from the returned stream run outside
    // this try.
    co_return co_await post_impl(std::move(url), std::move(body), std::move(content_type), settings_);
  } catch (const std::exception& e) {
    co_return fail(std::string("request failed: ") + e.what());
  }
}

std::shared_ptr<LoopbackClient> build_loopback_client() {
  return std::make_shared<LoopbackClient>(loopback_client_settings());
}

}  // namespace quillon::net
