#include "server/chat_generation.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include "core/json_writer.h"
#include "engine/engine.h"

namespace quillon::server {

namespace {

// Ends the channel on every way out of the task, an escaping exception
// included, so that the reply's body is never left open.
class FinishOnExit {
 public:
  explicit FinishOnExit(std::shared_ptr<ChatChannel> channel) : channel_(std::move(channel)) {}
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;
  ~FinishOnExit() { channel_->finish(); }

 private:
  std::shared_ptr<ChatChannel> channel_;
};

}  // namespace

const std::vector<std::string>& chat_stop_list() {
  static const std::vector<std::string> kStops = {"<|im_end|>", "<|endoftext|>"};
  return kStops;
}

std::optional<double> round_tok_s(double speed) {
  // std::round rounds halves away from zero.
  const double rounded = std::round(speed * 10.0) / 10.0;
  if (!std::isfinite(rounded)) return std::nullopt;
  return rounded;
}


std::string chat_progress_event(std::string_view content, bool done, std::string_view thought,
                                std::optional<double> tok_s) {
  // Keys in alphabetical order.
  std::string event;
  event.reserve(content.size() + thought.size() + 64);
  core::JsonWriter w(event);
  w.begin_object();
  w.key("content");
  w.string(content);
  w.member("done", done);
  w.key("thought");
  w.string(thought);
  w.key("tok_s");
  w.optional_f64(tok_s);
  w.end_object();
  return event;
}

std::string chat_error_event(std::string_view message) {
  std::string event;
  core::JsonWriter w(event);
  w.begin_object();
  w.member("done", true);
  w.key("error");
  w.string(message);
  w.end_object();
  return event;
}

void ChatEventSink::operator()(std::string_view piece, bool done, double speed) {
  reply_.append(piece);
  // The whole reply is split again at every piece: a think block's closing
  // tag may arrive in any later piece and move text from thought to answer.
  const catalog::ReplyParts parts = catalog::split_reply(reply_, enable_thinking_);
  const std::optional<double> tok_s = done ? round_tok_s(speed) : std::nullopt;
  (void)channel_->send(chat_progress_event(parts.answer, done, parts.thought, tok_s));
}

boost::asio::awaitable<void> run_chat_generation(std::shared_ptr<state::AppState> state,
                                                 std::vector<catalog::ChatTurn> history,
                                                 std::shared_ptr<ChatChannel> channel) {
  FinishOnExit finish(channel);
  std::optional<std::string> failure;
  try {
    const config::InferenceConfig settings = co_await state->config.get();
    std::string prompt =
        catalog::build_chat_prompt(settings.system_prompt, history, settings.enable_thinking);
    auto sink = std::make_shared<ChatEventSink>(settings.enable_thinking, channel);
    // A named local: g++ 12 destroys the captures of a lambda temporary
    // inside a co_await expression twice.
    engine::PieceCallback on_piece = [sink](std::string_view piece, bool done, double speed) {
      (*sink)(piece, done, speed);
    };
    Status outcome = co_await engine::stream_completion(*state->engine, std::move(prompt), settings,
                                                        chat_stop_list(), std::move(on_piece));
    if (!outcome.has_value()) failure = std::move(outcome).error().message;
  } catch (const std::exception& error) {
    failure = std::string("Chat generation failed: ") + error.what();
  }
  if (failure.has_value()) (void)channel->send(chat_error_event(*failure));
}

}  // namespace quillon::server
