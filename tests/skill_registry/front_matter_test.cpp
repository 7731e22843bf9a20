// The front matter of SKILL.md, `scalar`, and the name, namespace, version and UTF-8 rules.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "skill_registry/discovery.hpp"

using skill_registry::metadata;
using skill_registry::scalar;
using skill_registry::valid_name;

namespace {

// One row of the front-matter table: a label for the failure trace, the SKILL.md text, whether
// metadata must accept it, and the name and version expected on acceptance. Name and version are
// not compared on rejected rows.
struct Case {
  const char* what;
  std::string text;
  bool valid;
  std::string name;  // expected when valid
  // An empty optional means the accepted text must carry no version at all, which is not the same
  // as an empty version.
  std::optional<std::string> version;
};

// The longest accepted version. Appending one more '7' gives the 65-byte row that must be refused,
// so the bound is pinned from both sides.
const std::string V64(64, '7');

// Every row passes "folder" as the folder name, so a row whose text has no usable name line
// expects "folder" back. That is how the table tells the fallback apart from a name read from the
// front matter.
TEST(FrontMatter, Table) {
  // Taken together, the rows fix the grammar. The opening marker is exactly three dashes on the
  // first line, with only white space after them. An opening with no closing marker rejects the
  // text. A key counts only when unindented with the colon right after it. A name or version given
  // twice rejects the text even when the values match.
  const Case cases[] = {
      {"empty text", "", false, "", {}},
      {"no front matter", "# Title\nname: other\n", true, "folder", {}},
      {"a single line feed is one empty line, no front matter", "\n", true, "folder", {}},
      {"first line not exactly ---", "--- x\nname: alpha\n---\n", true, "folder", {}},
      {"four dashes are no opening", "----\nname: alpha\n----\n", true, "folder", {}},
      {"opening without closing", "---\nname: alpha\n", false, "", {}},
      {"four dashes do not close", "---\nname: alpha\n----\n", false, "", {}},
      {"name and version", "---\nname: alpha\nversion: 1.2.3\n---\nbody\n", true, "alpha", "1.2.3"},
      {"only version", "---\nversion: 2\n---\n", true, "folder", "2"},
      {"empty front matter", "---\n---\n", true, "folder", {}},
      {"closing line without line feed", "---\nname: alpha\n---", true, "alpha", {}},
      {"trailing white space on the markers", "---  \t\nname: alpha\n--- \n", true, "alpha", {}},
      {"Unicode white space ends the markers", "---\xC2\xA0\nname: alpha\n---\xE3\x80\x80\n", true, "alpha", {}},
      {"CRLF lines", "---\r\nname: alpha\r\nversion: 2.0\r\n---\r\nbody\r\n", true, "alpha", "2.0"},
      {"lines after the closing marker are not read", "---\n---\nname: Bad\nname: worse\n", true, "folder", {}},
      {"single quotes", "---\nname: 'alpha'\n---\n", true, "alpha", {}},
      {"double quotes", "---\nname: \"alpha\"\nversion: \"1.0\"\n---\n", true, "alpha", "1.0"},
      {"no space after the colon", "---\nname:alpha\n---\n", true, "alpha", {}},
      {"Unicode white space around the value", "---\nname:\xE3\x80\x80" "alpha\xE2\x80\x83\n---\n", true, "alpha", {}},
      {"quoted on the left only", "---\nname: 'alpha\n---\n", false, "", {}},
      {"quoted on the right only", "---\nname: alpha'\n---\n", false, "", {}},
      {"mixed quotes", "---\nname: 'alpha\"\n---\n", false, "", {}},
      {"a lone quote", "---\nname: '\n---\n", false, "", {}},
      {"backslash inside quotes", "---\nname: \"al\\pha\"\n---\n", false, "", {}},
      {"the quote inside quotes", "---\nname: 'al'pha'\n---\n", false, "", {}},
      {"white space inside quotes stays", "---\nname: ' alpha'\n---\n", false, "", {}},
      {"indented name is ignored", "---\n  name: Bad\n---\n", true, "folder", {}},
      {"tab-indented name is ignored", "---\n\tname: Bad\n---\n", true, "folder", {}},
      {"Unicode-indented name is ignored", "---\n\xC2\xA0name: Bad\n---\n", true, "folder", {}},
      {"white space before the colon is another key", "---\nname : Bad\n---\n", true, "folder", {}},
      {"comment line is ignored", "---\n# name: Bad\n---\n", true, "folder", {}},
      {"line without colon is ignored", "---\njust words\n---\n", true, "folder", {}},
      {"other keys are ignored", "---\ndescription: 'x: \\ y\nName: Bad\nname: alpha\n---\n", true, "alpha", {}},
      {"name twice", "---\nname: alpha\nname: alpha\n---\n", false, "", {}},
      {"version twice", "---\nversion: 1\nversion: 1\n---\n", false, "", {}},
      {"empty name", "---\nname:\n---\n", false, "", {}},
      {"empty quoted name", "---\nname: ''\n---\n", false, "", {}},
      {"upper-case name", "---\nname: Alpha\n---\n", false, "", {}},
      {"name with a comment", "---\nname: alpha # note\n---\n", false, "", {}},
      {"name with --", "---\nname: al--pha\n---\n", false, "", {}},
      {"name need not match the folder", "---\nname: other-name\n---\n", true, "other-name", {}},
      {"empty version", "---\nversion:\n---\n", false, "", {}},
      {"version of 64 bytes", "---\nversion: " + V64 + "\n---\n", true, "folder", V64},
      {"version of 65 bytes", "---\nversion: " + V64 + "7\n---\n", false, "", {}},
      {"version with every allowed kind", "---\nversion: 1.0+Build_7-rc\n---\n", true, "folder", "1.0+Build_7-rc"},
      {"version with a space", "---\nversion: 1 2\n---\n", false, "", {}},
      {"version with a slash", "---\nversion: 1/2\n---\n", false, "", {}},
      {"invalid name after valid version", "---\nversion: 1\nname: -x\n---\n", false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = metadata(c.text, "folder");
    // ASSERT_EQ leaves the whole test on failure, so later rows are skipped, but it keeps an empty
    // result from being dereferenced below.
    ASSERT_EQ(got.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(got->first, c.name);
      EXPECT_EQ(got->second, c.version);
    }
  }
}

// With no front matter, the folder argument comes back unchanged as the name, hyphen included, and
// there is no version.
TEST(FrontMatter, DefaultNameIsTakenAsGiven) {
  const auto got = metadata("no front matter", "my-folder");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "my-folder");
  EXPECT_FALSE(got->second);
}

// scalar trims white space at both ends, including the Unicode separators below, then strips one
// matching pair of outer quotes. It returns an empty optional for an unmatched quote, or for a
// backslash or the same quote inside the quotes. An unquoted value keeps inner quotes as they are.
TEST(Scalar, TrimsAndUnquotes) {
  EXPECT_EQ(scalar("  plain value \t"), "plain value");
  EXPECT_EQ(scalar("\xE2\x80\xA8x\xE2\x80\xA9"), "x");  // line and paragraph separators are white space
  EXPECT_EQ(scalar("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");   // zero-width space is not
  // An empty quoted value is an empty string, not a failure; the name and version rules reject it
  // later.
  EXPECT_EQ(scalar("''"), "");
  EXPECT_EQ(scalar("\"\""), "");
  EXPECT_EQ(scalar(" 'a b' "), "a b");
  EXPECT_EQ(scalar("'say \"hi\"'"), "say \"hi\"");
  EXPECT_EQ(scalar("x'y"), "x'y");
  EXPECT_EQ(scalar(""), "");
  // A lone quote is an opening quote with no partner, so it fails rather than being kept as text
  // like the quote in "x'y".
  EXPECT_FALSE(scalar("'"));
  EXPECT_FALSE(scalar("\""));
  EXPECT_FALSE(scalar("'a"));
  EXPECT_FALSE(scalar("'a\\b'"));
  EXPECT_FALSE(scalar("\"a\"b\""));
}

// A valid name is 1 to 64 bytes of lower-case ASCII letters, digits and single hyphens. It has no
// hyphen at either end and no two in a row, and non-ASCII bytes fail.
TEST(Rules, ValidName) {
  EXPECT_TRUE(valid_name("a"));
  EXPECT_TRUE(valid_name("two-words"));
  EXPECT_TRUE(valid_name("v2-tool-9"));
  EXPECT_TRUE(valid_name(std::string(64, 'a')));
  EXPECT_FALSE(valid_name(std::string(65, 'a')));
  EXPECT_FALSE(valid_name(""));
  EXPECT_FALSE(valid_name("Upper"));
  EXPECT_FALSE(valid_name("-lead"));
  EXPECT_FALSE(valid_name("trail-"));
  EXPECT_FALSE(valid_name("dou--ble"));
  EXPECT_FALSE(valid_name("under_score"));
  EXPECT_FALSE(valid_name("dot.name"));
  EXPECT_FALSE(valid_name("caf\xC3\xA9"));
}

// Namespaces take mixed-case letters, digits, '.', '_' and '-', up to 64 bytes. Exactly "." and
// ".." are refused, yet "..." passes. Versions also take '+', must not be empty, and refuse a
// comma.
TEST(Rules, NamespaceAndVersion) {
  using skill_registry::valid_namespace;
  using skill_registry::valid_version;
  EXPECT_TRUE(valid_namespace("My.Plugin_1-x"));
  EXPECT_TRUE(valid_namespace("..."));
  EXPECT_TRUE(valid_namespace(std::string(64, 'N')));
  EXPECT_FALSE(valid_namespace(std::string(65, 'N')));
  EXPECT_FALSE(valid_namespace("."));
  EXPECT_FALSE(valid_namespace(".."));
  EXPECT_FALSE(valid_namespace(""));
  EXPECT_FALSE(valid_namespace("a:b"));
  EXPECT_FALSE(valid_namespace("a/b"));
  EXPECT_TRUE(valid_version("1.0.0+meta_x-Y"));
  EXPECT_FALSE(valid_version(""));
  EXPECT_FALSE(valid_version("1,0"));
}

// The digest is "sha256:" followed by the lower-case hex SHA-256 of the text, here of "abc".
TEST(Digest, Format) {
  EXPECT_EQ(skill_registry::content_digest("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Paths, ComponentOrder) {
  using skill_registry::path_less;
  // Byte order would put "/r/a-b" first ('-' < '/'); component order puts "/r/a/..." first.
  EXPECT_TRUE(path_less("/r/a/SKILL.md", "/r/a-b/SKILL.md"));
  EXPECT_FALSE(path_less("/r/a-b/SKILL.md", "/r/a/SKILL.md"));
  // A path sorts before any longer path that it is a component prefix of.
  EXPECT_TRUE(path_less("/r/a", "/r/a/b"));
  // Equal paths are not less than each other, so the order stays strict, as sorting needs.
  EXPECT_FALSE(path_less("/r/a", "/r/a"));
}

}  // namespace
