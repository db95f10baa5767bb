#pragma once
// Internal to the server module (Beast inside): writing a streamed reply on
// a connection. Included only by http_server.cpp and stream_writer.cpp.

#include <boost/beast/core/tcp_stream.hpp>

#include "server/http_types.h"

namespace quillon::server::detail {

// Writes the status line and headers of `response` with a chunked body, runs
// its producer with a writer over `stream`, and ends the body when the
// producer returns. True when the whole reply went out and the connection
// can carry another request.
asio::awaitable<bool> write_streamed_reply(boost::beast::tcp_stream& stream, Response& response,
                                           bool keep_alive);

}  // namespace quillon::server::detail
