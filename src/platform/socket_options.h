#pragma once
// Socket facts that differ between systems, for the loopback listener.

#include <cstdint>
#include <system_error>

namespace quillon::platform {

// Sets the options a listening socket needs before bind: on Linux address
// reuse (a restarted program takes its port back from connections in
// TIME_WAIT; two listeners still cannot share a port); on Windows exclusive
// use (there address reuse would let another program share the port). The
// socket is Asio's native handle.
std::error_code prepare_listening_socket(std::uintptr_t native_socket);

// True when a failed bind means that the port is taken by another socket
// (Windows reports an exclusively used port as "access denied").
bool is_port_in_use(const std::error_code& error);

// The error of a bind to a port that another socket holds, on every system
// (Windows reports such a port as in use or as access denied, in texts of
// its own or none under Wine).
inline constexpr const char* kPortInUseText = "Address already in use";

}  // namespace quillon::platform
