#pragma once
// The chat's generation task and its page events.
//
// A chat event is one compact JSON object with its keys in alphabetical
// order, in one of two forms:
//  - progress: {"content":answer,"done":bool,"thought":thinking,"tok_s":x}
//    with the whole texts so far and "tok_s" null except on the last event;
//  - error:    {"done":true,"error":text}.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "catalog/prompt.h"
#include "core/async.h"
#include "state/app_state.h"

namespace quillon::server {

// One request's events, from the generation task (the only sender) to the
// event-stream reply (the only receiver).
using ChatChannel = core::EventChannel<std::string>;

// "<|im_end|>", "<|endoftext|>", in this order.
const std::vector<std::string>& chat_stop_list();

// The speed as the last event shows it: speed x 10 rounded to a whole number
// (halves away from zero), divided by 10; nullopt when that is not finite.
std::optional<double> round_tok_s(double speed);

// The two event forms as compact JSON text. A `tok_s` without a value, or one
// that is not finite, is written null.
std::string chat_progress_event(std::string_view content, bool done, std::string_view thought,
                                std::optional<double> tok_s);
std::string chat_error_event(std::string_view message);

// The chat's piece callback: accumulates the reply, splits the whole of it
// into thought and answer at every call and sends one progress event per
// call on the channel. A send that fails (the page went away) is ignored.
// Not thread-safe: one generation calls it from one coroutine.
class ChatEventSink {
 public:
  ChatEventSink(bool enable_thinking, std::shared_ptr<ChatChannel> channel)
      : enable_thinking_(enable_thinking), channel_(std::move(channel)) {}

  void operator()(std::string_view piece, bool done, double speed);

  const std::string& reply() const { return reply_; }

 private:
  bool enable_thinking_;
  std::shared_ptr<ChatChannel> channel_;
  std::string reply_;
};

// The chat's task: copies the settings, builds the prompt from `history`,
// streams the completion through the engine with a ChatEventSink, sends one
// error event when the generation fails, and always ends the channel with
// finish() as its last act, so the reply's body ends after the last event.
// It never watches the page: a receiver that went away leaves it running to
// its end. Any executor of the runtime will do: the completion's body read
// runs on a strand of its own.
boost::asio::awaitable<void> run_chat_generation(std::shared_ptr<state::AppState> state,
                                                 std::vector<catalog::ChatTurn> history,
                                                 std::shared_ptr<ChatChannel> channel);

}  // namespace quillon::server
