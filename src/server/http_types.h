#pragma once
// The loopback server's own request and response values. They carry no
// Beast type, so routers, middleware and handlers are plain values that tests
// drive by calling them directly, without sockets.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

namespace quillon::server {

namespace asio = boost::asio;

struct Header {
  std::string name;   // as received (letter case kept)
  std::string value;  // raw bytes: leading blanks removed, nothing else touched
};

// Why a body could not be read whole.
struct BodyError {
  enum class Kind { kTooLarge, kBroken };
  Kind kind;
  std::string message;  // the reader's description (kBroken only)
};

// The source of a request body. The socket server reads it from the
// connection only when a handler asks, so that a refused request (wrong
// token, wrong content type) never has its body read. A connection's source
// is valid only until the handler has returned its reply: read the body in
// the handler, never from a streamed reply's producer.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body, at most `limit` bytes. Called at most once per request.
  virtual asio::awaitable<Result<std::string, BodyError>> read_all(std::size_t limit) = 0;
};

// A body held in memory (tests, and requests without a body).
class StringBodySource final : public BodySource {
 public:
  explicit StringBodySource(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<Result<std::string, BodyError>> read_all(std::size_t limit) override;

 private:
  std::string bytes_;
};

struct Request {
  std::string method;  // "GET", "POST", ... exactly as received
  std::string target;  // the request target as received ("/api/state?x=1")
  std::vector<Header> headers;  // in the order received; repeats kept
  std::shared_ptr<BodySource> body;  // never null once built by make_request or the server
  // The values of a pattern route's "{name}" segments, set by the router.
  std::vector<std::pair<std::string, std::string>> params;

  // The first header of that name (letter case ignored); nullopt when absent.
  std::optional<std::string_view> header(std::string_view name) const;
  // How many headers have that name.
  std::size_t header_count(std::string_view name) const;
  // The path part of the target: without the query, and for
  // an absolute-form target ("http://host:port/x?q") without the scheme and
  // authority; "/" when an absolute-form target has no path.
  std::string_view path() const;
  // The authority ("host:port") of an absolute-form target; nullopt for any
  // other form ("/x", "*").
  std::optional<std::string_view> target_authority() const;
  // A "{name}" segment's value; empty when the route has none of that name.
  std::string_view param(std::string_view name) const;
  // The first query parameter of that name ("?q=a%20b" gives "a b"; "+" is a
  // blank), percent escapes decoded; nullopt when absent.
  std::optional<std::string> query(std::string_view name) const;
  // Reads the whole body through `body` (empty when there is none).
  asio::awaitable<Result<std::string, BodyError>> read_body(std::size_t limit);
};

// A request with an in-memory body, as tests and internal callers build it.
Request make_request(std::string method, std::string target, std::vector<Header> headers = {},
                     std::string body = {});

// The body writer handed to a streamed response. Each call puts its bytes on
// the connection at once (one chunk of a chunked body).
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // False once the connection is gone; later calls do nothing and return false.
  virtual asio::awaitable<bool> write_chunk(std::string_view bytes) = 0;
  // Ends the body (the last chunk). Calling it again does nothing.
  virtual asio::awaitable<bool> finish() = 0;
};

// Produces a streamed body. The server calls it once, after the status and
// headers have been sent, and ends the body when it returns (if the producer
// did not call finish itself).
using StreamProducer = std::function<asio::awaitable<void>(StreamWriter&)>;

struct Response {
  unsigned status = 200;
  // Empty: no Content-Type header at all.
  std::string content_type;
  std::vector<Header> headers;  // extra headers, sent in this order
  std::string body;
  // When set, `body` is ignored and the body is sent chunked, produced by
  // this writer while the request's handler has already returned.
  StreamProducer stream;
  // The connection is closed after this reply when false.
  bool keep_alive = true;

  bool streamed() const { return static_cast<bool>(stream); }
};

// A reply with an empty body and no content type (401, 403, 404, 405, ...).
Response empty_response(unsigned status);
// A plain-text reply, "text/plain; charset=utf-8".
Response text_response(unsigned status, std::string body);

using Handler = std::function<asio::awaitable<Response>(Request&)>;
using Middleware = std::function<Handler(Handler)>;

// ASCII letter case ignored.
bool header_name_equals(std::string_view a, std::string_view b);

}  // namespace quillon::server
