#pragma once
// Whether a TCP endpoint accepts connections: one connect attempt with a
// deadline, nothing sent.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quillon::workers {

// True when a TCP connection to host:port is made within `deadline` (the
// connection is closed at once). `host` is a host name, an IPv4 address or an
// IPv6 address with or without brackets. A refused or failed connection, a
// failed name lookup and the deadline all give false. The deadline ends the
// connect; a name lookup that the system keeps waiting on delays the answer
// until the lookup returns.
boost::asio::awaitable<bool> tcp_reachable(std::string host, std::uint16_t port,
                                           std::chrono::milliseconds deadline);

}  // namespace quillon::workers
