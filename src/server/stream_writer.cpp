// Streamed replies: the header with a chunked body, then one chunk per
// write, handed to the connection at once.

#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "core/async.h"
#include "server/connection_stream.h"

namespace quillon::server::detail {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

class ChunkedWriter final : public StreamWriter {
 public:
  explicit ChunkedWriter(beast::tcp_stream& stream) : stream_(stream) {}

  asio::awaitable<bool> write_chunk(std::string_view bytes) override {
    if (failed_ || finished_) co_return false;
    // An empty chunk would end the body: nothing to send.
    if (bytes.empty()) co_return true;
    auto [ec, n] = co_await asio::async_write(
        stream_, http::make_chunk(asio::const_buffer(bytes.data(), bytes.size())), nothrow);
    (void)n;
    if (ec) failed_ = true;
    co_return !failed_;
  }

  asio::awaitable<bool> finish() override {
    if (failed_) co_return false;
    if (finished_) co_return true;
    finished_ = true;
    auto [ec, n] = co_await asio::async_write(stream_, http::make_chunk_last(), nothrow);
    (void)n;
    if (ec) failed_ = true;
    co_return !failed_;
  }

  bool finished() const { return finished_; }
  bool failed() const { return failed_; }

 private:
  beast::tcp_stream& stream_;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace

asio::awaitable<bool> write_streamed_reply(beast::tcp_stream& stream, Response& response,
                                           bool keep_alive) {
  http::response<http::empty_body> header;
  header.version(11);
  header.result(response.status);
  if (!response.content_type.empty()) header.set(http::field::content_type, response.content_type);
  for (const auto& h : response.headers) header.insert(h.name, h.value);
  header.chunked(true);
  header.keep_alive(keep_alive);

  http::response_serializer<http::empty_body> serializer(header);
  auto [ec, n] = co_await http::async_write_header(stream, serializer, nothrow);
  (void)n;
  if (ec) co_return false;

  ChunkedWriter writer(stream);
  try {
    co_await response.stream(writer);
  } catch (...) {
    // The body cannot be completed: the connection is closed without the
    // last chunk, so the client sees a cut reply rather than a short one.
    co_return false;
  }
  if (!writer.finished()) co_await writer.finish();
  co_return !writer.failed();
}

}  // namespace quillon::server::detail
