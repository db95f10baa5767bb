// The chat handlers: the event stream and the stop.

#include "server/handlers_chat.h"

#include <exception>
#include <iostream>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/envelope.h"
#include "server/handlers.h"

namespace quillon::server {

namespace {

using Clock = std::chrono::steady_clock;

// The reply's hold on the channel: when the last copy of the reply goes
// (written to its end, cut, or never written at all) the receiving end is
// closed and whatever the task still sends is dropped at once.
struct ReceiverEnd {
  explicit ReceiverEnd(std::shared_ptr<ChatChannel> c) : channel(std::move(c)) {}
  ReceiverEnd(const ReceiverEnd&) = delete;
  ReceiverEnd& operator=(const ReceiverEnd&) = delete;
  ~ReceiverEnd() { channel->close_receiver(); }
  std::shared_ptr<ChatChannel> channel;
};

asio::awaitable<void> pump_events(std::shared_ptr<ReceiverEnd> receiver, StreamWriter& writer,
                                  std::chrono::milliseconds keep_alive, Clock::time_point built) {
  ChatChannel& channel = *receiver->channel;
  Clock::time_point deadline = built + keep_alive;
  for (;;) {
    const auto now = Clock::now();
    const auto wait = deadline > now ? deadline - now : Clock::duration::zero();
    auto next = co_await channel.receive_for(wait);
    if (std::holds_alternative<ChatChannel::Closed>(next)) co_return;
    const bool written = std::holds_alternative<std::string>(next)
                             ? co_await writer.write_chunk(sse_frame(std::get<std::string>(next)))
                             : co_await writer.write_chunk(kKeepAliveComment);
    if (!written) {
      // The page went away: nothing more is kept for it.
      channel.close_receiver();
      co_return;
    }
    deadline = Clock::now() + keep_alive;
  }
}

void log_generation_failure(std::exception_ptr failure) {
  if (failure) std::cerr << "Chat generation task failed: " << exception_text(failure) << "\n";
}

}  // namespace

std::string sse_frame(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 8);
  for (;;) {
    const auto nl = data.find('\n');
    out.append("data: ").append(data.substr(0, nl)).push_back('\n');
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out.push_back('\n');
  return out;
}

Response event_stream_reply(std::shared_ptr<ChatChannel> channel,
                            std::chrono::milliseconds keep_alive) {
  Response r;
  r.status = 200;
  r.content_type = "text/event-stream";
  r.headers.push_back({"cache-control", "no-cache"});
  auto receiver = std::make_shared<ReceiverEnd>(std::move(channel));
  const auto built = Clock::now();
  // Not a coroutine itself: the values are copied into pump_events' frame.
  r.stream = [receiver, keep_alive, built](StreamWriter& writer) {
    return pump_events(receiver, writer, keep_alive, built);
  };
  return r;
}

asio::awaitable<Response> chat_stream(StatePtr state, ChatStreamReq request) {
  // The generation runs on this handler's own executor (the connection's),
  // beside the reply's writer, which only waits on the channel; the body
  // read inside it runs on a strand of its own (stream_completion).
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ChatChannel>(executor);
  const std::chrono::milliseconds keep_alive = state->chat_keep_alive;
  // Detached: the handler keeps neither the task nor a sending end, and the
  // task runs to its own end whatever happens to the reply.
  asio::co_spawn(executor, run_chat_generation(std::move(state), std::move(request.history), channel),
                 log_generation_failure);
  co_return event_stream_reply(std::move(channel), keep_alive);
}

asio::awaitable<Response> chat_stop(StatePtr state) {
  // Only the generations waiting at this moment are woken; nothing is kept
  // for a later one.
  state->engine->generation_stop->notify_all();
  co_return ok_reply();
}

}  // namespace quillon::server
