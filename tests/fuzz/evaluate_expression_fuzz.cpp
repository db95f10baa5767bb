// Fuzz target: the agent's arithmetic evaluator on any bytes. It must answer
// a value or an error text, never crash or recurse without bound.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/evaluator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = quillon::agent::evaluate_expression(text);
  if (value.has_value() && !std::isfinite(value.value())) std::abort();
  if (!value.has_value() && value.error().message.empty()) std::abort();
  return 0;
}
