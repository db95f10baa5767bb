#pragma once
// The page, the stylesheet, the page script and the page's libraries, built
// into the program from web/ and served on "/", "/app.css", "/app.js" and
// "/libs.js" without a token.

#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.h"

namespace quillon::server {

// Stands once in the page as the value of the page global __QUILLON_TOKEN__.
inline constexpr std::string_view kTokenPlaceholder = "__HJGHEZC_IHYZ_ZKBAA_WFBLKQVKNWY__";

// Stand in the page for the texts that name the operating system
// (platform::platform_texts): the rail's edition line and the engine label as
// markup, and the page script's texts as the page global __QUILLON_TEXTS__.
inline constexpr std::string_view kEditionPlaceholder = "__QUILLON_EDITION_LINE__";
inline constexpr std::string_view kEngineLabelPlaceholder = "__QUILLON_ENGINE_LABEL__";
inline constexpr std::string_view kPageTextsPlaceholder = "__QUILLON_PAGE_TEXTS__";

struct Asset {
  std::string_view bytes;         // lives as long as the program
  std::string_view content_type;  // with "; charset=utf-8"
};

// The asset served at `url_path` ("/", "/app.css", "/app.js", "/libs.js"); nullopt for
// any other path. "/" gives the page as carried, placeholder included.
std::optional<Asset> find_asset(std::string_view url_path);

// The page with every non-overlapping occurrence of the token placeholder,
// left to right, replaced by `token`, and the platform's texts in place of
// theirs.
std::string render_index_page(std::string_view token);

// The asset replies: 200 with their content type. They cannot fail.
Response index_page(std::string_view token);
Response app_css();
Response app_js();
Response libs_js();

}  // namespace quillon::server
