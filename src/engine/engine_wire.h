#pragma once
// What the engine says to and reads from the inference server, as pure
// functions: the command line, the health readiness rule, the completion
// request body and the streamed event lines. Kept apart so that the JSON
// library stays in one translation unit and the rules can be tested alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace quillon::engine {

// The server's arguments (without the program), in their fixed order:
// --model, [--ple <aux> --lazy-mode on], --host 127.0.0.1, --port, -c, -t,
// -ngl, -fa on, --cache-type-k q8_0, --cache-type-v q8_0, then, only with
// RPC workers, --rpc and the workers joined by ",". Paths are made
// absolute against the current folder (the server runs in another one) and
// become text with invalid parts replaced by U+FFFD; settings pass unclamped.
std::vector<std::string> server_arguments(const std::filesystem::path& model_path,
                                          const std::optional<std::filesystem::path>& auxiliary_path,
                                          std::uint16_t port, const config::InferenceConfig& settings,
                                          const std::vector<std::string>& rpc_workers = {});

// Whether a /health reply means ready: a status in 200..299 whose body does
// not contradict it (a JSON "status" member that is a text must be "ok";
// an unreadable or non-JSON body, or no text "status", counts as ready).
bool health_reply_ready(unsigned status, std::string_view body);

// The compact /completion body with its keys in alphabetical order:
// cache_prompt, n_predict, prompt, stop, stream, temperature, top_p. The
// floats are widened to 64 bits (0.6f -> 0.6000000238418579); non-finite
// values become null.
std::string completion_request_body(std::string_view prompt, const config::InferenceConfig& settings,
                                    const std::vector<std::string>& stop);

// What one complete line of the streamed body carries.
struct EventLine {
  std::optional<std::string> content;  // a non-empty "content" text
  bool stop = false;                   // "stop" is the boolean true
  std::optional<double> speed;         // "/timings/predicted_per_second" when a number
  // The server failed mid-stream: "llama-server error: " + the "error"
  // member's "message" text, or its whole JSON text when it has none. Set
  // only for an "error" member without a usable "content" or "stop".
  std::optional<std::string> error;
};

// Reads one line (its bytes, line feed included or not). nullopt for every
// line that is skipped: not "data:", empty or "[DONE]" after it, not JSON,
// or JSON with neither a usable "content" nor "stop" true nor "error".
std::optional<EventLine> parse_event_line(std::string_view line_bytes);

}  // namespace quillon::engine
