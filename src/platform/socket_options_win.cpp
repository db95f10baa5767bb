/*
 * Claims a listening socket's port for exclusive use and recognises the codes of a taken port.
 */
#include "platform/socket_options.h"

#include <winsock2.h>

namespace quillon::platform {

std::error_code prepare_listening_socket(std::uintptr_t native_socket) {
  const BOOL on = TRUE;
  // Winsock takes the option value as a char pointer and reports failure through WSAGetLastError,
  // not errno.
  if (::setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return std::error_code(::WSAGetLastError(), std::system_category());
  return {};
}

bool is_port_in_use(const std::error_code& error) {
  return error.value() == WSAEADDRINUSE || error.value() == WSAEACCES;
}

}  // namespace quillon::platform
