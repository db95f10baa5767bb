// The socket server core: the one place where requests and replies cross
// between Beast and our own Request/Response.

#include "server/http_server.h"

#include <array>
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/async.h"
#include "core/blocking.h"
#include "platform/process_resources.h"
#include "platform/socket_options.h"
#include "server/connection_stream.h"

namespace quillon::server {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

using Parser = http::request_parser<http::string_body>;

// What a connection that is being closed may still send of what it had
// started (the rest of a refused body) before it is cut; the time is the
// listener's ServeOptions::linger_timeout.
constexpr std::chrono::milliseconds kNoLinger{0};
constexpr std::size_t kLingerMaxBytes = 64 * 1024 * 1024;
// A body that no handler asked for is read and dropped up to this size so
// that the connection can carry the next request; a longer one closes it.
constexpr std::uint64_t kMaxDiscardBytes = 2 * 1024 * 1024;
// A connection's read buffer holds at most a header block and one read
// step. Bodies leave it as they are parsed, so only a chunk-size line or a
// trailer that never ends could fill it: that read then fails instead of
// growing the buffer without end.
constexpr std::size_t kReadStepBytes = 16 * 1024;
constexpr std::size_t kMaxBufferBytes = kMaxHeaderBytes + kReadStepBytes;
// The first read of a request that has not begun yet.
constexpr std::size_t kFirstReadBytes = 1024;

std::string_view buffer_text(const beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// The header fields of a complete header block, values as received: leading
// blanks removed and nothing else, so that a trailing blank stays part of
// the value (Beast would trim it, and the token guard must see it). Folded
// continuation lines are joined with one blank. The block has passed
// Beast's parser already.
std::vector<Header> raw_headers(std::string_view block) {
  std::vector<Header> out;
  std::size_t pos = block.find("\r\n");
  if (pos == std::string_view::npos) return out;
  pos += 2;
  while (pos < block.size()) {
    std::size_t end = block.find("\r\n", pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if ((line.front() == ' ' || line.front() == '\t') && !out.empty()) {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (!line.empty()) {
        if (!out.back().value.empty()) out.back().value += ' ';
        out.back().value += std::string(line);
      }
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    out.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return out;
}

enum class HeaderRead { kComplete, kClosed, kTooLarge };

// Reads until the buffer holds a whole header block (up to and including the
// empty line); its length comes back with kComplete.
// Empty lines before the request line are dropped.
//
// Deadlines: a first request has `head_timeout` from the start of the wait
// for its whole head; a later one may wait `idle_timeout` for its first byte
// and then has `head_timeout` for the rest. Either running out closes the
// connection (kClosed). No deadline is left running on return.
asio::awaitable<std::pair<HeaderRead, std::size_t>> read_header_block(beast::tcp_stream& stream,
                                                                      beast::flat_buffer& buffer,
                                                                      const ServeOptions& options,
                                                                      bool first_request) {
  std::size_t scanned = 0;
  bool head_started = first_request || buffer.size() > 0;
  stream.expires_after(head_started ? options.head_timeout : options.idle_timeout);
  for (;;) {
    while (buffer_text(buffer).substr(0, 2) == "\r\n") buffer.consume(2);
    std::string_view text = buffer_text(buffer);
    auto end = text.find("\r\n\r\n", scanned);
    if (end != std::string_view::npos) {
      stream.expires_never();
      if (end + 4 > kMaxHeaderBytes) co_return std::pair{HeaderRead::kTooLarge, std::size_t{0}};
      co_return std::pair{HeaderRead::kComplete, end + 4};
    }
    scanned = text.size() >= 3 ? text.size() - 3 : 0;
    if (text.size() >= kMaxHeaderBytes) {
      stream.expires_never();
      co_return std::pair{HeaderRead::kTooLarge, std::size_t{0}};
    }
    if (!head_started && !text.empty()) {
      head_started = true;
      stream.expires_after(options.head_timeout);
    }
    // An idle connection asks for a small step only: a thousand of them
    // waiting hold a thousand small buffers, not a thousand large ones.
    const std::size_t step = text.empty() ? kFirstReadBytes : kReadStepBytes;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(step), nothrow);
    if (ec) co_return std::pair{HeaderRead::kClosed, std::size_t{0}};
    buffer.commit(n);
  }
}

// The request body, read from the connection when a handler asks for it.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                 bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

  asio::awaitable<Result<std::string, BodyError>> read_all(std::size_t limit) override {
    if (asked_) co_return BodyError{BodyError::Kind::kBroken, "the body was read already"};
    asked_ = true;
    if (!parser_.is_done()) {
      // A stated length over the limit is refused before any of it is read.
      if (auto length = parser_.content_length(); length.has_value() && *length > limit) {
        unusable_ = true;
        co_return BodyError{BodyError::Kind::kTooLarge, {}};
      }
      if (expect_continue_) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kContinue), nothrow);
        (void)wn;
        if (wec) {
          unusable_ = true;
          co_return BodyError{BodyError::Kind::kBroken, wec.message()};
        }
      }
      parser_.body_limit(limit);
      auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, nothrow);
      (void)n;
      if (ec == http::error::body_limit) {
        unusable_ = true;
        co_return BodyError{BodyError::Kind::kTooLarge, {}};
      }
      if (ec) {
        unusable_ = true;
        co_return BodyError{BodyError::Kind::kBroken, ec.message()};
      }
    }
    co_return std::move(parser_.get().body());
  }

  bool asked() const { return asked_; }
  // The rest of the body can no longer be told from the next request.
  bool unusable() const { return unusable_; }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  bool asked_ = false;
  bool unusable_ = false;
};

// Reads and drops the body that the handler left unread, within the body
// limit. False when the connection cannot go on.
asio::awaitable<bool> discard_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   Parser& parser) {
  if (parser.is_done()) co_return true;
  if (auto length = parser.content_length(); length.has_value() && *length > kMaxDiscardBytes) {
    co_return false;
  }
  parser.body_limit(kMaxDiscardBytes);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
  (void)n;
  co_return !ec;
}

asio::awaitable<bool> write_reply(beast::tcp_stream& stream, Response& response, bool keep_alive) {
  if (response.streamed()) co_return co_await detail::write_streamed_reply(stream, response, keep_alive);
  http::response<http::string_body> out;
  out.version(11);
  out.result(response.status);
  if (!response.content_type.empty()) out.set(http::field::content_type, response.content_type);
  for (const auto& h : response.headers) out.insert(h.name, h.value);
  out.body() = std::move(response.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, out, nothrow);
  (void)n;
  co_return !ec;
}

// Ends the connection gracefully: our side is shut for sending first, and
// when the peer may still be sending (a refused body), that input is read
// and dropped for a short while, so that closing with unread input does not
// reset the connection before the peer has read our reply. kNoLinger: the
// peer sends nothing more, nothing is read.
asio::awaitable<void> close_connection(beast::tcp_stream& stream, std::chrono::milliseconds linger) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (linger.count() > 0) {
    stream.expires_after(linger);
    std::array<char, 16 * 1024> scratch{};
    std::size_t total = 0;
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), nothrow);
      if (ec) break;
      total += n;
      if (total > kLingerMaxBytes) break;
    }
  }
  stream.socket().close(ignored);
}

asio::awaitable<void> reply_and_close(beast::tcp_stream& stream, unsigned status, std::chrono::milliseconds linger) {
  Response r = empty_response(status);
  co_await write_reply(stream, r, false);
  co_await close_connection(stream, linger);
}

// One accepted connection, shared with the listener's registry so that the
// listener can close it (on the connection's own strand).
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
};

struct ListenerState {
  explicit ListenerState(const ServeOptions& o) : options(o), registry(o.max_connections) {}
  const ServeOptions options;
  ConnectionRegistry registry;
};

// A connection's place in its listener's registry, for as long as the
// session runs.
class ConnectionLease {
 public:
  ConnectionLease(std::shared_ptr<ListenerState> listener, const std::shared_ptr<Connection>& connection)
      : listener_(std::move(listener)) {
    std::weak_ptr<Connection> weak = connection;
    auto executor = connection->stream.get_executor();
    id_ = listener_->registry.add([weak, executor] {
      asio::post(executor, [weak] {
        if (auto c = weak.lock()) {
          error_code ignored;
          c->stream.socket().close(ignored);
        }
      });
    });
  }
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  ~ConnectionLease() {
    if (listener_->registry.remove(id_)) core::post_blocking(platform::release_free_memory);
  }

  void set_busy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    listener_->registry.set_busy(id_, busy);
  }

 private:
  std::shared_ptr<ListenerState> listener_;
  std::uint64_t id_ = 0;
  bool busy_ = false;
};

asio::awaitable<void> run_session(std::shared_ptr<Connection> connection,
                                  std::shared_ptr<const Handler> handler,
                                  std::shared_ptr<ListenerState> listener) {
  ConnectionLease lease(listener, connection);
  beast::tcp_stream& stream = connection->stream;
  beast::flat_buffer buffer(kMaxBufferBytes);
  for (bool first = true;; first = false) {
    lease.set_busy(false);
    auto [read, header_size] = co_await read_header_block(stream, buffer, listener->options, first);
    lease.set_busy(true);
    if (read == HeaderRead::kClosed) {
      co_await close_connection(stream, kNoLinger);
      co_return;
    }
    if (read == HeaderRead::kTooLarge) {
      co_await reply_and_close(stream, 431, listener->options.linger_timeout);
      co_return;
    }

    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // No limit while the header is read: the handler names its own limit
    // when it reads the body, after the guards have run.
    parser.body_limit(boost::none);
    std::string_view block = buffer_text(buffer).substr(0, header_size);
    error_code ec;
    std::size_t used = parser.put(asio::buffer(block.data(), block.size()), ec);
    if (ec || !parser.is_header_done()) {
      co_await reply_and_close(stream, 400, listener->options.linger_timeout);
      co_return;
    }
    // A Transfer-Encoding that does not end in "chunked" leaves the body's
    // length unknown (the parser would take it as empty and read the body as
    // the next request): refused, and the connection closed.
    if (!parser.chunked() && parser.get().count(http::field::transfer_encoding) > 0) {
      co_await reply_and_close(stream, 400, listener->options.linger_timeout);
      co_return;
    }

    Request request;
    request.method = std::string(parser.get().method_string());
    request.target = std::string(parser.get().target());
    request.headers = raw_headers(block);
    buffer.consume(used);

    auto expect = request.header("expect");
    bool expect_continue = expect.has_value() && header_name_equals(*expect, "100-continue");
    auto body = std::make_shared<ConnectionBody>(stream, buffer, parser, expect_continue);
    request.body = body;
    bool client_keep_alive = parser.keep_alive();

    Response response = co_await (*handler)(request);

    bool keep_alive = client_keep_alive && response.keep_alive && !body->unusable();
    // A body nobody read may still be on its way: a connection closed now
    // must drain it, or closing with unread input resets the connection.
    bool peer_may_send = body->unusable() || (!body->asked() && !parser.is_done());
    // A client waiting for "100 Continue" may never send a body nobody asked
    // for, so the connection cannot wait for it.
    if (!parser.is_done() && !body->asked() && expect_continue) {
      keep_alive = false;
      peer_may_send = true;
    }

    bool written = co_await write_reply(stream, response, keep_alive);
    if (written && keep_alive && !body->asked()) {
      if (!co_await discard_body(stream, buffer, parser)) {
        keep_alive = false;
        peer_may_send = true;
      }
    }
    if (!written || !keep_alive) {
      co_await close_connection(stream, written && peer_may_send ? listener->options.linger_timeout : kNoLinger);
      co_return;
    }
  }
}

void log_session_failure(std::exception_ptr failure) {
  if (failure) std::cerr << "HTTP connection failed: " << exception_text(failure) << "\n";
}

}  // namespace

Result<tcp::acceptor> bind_loopback(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    const std::error_code set = platform::prepare_listening_socket(static_cast<std::uintptr_t>(acceptor.native_handle()));
    if (set) return fail(set.message());
  }
  if (!ec) {
    acceptor.bind(endpoint, ec);
    // One text for a taken port on every system.
    if (ec && platform::is_port_in_use(ec)) return fail(kPortInUse);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return acceptor;
}

Result<std::uint16_t> bound_port(const tcp::acceptor& acceptor) {
  error_code ec;
  auto endpoint = acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());
  return endpoint.port();
}

AcceptAction after_accept_failure(const error_code& error, bool listener_open) {
  if (!listener_open) return AcceptAction::kStop;
  if (error == asio::error::connection_refused || error == asio::error::connection_reset ||
      error == asio::error::connection_aborted) {
    return AcceptAction::kAcceptAgain;
  }
  return AcceptAction::kPauseThenAccept;
}

void ServeControl::stop() {
  std::function<void()> close;
  {
    std::lock_guard g(mutex_);
    if (stopped_) return;
    stopped_ = true;
    close = std::move(close_);
  }
  if (close) close();
}

bool ServeControl::stopped() const {
  std::lock_guard g(mutex_);
  return stopped_;
}

void ServeControl::attach(std::function<void()> close) {
  {
    std::lock_guard g(mutex_);
    if (!stopped_) {
      close_ = std::move(close);
      return;
    }
  }
  close();
}

asio::awaitable<void> serve(tcp::acceptor acceptor_value, Handler handler, ServeOptions options,
                            std::shared_ptr<ServeControl> control) {
  if (options.max_connections == 0) {
    options.max_connections = connection_cap_for(platform::open_file_limit());
  }
  auto listener = std::make_shared<ListenerState>(options);
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor_value));
  auto executor = acceptor->get_executor();
  auto own_executor = co_await asio::this_coro::executor;
  if (control) {
    std::weak_ptr<tcp::acceptor> weak = acceptor;
    control->attach([weak, own_executor, listener] {
      asio::post(own_executor, [weak, listener] {
        if (auto a = weak.lock()) {
          error_code ignored;
          a->close(ignored);
        }
        listener->registry.close_all();
      });
    });
  }
  asio::steady_timer pause(own_executor);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(executor), nothrow);
    if (control && control->stopped()) co_return;
    if (ec) {
      switch (after_accept_failure(ec, acceptor->is_open())) {
        case AcceptAction::kStop:
          co_return;
        case AcceptAction::kAcceptAgain:
          continue;
        case AcceptAction::kPauseThenAccept:
          pause.expires_after(std::chrono::seconds(1));
          co_await pause.async_wait(nothrow);
          continue;
      }
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session_executor = socket.get_executor();
    auto connection = std::make_shared<Connection>(std::move(socket));
    asio::co_spawn(session_executor, run_session(std::move(connection), shared, listener),
                   log_session_failure);
  }
}

}  // namespace quillon::server
