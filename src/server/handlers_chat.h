#pragma once
// The event-stream reply of the chat and its framing, apart from the route
// handlers (server/handlers.h) so that tests can drive them without sockets.
//
// Framing: an event's data is split at line feeds and each piece is written
// as "data: <piece>\n"; one more "\n" closes the event. A compact JSON event
// is therefore exactly "data: <json>\n\n". The keep-alive is the comment
// ":\n\n", written whenever the interval (AppState::chat_keep_alive) passes
// without an event; the timer starts when the reply is built and starts again
// after every write.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "server/chat_generation.h"
#include "server/http_types.h"

namespace quillon::server {

inline constexpr std::string_view kKeepAliveComment = ":\n\n";

// One event as it goes on the wire.
std::string sse_frame(std::string_view data);

// Status 200, "text/event-stream", "cache-control: no-cache", and a body fed
// by `channel`: each event is written as soon as it is taken, the body ends
// once the sender has finished and every earlier event is written, and a
// connection found gone (a failed write) closes the receiving end, so that
// later sends are dropped while the sender runs on. Dropping the reply
// unwritten closes the receiving end too.
Response event_stream_reply(std::shared_ptr<ChatChannel> channel,
                            std::chrono::milliseconds keep_alive);

}  // namespace quillon::server
