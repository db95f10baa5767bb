#include "server/assets.h"

#include <cstddef>

#include "core/json_writer.h"
#include "core/text.h"
#include "platform/platform_texts.h"

// Written by the build from web/ (cmake/embed.cmake); each array carries one
// extra 0 byte after its `_size` bytes.
extern const unsigned char quillon_web_index_html[];
extern const std::size_t quillon_web_index_html_size;
extern const unsigned char quillon_web_app_css[];
extern const std::size_t quillon_web_app_css_size;
extern const unsigned char quillon_web_app_js[];
extern const std::size_t quillon_web_app_js_size;
extern const unsigned char quillon_web_libs_js[];
extern const std::size_t quillon_web_libs_js_size;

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

// Text for markup: the characters that could open a tag or an entity, or end
// an attribute, are written as references.
std::string html_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page script's texts as a JSON object that is safe inside a script
// element ("<" never appears raw, so no "</script>" can end it).
std::string page_texts_json() {
  const platform::PlatformTexts& t = platform::platform_texts();
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.member("starting_server", t.starting_server);
  w.member("starting_server_cold", t.starting_server_cold);
  w.member("settings_saved", t.settings_saved);
  w.end_object();
  return core::replace_all(out, "<", "\\u003c");
}

}  // namespace

std::optional<Asset> find_asset(std::string_view url_path) {
  if (url_path == "/") return Asset{bytes_of(quillon_web_index_html, quillon_web_index_html_size), kHtml};
  if (url_path == "/app.css") return Asset{bytes_of(quillon_web_app_css, quillon_web_app_css_size), kCss};
  if (url_path == "/app.js") return Asset{bytes_of(quillon_web_app_js, quillon_web_app_js_size), kJs};
  if (url_path == "/libs.js") return Asset{bytes_of(quillon_web_libs_js, quillon_web_libs_js_size), kJs};
  return std::nullopt;
}

std::string render_index_page(std::string_view token) {
  const platform::PlatformTexts& t = platform::platform_texts();
  // The token is letters and digits only, so it cannot form another placeholder.
  std::string page = core::replace_all(find_asset("/")->bytes, kTokenPlaceholder, token);
  page = core::replace_all(page, kEditionPlaceholder, html_text(t.edition_line));
  page = core::replace_all(page, kEngineLabelPlaceholder, html_text(t.engine_label));
  return core::replace_all(page, kPageTextsPlaceholder, page_texts_json());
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

Response libs_js() {
  auto asset = *find_asset("/libs.js");
  return asset_response(asset, std::string(asset.bytes));
}

}  // namespace quillon::server
