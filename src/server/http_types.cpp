/*
 * Answers lookups on a received request and builds plain requests and replies, without touching a
 * socket. Target and headers stay stored as they came and are scanned anew at each call, so there
 * is no cached state to keep in step. Header, path and route parameter lookups return views that
 * may point into the Request and must not outlive it; query values are fresh strings because
 * decoding rewrites their bytes. Path and authority lookups share one helper that splits
 * absolute-form targets.
 */
#include "server/http_types.h"

#include <utility>

#include "core/text.h"

namespace quillon::server {

bool header_name_equals(std::string_view a, std::string_view b) { return core::ascii_iequals(a, b); }

// The limit is inclusive: 10 bytes pass a limit of 10, while 11 give kTooLarge and stay in place.
// Success moves the bytes out, so a second call would not find them again.
asio::awaitable<Result<std::string, BodyError>> StringBodySource::read_all(std::size_t limit) {
  if (bytes_.size() > limit) co_return BodyError{BodyError::Kind::kTooLarge, {}};
  co_return std::move(bytes_);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (header_name_equals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::size_t Request::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) {
    if (header_name_equals(h.name, name)) ++n;
  }
  return n;
}

namespace {

// The parts of an absolute-form target ("http://127.0.0.1:8080/x?y"): the
// authority ends at the first "/", "?" or "#" after "//", and the path runs
// from there.
struct AbsoluteTarget {
  std::string_view authority;
  std::string_view path;  // may be empty
};

std::optional<AbsoluteTarget> split_absolute(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(scheme + 3);
  const auto end = rest.find_first_of("/?#");
  AbsoluteTarget out;
  out.authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest[end] == '/') out.path = rest.substr(end);
  return out;
}

}  // namespace

std::optional<std::string_view> Request::target_authority() const {
  auto absolute = split_absolute(target);
  if (!absolute.has_value()) return std::nullopt;
  return absolute->authority;
}

std::string_view Request::path() const {
  std::string_view t = target;
  if (auto absolute = split_absolute(t)) {
    // No path after the authority ("http://host?q") means the root.
    if (absolute->path.empty()) return "/";
    t = absolute->path;
  }
  if (auto q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
  return t;
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XY" the byte XY; a "%" without two hex
// digits stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the byte of "/"; the loop then skips both digits.
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> Request::query(std::string_view name) const {
  std::string_view t = target;
  const auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  t = t.substr(q + 1);
  if (auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  // Pairs are cut at "&" before decoding, so an escaped "%26" stays inside its value. The text
  // advances before the name test, so `continue` moves on to the next pair.
  while (!t.empty()) {
    const auto amp = t.find('&');
    std::string_view pair = t.substr(0, amp);
    t = amp == std::string_view::npos ? std::string_view() : t.substr(amp + 1);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) != name) continue;
    // A name without "=" counts as present with an empty value; "?a=1&a=2" answers "1" for "a".
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

asio::awaitable<Result<std::string, BodyError>> Request::read_body(std::size_t limit) {
  if (!body) co_return std::string();
  co_return co_await body->read_all(limit);
}

Request make_request(std::string method, std::string target, std::vector<Header> headers,
                     std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::make_shared<StringBodySource>(std::move(body));
  return r;
}

Response empty_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response text_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

}  // namespace quillon::server
