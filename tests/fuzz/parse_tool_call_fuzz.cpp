// Fuzz target: taking a tool call out of a model reply, then writing its
// arguments the way the run's log preview does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/tool_call.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Replies reach the run as text: the stream decodes them lossily.
  const std::string reply = quillon::core::utf8_lossy(bytes);
  auto call = quillon::agent::parse_tool_call(reply);
  if (call.has_value()) {
    if (!quillon::core::is_valid_utf8(call->name)) std::abort();
    const std::string args = quillon::core::dump_compact(call->arguments);
    const std::string preview = quillon::agent::preview_text(args, 140);
    if (!quillon::core::is_valid_utf8(preview)) std::abort();
  }
  const std::string preview = quillon::agent::preview_text(reply, 220);
  if (!quillon::core::is_valid_utf8(preview)) std::abort();
  return 0;
}
