// The parts of child processes that are the same on every system.

#include "platform/child_process.h"

namespace quillon::platform {

std::string ExitStatus::text() const {
  return (signaled ? "signal: " : "exit code: ") + std::to_string(code);
}

}  // namespace quillon::platform
