// The compiled-in page table against the page build it was made from.
#include <gtest/gtest.h>

#include <embedded_page/embedded_page.hpp>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Directory of the page build, given as DROVANE_PAGE_DIST; the table is compared with the files
// found there.
const fs::path DIST{DROVANE_PAGE_DIST};

// Binary mode keeps bytes exact. A file that fails to open records a failure and yields an empty
// string, since ASSERT cannot return a value.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An empty string on failure lets the later checks fail rather than read an absent value.
std::string html() {
  auto found = embedded_page::find("/index.html");
  EXPECT_TRUE(found.has_value());
  return found ? found->bytes : std::string{};
}

// An opening tag of the built page: its lower-case name, its attributes and where its text ends.
struct Tag {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::size_t end = 0;
};

// Enough of HTML for what the page build writes: double-quoted or bare attributes, no '>' in values.
std::vector<Tag> open_tags(const std::string& page) {
  // Lower-cases byte by byte; the cast to unsigned char keeps std::tolower defined for bytes above
  // 127.
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  // Letters, digits, '-' and ':' make up tag and attribute names.
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':'; };
  std::vector<Tag> tags;
  // Each '<' is a candidate tag start, and the search resumes one byte past it.
  for (std::size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
    // Closing tags, comments and the doctype ("<!") are skipped, as is a '<' at the very end of
    // the page.
    if (at + 1 >= page.size() || page[at + 1] == '/' || page[at + 1] == '!') continue;
    // The first '>' ends the tag, which holds only because the page build writes no '>' inside
    // values.
    const std::size_t close = page.find('>', at);
    EXPECT_NE(close, std::string::npos) << "unclosed tag at " << at;
    if (close == std::string::npos) break;
    Tag tag;
    std::size_t i = at + 1;
    while (i < close && name_char(page[i])) tag.name += page[i++];
    tag.name = lower(tag.name);
    while (i < close) {
      while (i < close && std::isspace(static_cast<unsigned char>(page[i]))) ++i;
      std::string name;
      while (i < close && name_char(page[i])) name += page[i++];
      // A byte that cannot start a name, such as the '/' of "/>", is stepped over one at a time.
      if (name.empty()) {
        ++i;
        continue;
      }
      std::string value;
      // Quoted values run to the next '"' and bare ones to whitespace or '>'. For
      // src="/assets/app.js" the value is /assets/app.js and i lands just past the closing quote.
      // An attribute with no '=' keeps an empty value.
      if (i < close && page[i] == '=') {
        ++i;
        const bool quoted = i < close && page[i] == '"';
        const std::size_t stop = quoted ? page.find('"', ++i) : page.find_first_of(" \t\n>", i);
        value = page.substr(i, stop - i);
        i = quoted ? stop + 1 : stop;
      }
      // Names are lower-cased, and a repeated attribute keeps its last value.
      tag.attributes[lower(name)] = value;
    }
    // end is one past the '>'; the test uses it to see what directly follows a script tag.
    tag.end = close + 1;
    tags.push_back(std::move(tag));
  }
  return tags;
}

TEST(EmbeddedPage, TableHoldsExactlyTheBuiltFilesByteForByte) {
  std::set<std::string> built;
  for (const auto& entry : fs::recursive_directory_iterator(DIST)) {
    if (!entry.is_directory()) built.insert("/" + entry.path().lexically_relative(DIST).generic_string());
  }
  std::set<std::string> embedded;
  for (const auto& asset : embedded_page::assets()) {
    embedded.emplace(asset.path);
    auto found = embedded_page::find(asset.path);
    ASSERT_TRUE(found.has_value()) << asset.path << ": " << found.error().message;
    EXPECT_EQ(found->asset, &asset);
    EXPECT_EQ(found->bytes.size(), asset.size);
    EXPECT_LT(asset.stored.size(), asset.size) << asset.path << " is stored uncompressed";
    EXPECT_TRUE(found->bytes == read_file(DIST / asset.path.substr(1))) << asset.path << " differs from the build";
  }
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
  EXPECT_NE(page.find("<title>Tollerwick Drovane</title>"), std::string::npos);
  EXPECT_EQ(page.find("://"), std::string::npos) << "the page names an outside address";

  // Any tag outside this set fails the test, which rules out style, iframe, img and base elements
  // without listing them.
  const std::set<std::string> allowed_tags{"html", "head", "meta", "title", "script", "link", "body", "div"};
  std::vector<Tag> scripts, links;
  for (const Tag& tag : open_tags(page)) {
    EXPECT_TRUE(allowed_tags.contains(tag.name)) << "<" << tag.name << ">";
    for (const auto& [name, value] : tag.attributes) {
      // Any lower-cased attribute name beginning with "on" is treated as an event handler.
      EXPECT_FALSE(name.starts_with("on")) << "inline handler " << name;
      EXPECT_NE(name, "style") << "inline style";
      if (name == "src" || name == "href") {
        EXPECT_TRUE(value == "/assets/app.js" || value == "/assets/app.css") << value;
      }
    }
    if (tag.name == "script") scripts.push_back(tag);
    if (tag.name == "link") links.push_back(tag);
  }
  ASSERT_EQ(scripts.size(), 1u);
  // at() throws when the attribute is absent, and gtest reports that as a failure of this test.
  EXPECT_EQ(scripts[0].attributes.at("type"), "module");
  EXPECT_EQ(scripts[0].attributes.at("src"), "/assets/app.js");
  // The closing tag must come immediately, so the script has no inline content, not even
  // whitespace.
  EXPECT_TRUE(page.substr(scripts[0].end).starts_with("</script>")) << "inline script";
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].attributes.at("rel"), "stylesheet");
  EXPECT_EQ(links[0].attributes.at("href"), "/assets/app.css");
}

}  // namespace
