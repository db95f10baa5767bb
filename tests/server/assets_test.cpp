// The embedded page, stylesheet and script, and the token written into the page.

#include "server/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_texts.h"

namespace quillon::server {
namespace {

// Compares the embedded page, stylesheet and script with their source files under QUILLON_WEB_DIR,
// then checks what is filled into the page. The tests first make sure that a placeholder occurs
// once in the embedded page, then render the page and look for the text that replaces it. The
// words expected in the rendered page depend on the system name that the platform layer reports at
// run time.
std::string read_source(const char* name) {
  // Binary mode keeps line endings as they are. Text mode would turn CR LF into LF on Windows and
  // spoil the comparison byte for byte.
  std::ifstream in(std::string(QUILLON_WEB_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts without overlap, since the search resumes behind each match: "aa" occurs twice in "aaaa".
// The needle must not be empty, because the position would then never advance.
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

TEST(Assets, CarryTheFilesOfWebByteForByte) {
  struct Case {
    const char* path;
    const char* file;
    const char* type;
  };
  const Case cases[] = {{"/", "index.html", "text/html; charset=utf-8"},
                        {"/app.css", "app.css", "text/css; charset=utf-8"},
                        {"/app.js", "app.js", "application/javascript; charset=utf-8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto asset = find_asset(c.path);
    ASSERT_TRUE(asset.has_value());
    std::string source = read_source(c.file);
    // A file that cannot be opened reads as an empty string, so this stops the test before a wrong
    // path could be mistaken for an empty asset.
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(asset->bytes, source);
    EXPECT_EQ(asset->content_type, c.type);
  }
  EXPECT_EQ(app_css().body, read_source("app.css"));
  EXPECT_EQ(app_js().body, read_source("app.js"));
  // The lookup takes exact paths: the page's file name, a trailing slash, other letter case and
  // the empty path find nothing.
  for (const char* other : {"", "/index.html", "/app.css/", "/APP.JS", "/api"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(find_asset(other).has_value());
  }
}

TEST(Assets, ThePageSetsTheTokenGlobalFromThePlaceholderOnce) {
  ASSERT_EQ(kTokenPlaceholder.size(), 34u);
  std::string_view page = find_asset("/")->bytes;
  EXPECT_EQ(count(page, kTokenPlaceholder), 1u);
  // Includes the quotes and the semicolon, so the placeholder must stand as a complete JavaScript
  // string for the token to be put in.
  std::string assignment = "window.__QUILLON_TOKEN__ = \"" + std::string(kTokenPlaceholder) + "\";";
  auto at = page.find(assignment);
  ASSERT_NE(at, std::string_view::npos);
  // The assignment lies in the head, which the browser parses before the body.
  EXPECT_LT(at, page.find("</head>"));
}

TEST(Assets, IndexPageWritesTheTokenInPlaceOfThePlaceholder) {
  const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
  Response r = index_page(token);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(count(r.body, kTokenPlaceholder), 0u);
  // Searching with the quotes shows that the replacement left the string's delimiters in place.
  EXPECT_EQ(count(r.body, "\"" + token + "\""), 1u);
  EXPECT_EQ(render_index_page(token), r.body);
}

TEST(Assets, IndexPageWritesThisSystemsTexts) {
  std::string_view source = find_asset("/")->bytes;
  for (auto placeholder : {kEditionPlaceholder, kEngineLabelPlaceholder, kPageTextsPlaceholder}) {
    // Checked on the embedded source, since the rendered page below can no longer show whether a
    // placeholder was missing or doubled.
    EXPECT_EQ(count(source, placeholder), 1u) << placeholder;
  }
  const std::string page = render_index_page("AbCdEfGhIjKlMnOpQrStUvWxYz012345");
  // Each build's words, and the other build's that must not show.
  struct SystemPage {
    std::string_view system;
    std::vector<std::string> expected;
    std::vector<std::string> foreign;
  };
  // The bytes C2 B7 are the middle dot in UTF-8. The four backslashes in the Windows path are two
  // in the page, which the script reads as one.
  const SystemPage pages[] = {
      {"Linux",
       {"<div class=\"rail-edition\">DESKTOP \xC2\xB7 LINUX X64 \xC2\xB7 v3.0.1</div>",
        "<div class=\"field-lbl\">LLAMA.CPP ENGINE (b13171 \xC2\xB7 LINUX X64)</div>",
        "<script>window.__QUILLON_TEXTS__ = {\"starting_server\":\"Starting llama-server...\","
        "\"starting_server_cold\":\"Starting llama-server (may take up to 30s on cold load)...\","
        "\"settings_saved\":\"Configuration saved to {data_dir}/config.json\"};</script>"},
       {"WIN64", ".exe"}},
      {"Windows",
       {"<div class=\"rail-edition\">DESKTOP \xC2\xB7 WIN64 \xC2\xB7 v3.0.1</div>",
        "<div class=\"field-lbl\">LLAMA.CPP ENGINE (b13171 \xC2\xB7 WIN64)</div>",
        "<script>window.__QUILLON_TEXTS__ = {\"starting_server\":\"Starting llama-server.exe...\","
        "\"starting_server_cold\":\"Starting llama-server.exe (may take up to 30s on cold load)...\","
        "\"settings_saved\":\"Configuration saved to %LOCALAPPDATA%\\\\QuillonDesktop\\\\config.json\"};</script>"},
       {"LINUX", "{data_dir}"}},
  };
  const std::string_view system = platform::platform_texts().system_name;
  const auto* here = std::find_if(std::begin(pages), std::end(pages), [&](const SystemPage& p) { return p.system == system; });
  // Must come before here is dereferenced. On a system without an entry in the table it stops the
  // test and prints that system's name.
  ASSERT_NE(here, std::end(pages)) << system;
  for (const std::string& text : here->expected) {
    SCOPED_TRACE(text);
    EXPECT_EQ(count(page, text), 1u);
  }
  // The first name with this prefix must be the token global, so no placeholder with the prefix is
  // left ahead of it.
  EXPECT_EQ(page.find("__QUILLON_"), page.find("__QUILLON_TOKEN__"));
  // A placeholder with this prefix that was not replaced would raise the count above two.
  EXPECT_EQ(count(page, "__QUILLON_"), 2u);  // the two globals' names
  for (const std::string& word : here->foreign) {
    SCOPED_TRACE(word);
    EXPECT_EQ(page.find(word), std::string::npos);
  }
}

}  // namespace
}  // namespace quillon::server
