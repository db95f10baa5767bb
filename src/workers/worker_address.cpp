/*
 * Judges worker and host text by its form alone, without any name lookup. split_worker cuts an
 * entry into host and port, passes the host to check_host and parses the port; check_worker keeps
 * only its verdict, and check_workers adds the test for duplicates. IPv6 hosts keep their brackets
 * all the way through, so join_endpoint can append the port directly, and bind_host_argument is
 * the step that takes them off for resolvers and command lines.
 */
#include "workers/worker_address.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <boost/asio/ip/address_v6.hpp>

#include "core/text.h"

namespace quillon::workers {

namespace {

constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Splits at '.', keeping empty parts.
std::vector<std::string_view> dot_parts(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    // With no dot left, find gives npos and substr takes the whole remainder, so the last part is
    // pushed before the return. "a..b" gives "a", "" and "b", and empty text gives one empty part;
    // callers rely on seeing those empty parts to refuse them.
    const auto dot = text.find('.');
    out.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// Four decimal numbers 0..255 without leading zeros, joined by '.'.
bool is_ipv4(std::string_view host) {
  const auto parts = dot_parts(host);
  if (parts.size() != 4) return false;
  for (std::string_view part : parts) {
    // At most three digits means a value of at most 999, so from_chars below cannot fail or
    // overflow and its result needs no check.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
  }
  return true;
}

bool is_ipv6_text(std::string_view text) {
  // The character test comes first because the address parser also takes a scope suffix, as in
  // fe80::1%eth0; '%' is refused here before it gets that far.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return is_hex(c) || c == ':' || c == '.'; })) {
    return false;
  }
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

// A port of 1 to 5 digits from 1 to 65535.
bool parse_port(std::string_view text, std::uint16_t& port) {
  // Five digits reach 99999 at most, which fits an unsigned, so only the range is left to test.
  // Leading zeros pass ("00080" is 80), and port stays untouched on failure.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_digit)) return false;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value < 1 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

Error invalid(std::string_view entry, std::string_view reason) {
  return fail("Invalid worker \"" + std::string(entry) + "\": " + std::string(reason));
}

}  // namespace

Status check_host(std::string_view host) {
  if (host.empty()) return fail("the host is empty");
  if (host.front() == '[') {
    // The size test runs first: it refuses "[" and "[]", and keeps size() - 2 from wrapping around
    // for a lone bracket.
    if (host.size() < 3 || host.back() != ']' || !is_ipv6_text(host.substr(1, host.size() - 2))) {
      return fail("the host is not a valid IPv6 address in brackets");
    }
    return ok();
  }
  if (!std::all_of(host.begin(), host.end(), [](char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '.'; })) {
    return fail(
        "the host may hold only letters, digits, '-' and '.' (or be an IPv4 address, or an IPv6 "
        "address in brackets)");
  }
  if (std::all_of(host.begin(), host.end(), [](char c) { return is_digit(c) || c == '.'; })) {
    if (!is_ipv4(host)) return fail("the host is not a valid IPv4 address");
    return ok();
  }
  if (host.size() > kMaxHostName) return fail("the host name is longer than 253 characters");
  for (std::string_view label : dot_parts(host)) {
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') {
      return fail(
          "each dot-separated part of the host name must be 1 to 63 characters long and must not "
          "begin or end with '-'");
    }
  }
  return ok();
}

Result<Endpoint> split_worker(std::string_view entry) {
  std::string_view host;
  std::string_view port_text;
  if (!entry.empty() && entry.front() == '[') {
    // For "[::1]:50052" the host becomes "[::1]", rest is ":50052" and the port text "50052". The
    // colons inside the brackets are never taken for the port separator.
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return invalid(entry, "the IPv6 address has no closing ']'");
    host = entry.substr(0, close + 1);
    std::string_view rest = entry.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return invalid(entry, "missing port (expected host:port)");
    port_text = rest.substr(1);
  } else {
    // Splitting at the last colon leaves any earlier one in the host. "fe80::1:50052" gives the
    // host "fe80::1", whose colons show an unbracketed IPv6 address and lead to the more helpful
    // message below.
    const auto colon = entry.rfind(':');
    if (colon == std::string_view::npos) return invalid(entry, "missing port (expected host:port)");
    host = entry.substr(0, colon);
    port_text = entry.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return invalid(entry, "an IPv6 address must be written in brackets, as in [::1]:50052");
    }
  }
  if (auto h = check_host(host); !h.has_value()) return invalid(entry, h.error().message);
  std::uint16_t port = 0;
  if (!parse_port(port_text, port)) return invalid(entry, "the port must be a number from 1 to 65535");
  return Endpoint{std::string(host), port};
}

Status check_worker(std::string_view entry) {
  auto split = split_worker(entry);
  if (!split.has_value()) return split.error();
  return ok();
}

Status check_workers(const std::vector<std::string>& entries) {
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    if (auto checked = check_worker(entry); !checked.has_value()) return checked;
    // Only the comparison key is lowered, so "GPU:50052" and "gpu:50052" clash while the entries
    // keep their spelling. Addresses are compared as text, not by what they resolve to.
    if (!seen.insert(core::ascii_lower(entry)).second) {
      return fail("Worker \"" + entry + "\" is listed twice");
    }
  }
  return ok();
}

bool is_loopback_host(std::string_view host) {
  if (core::ascii_iequals(host, "localhost")) return true;
  // The IPv4 test must come before the prefix test, since "127.example.com" is a valid host name
  // that may point anywhere.
  if (is_ipv4(host)) return core::starts_with(host, "127.");
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    boost::system::error_code ec;
    // The address is parsed rather than compared as text, so a longer spelling such as
    // "[0:0:0:0:0:0:0:1]" counts as loopback too.
    auto address = boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    return !ec && address.is_loopback();
  }
  return false;
}

std::string bind_host_argument(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

std::string join_endpoint(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace quillon::workers
