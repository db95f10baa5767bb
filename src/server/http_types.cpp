#include "server/http_types.h"

#include <utility>

namespace quillon::server {

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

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

std::string_view Request::path() const {
  std::string_view t = target;
  // Absolute form ("http://127.0.0.1:8080/x"): the path starts at the first
  // "/" after the authority; no "/" there means the root.
  if (!t.empty() && t.front() != '/') {
    if (auto scheme = t.find("://"); scheme != std::string_view::npos) {
      auto slash = t.find('/', scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  if (auto q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
  return t;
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
