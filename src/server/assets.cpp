#include "server/assets.h"

#include <cstddef>

#include "core/text.h"

// Written by the build from web/ (cmake/embed.cmake); each array carries one
// extra 0 byte after its `_size` bytes.
extern const unsigned char quillon_web_index_html[];
extern const std::size_t quillon_web_index_html_size;
extern const unsigned char quillon_web_app_css[];
extern const std::size_t quillon_web_app_css_size;
extern const unsigned char quillon_web_app_js[];
extern const std::size_t quillon_web_app_js_size;

namespace quillon::server {

namespace {

std::string_view bytes_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kJs = "application/javascript; charset=utf-8";

Response asset_response(const Asset& asset, std::string body) {
  Response r;
  r.status = 200;
  r.content_type = std::string(asset.content_type);
  r.body = std::move(body);
  return r;
}

}  // namespace

std::optional<Asset> find_asset(std::string_view url_path) {
  if (url_path == "/") return Asset{bytes_of(quillon_web_index_html, quillon_web_index_html_size), kHtml};
  if (url_path == "/app.css") return Asset{bytes_of(quillon_web_app_css, quillon_web_app_css_size), kCss};
  if (url_path == "/app.js") return Asset{bytes_of(quillon_web_app_js, quillon_web_app_js_size), kJs};
  return std::nullopt;
}

std::string render_index_page(std::string_view token) {
  return core::replace_all(find_asset("/")->bytes, kTokenPlaceholder, token);
}

Response index_page(std::string_view token) {
  return asset_response(*find_asset("/"), render_index_page(token));
}

Response app_css() {
  auto asset = *find_asset("/app.css");
  return asset_response(asset, std::string(asset.bytes));
}

Response app_js() {
  auto asset = *find_asset("/app.js");
  return asset_response(asset, std::string(asset.bytes));
}

}  // namespace quillon::server
