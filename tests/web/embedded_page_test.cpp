// The compiled-in page table against the page build it was made from.
#include <gtest/gtest.h>

#include <embedded_page/embedded_page.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Directory of the page build, handed to the compiler as DROVANE_PAGE_DIST; the table is checked
// against the files found there.
const fs::path DIST{DROVANE_PAGE_DIST};

// Binary mode keeps the bytes unchanged for exact comparison. EXPECT is used because ASSERT cannot
// return from a function with a value, so a file that won't open gives an empty string plus a
// recorded failure.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns an empty string when the lookup fails, so the caller's searches fail instead of touching
// an absent value.
std::string html() {
  auto found = embedded_page::find("/index.html");
  EXPECT_TRUE(found.has_value());
  return found ? found->bytes : std::string{};
}

TEST(EmbeddedPage, TableHoldsExactlyTheBuiltFilesByteForByte) {
  std::set<std::string> built;
  // Each non-directory entry becomes a table-style path: "DIST/assets/app.js" turns into
  // "/assets/app.js", with generic '/' separators so the form matches on every platform.
  for (const auto& entry : fs::recursive_directory_iterator(DIST)) {
    if (!entry.is_directory()) built.insert("/" + entry.path().lexically_relative(DIST).generic_string());
  }
  std::set<std::string> embedded;
  for (const auto& asset : embedded_page::assets()) {
    embedded.emplace(asset.path);
    auto found = embedded_page::find(asset.path);
    ASSERT_TRUE(found.has_value()) << asset.path << ": " << found.error().message;
    // Identity, not equality: find must return a pointer into the table itself.
    EXPECT_EQ(found->asset, &asset);
    EXPECT_EQ(found->bytes.size(), asset.size);
    // A stored length below the inflated size shows the entry really was compressed.
    EXPECT_LT(asset.stored.size(), asset.size) << asset.path << " is stored uncompressed";
    // substr(1) drops the leading slash, because appending an absolute "/assets/app.js" to DIST
    // would replace DIST entirely.
    EXPECT_TRUE(found->bytes == read_file(DIST / asset.path.substr(1))) << asset.path << " differs from the build";
  }
  // Set equality catches both built files missing from the table and table entries with no built
  // file.
  EXPECT_EQ(embedded, built);
  EXPECT_EQ(embedded, (std::set<std::string>{"/index.html", "/assets/app.js", "/assets/app.css"}));
}

TEST(EmbeddedPage, ContentTypesCarryTheirCharset) {
  const std::map<std::string_view, std::string_view> expected{
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/app.js", "text/javascript; charset=utf-8"},
      {"/assets/app.css", "text/css; charset=utf-8"},
  };
  for (const auto& asset : embedded_page::assets()) EXPECT_EQ(asset.content_type, expected.at(asset.path));
  EXPECT_EQ(embedded_page::index_page().path, "/index.html");
}

TEST(EmbeddedPage, PathsNotInTheTableGetTheHtmlPage) {
  const std::string page = read_file(DIST / "index.html");
  // Near misses of real paths: trailing slash, case change, query string, doubled slash, dot
  // segment and unknown file. Matching is byte for byte, so each one falls back to the HTML page.
  for (std::string_view path : {"/", "", "index.html", "/index.html/", "/INDEX.HTML", "/assets/", "/assets/app.js/",
                                "/assets/app.js?v=1", "/assets//app.js", "/assets/app.map", "/../index.html",
                                "/favicon.ico", "//assets/app.css"}) {
    auto found = embedded_page::find(path);
    ASSERT_TRUE(found.has_value()) << path;
    EXPECT_EQ(found->asset->path, "/index.html") << path;
    EXPECT_EQ(found->asset->content_type, "text/html; charset=utf-8") << path;
    EXPECT_TRUE(found->bytes == page) << path;
  }
}

TEST(EmbeddedPage, HtmlLoadsOnlyTheEmbeddedScriptAndStylesheet) {
  const std::string page = html();
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Tollerwick Drovane</title>"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"app\"></div>"), std::string::npos);

  // [\s\S]*? matches lazily across newlines up to the first closing tag; group 2 is the script's
  // inline content, which must be empty.
  const std::regex script(R"(<script\b([^>]*)>([\s\S]*?)</script>)", std::regex::icase);
  std::vector<std::string> script_attrs;
  for (std::sregex_iterator it(page.begin(), page.end(), script), end; it != end; ++it) {
    script_attrs.push_back((*it)[1]);
    EXPECT_EQ((*it)[2].length(), 0) << "inline script: " << (*it)[2];
  }
  ASSERT_EQ(script_attrs.size(), 1u);
  EXPECT_NE(script_attrs[0].find("type=\"module\""), std::string::npos);
  EXPECT_NE(script_attrs[0].find("src=\"/assets/app.js\""), std::string::npos);

  const std::regex link(R"(<link\b([^>]*)>)", std::regex::icase);
  std::vector<std::string> links;
  for (std::sregex_iterator it(page.begin(), page.end(), link), end; it != end; ++it) links.push_back((*it)[1]);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_NE(links[0].find("rel=\"stylesheet\""), std::string::npos);
  EXPECT_NE(links[0].find("href=\"/assets/app.css\""), std::string::npos);

  // Every address the page names is one of the two embedded files.
  const std::regex address(R"(\b(?:src|href)\s*=\s*"([^"]*)\")", std::regex::icase);
  for (std::sregex_iterator it(page.begin(), page.end(), address), end; it != end; ++it) {
    const std::string target = (*it)[1];
    EXPECT_TRUE(target == "/assets/app.js" || target == "/assets/app.css") << target;
  }
  // Substrings that would mean inline styles, an outside address, a base override, frames, images
  // or javascript: URLs.
  for (const char* forbidden : {"<style", "style=", "://", "<base", "<iframe", "<img", "javascript:"}) {
    EXPECT_EQ(page.find(forbidden), std::string::npos) << forbidden;
  }
  // Whitespace, then "on", letters and "=" marks an inline event handler attribute such as
  // onclick=.
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase))) << "inline handler";
}

}  // namespace
