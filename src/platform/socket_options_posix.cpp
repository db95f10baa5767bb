/*
 * Sets address reuse on a listening socket and recognises the bind error of a taken port.
 */
#include "platform/socket_options.h"

#include <sys/socket.h>

#include <cerrno>

namespace quillon::platform {

std::error_code prepare_listening_socket(std::uintptr_t native_socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return std::error_code(errno, std::system_category());
  return {};
}

bool is_port_in_use(const std::error_code& error) {
  // An error number has meaning only within its category, so the same value from another one is
  // not accepted.
  return error.value() == EADDRINUSE &&
         (error.category() == std::system_category() || error.category() == std::generic_category());
}

}  // namespace quillon::platform
