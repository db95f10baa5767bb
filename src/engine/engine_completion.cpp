// One streamed /completion from the running inference server.

#include "engine/engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include "engine/engine_wire.h"

namespace quillon::engine {

namespace {

using Clock = std::chrono::steady_clock;

// No event line of the server comes near this; a longer one is not buffered on.
constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// Pieces per second since `start`, the elapsed time counting as at least 1 ms.
double fallback_speed(std::uint64_t pieces, Clock::time_point start) {
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(pieces) / std::max(elapsed, 0.001);
}

// Everything after the generation flag was taken; the caller clears it.
asio::awaitable<Status> stream_body(EngineManager& engine, std::uint16_t port,
                                    const std::string& prompt,
                                    const config::InferenceConfig& settings,
                                    const std::vector<std::string>& stop,
                                    const PieceCallback& on_piece) {
  using namespace asio::experimental::awaitable_operators;

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/completion";
  auto reply = co_await engine.local_client->post_stream(
      url, completion_request_body(prompt, settings, stop), "application/json");
  if (!reply.has_value()) co_return fail("Completion request failed: " + reply.error().message);
  std::unique_ptr<net::BodyStream> stream = std::move(reply).value();
  const unsigned status = stream->status();
  if (status < 200 || status > 299) {
    const std::string reason = stream->reason();
    co_return fail("llama-server returned " + std::to_string(status) +
                   (reason.empty() ? "" : " " + reason));
  }

  const auto start = Clock::now();
  std::uint64_t pieces = 0;
  std::string buffer;    // what has not yet formed a complete line
  std::size_t scanned = 0;  // bytes of `buffer` known to hold no line feed
  for (;;) {
    // A stop wake only counts while this read is pending: the notification
    // is not remembered between passes.
    auto next = co_await (stream->read_some() || engine.generation_stop->wait());
    if (next.index() == 1) {
      on_piece("", true, fallback_speed(pieces, start));
      co_return ok();
    }
    auto& chunk = std::get<0>(next);
    if (!chunk.has_value()) co_return fail("Stream read error: " + chunk.error().message);
    if (!chunk->has_value()) {
      // The body ended; an unterminated last line is not looked at.
      on_piece("", true, fallback_speed(pieces, start));
      co_return ok();
    }
    buffer += **chunk;

    std::size_t line_start = 0;
    for (auto nl = buffer.find('\n', scanned); nl != std::string::npos;
         nl = buffer.find('\n', line_start)) {
      const std::string_view line(buffer.data() + line_start, nl + 1 - line_start);
      line_start = nl + 1;
      auto event = parse_event_line(line);
      if (!event.has_value()) continue;
      if (event->error.has_value()) co_return fail(std::move(*event->error));
      if (event->content.has_value()) {
        ++pieces;
        on_piece(*event->content, false, 0.0);
      }
      if (event->stop) {
        on_piece("", true, event->speed.has_value() ? *event->speed : fallback_speed(pieces, start));
        co_return ok();
      }
    }
    buffer.erase(0, line_start);
    scanned = buffer.size();
    if (buffer.size() > kMaxLineBytes) co_return fail("Stream read error: line too long");
  }
}

// stream_body as a value co_spawn can carry (Status has no default value).
asio::awaitable<std::optional<Status>> stream_body_on_strand(EngineManager& engine,
                                                            std::uint16_t port,
                                                            const std::string& prompt,
                                                            const config::InferenceConfig& settings,
                                                            const std::vector<std::string>& stop,
                                                            const PieceCallback& on_piece) {
  co_return co_await stream_body(engine, port, prompt, settings, stop, on_piece);
}

}  // namespace

asio::awaitable<Status> stream_completion(EngineManager& engine, std::string prompt,
                                          config::InferenceConfig settings,
                                          std::vector<std::string> stop, PieceCallback on_piece) {
  std::uint16_t port = 0;
  {
    auto server = co_await engine.server.lock();
    if (!server->has_value()) co_return fail("No model loaded");
    port = (*server)->port;
  }
  {
    auto generating = co_await engine.generating.lock();
    if (*generating) co_return fail("Generation already running");
    *generating = true;
  }

  // The flag is cleared on every way out, a throwing callback included.
  std::optional<Status> outcome;
  try {
    // The body read races the stop wake, and Asio's cancellation signals are
    // not thread-safe: on a pool of several threads the race must run on a
    // strand. It gets one of its own here, so no caller has to provide it.
    auto executor = co_await asio::this_coro::executor;
    outcome = co_await asio::co_spawn(
        asio::make_strand(executor),
        stream_body_on_strand(engine, port, prompt, settings, stop, on_piece), asio::use_awaitable);
  } catch (const std::exception& e) {
    outcome = fail(std::string("Completion failed: ") + e.what());
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await engine.generating.set(false);
  co_return std::move(*outcome);
}

}  // namespace quillon::engine
