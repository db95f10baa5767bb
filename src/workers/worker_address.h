#pragma once
// The addresses of llama.cpp RPC workers ("host:port") and of this machine's
// own rpc-server. They end up on a command line, so only these forms pass:
// a host name (letters, digits, '-' and '.'), an IPv4 address or an IPv6
// address in brackets, then ':' and a port from 1 to 65535. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quillon::workers {

// Checks a host as it stands (no blanks trimmed): a host name of labels of
// 1 to 63 letters, digits and '-' (not first or last), joined by '.', 253
// characters at the most, not all digits and dots; or a dotted IPv4 address
// (four numbers 0..255, no leading zeros); or "[" IPv6 address "]". The error
// says what is wrong, without naming the host.
Status check_host(std::string_view host);

// Checks one "host:port" entry. The error names the entry and says what is
// wrong with it ("Invalid worker \"a b:1\": ...").
Status check_worker(std::string_view entry);

// Checks every entry in order; the error is the first bad entry's, or names
// an entry listed twice (letter case ignored).
Status check_workers(const std::vector<std::string>& entries);

// True for the loopback hosts: "localhost" (any letter case), IPv4 addresses
// in 127.0.0.0/8 and "[::1]". The host is taken as check_host accepts it.
bool is_loopback_host(std::string_view host);

// The host as rpc-server's -H option takes it: an IPv6 address without its
// brackets, every other host unchanged.
std::string bind_host_argument(std::string_view host);

// "host:port", the port in decimal.
std::string join_endpoint(std::string_view host, std::uint16_t port);

}  // namespace quillon::workers

namespace quillon::workers {

struct Endpoint {
  std::string host;  // as written (an IPv6 address keeps its brackets)
  std::uint16_t port = 0;
};

// The host and port of an entry that check_worker accepts; an error for one
// it refuses.
Result<Endpoint> split_worker(std::string_view entry);

}  // namespace quillon::workers
