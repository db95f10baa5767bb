// The settings handler.

#include <cmath>
#include <string>
#include <utility>

#include "core/async.h"
#include "server/envelope.h"
#include "server/handlers.h"

namespace quillon::server {

namespace {

// Serializes the writes of config.json. Held while the file is written; the
// settings lock is taken inside it (never the other way round).
core::AsyncMutex& settings_file_mutex() {
  static core::AsyncMutex mutex;
  return mutex;
}

}  // namespace

asio::awaitable<Response> save_settings(StatePtr state, config::InferenceConfig request) {
  // A float beyond the 32-bit range reads as infinite and would be written
  // null, which no later start could load: refused like a value of the wrong kind.
  if (!config::has_finite_floats(request)) {
    const char* field = std::isfinite(request.temperature) ? "top_p" : "temperature";
    co_return text_response(422, std::string(kDataFailurePrefix) + field +
                                     ": invalid value: a number beyond the 32-bit float range, expected f32");
  }
  co_await state->config.set(std::move(request));

  // Each writer writes the settings as they stand when its turn comes, so the
  // file ends with the record of the last save whatever order the writes take.
  auto file_guard = co_await settings_file_mutex().lock();
  const config::InferenceConfig current = co_await state->config.get();
  (void)config::save_inference_config(state->data_dir, current);  // failures are ignored
  co_return ok_reply();
}

}  // namespace quillon::server
