/*
 * Tests the package scanner and the readers built on it. scan walks a folder into a FileMap and
 * refuses it when it passes limits on entries, files, sizes or depth, or when it holds unsafe
 * names, links or special files. front_matter reads name and version from a SKILL.md header,
 * package_of and package combine these, and package_digest hashes the map of per-file hashes.
 * Table cases build a tree in a fresh temporary folder and expect acceptance or one specific
 * refusal text.
 */
#include "skill_monitor/packages/scan.hpp"

#include <sys/stat.h>

#include <span>

#include "packages_fixture.hpp"
#include "skill_monitor/packages/texts.hpp"
#include "support/digest.hpp"

namespace packages_test {
namespace {

namespace text = pk::text;

// Gives f0, f1 and so on, unique names for generated entries.
std::string n(std::size_t i) { return "f" + std::to_string(i); }

// Each case builds a tree in an empty folder; "ok" expects the scan to pass, otherwise its text.
struct ScanCase {
  const char* what;
  std::function<void(const fs::path&)> build;
  std::string_view refusal;  // empty: accepted
};

// Each case's folder built afresh and scanned.
void expect_scans(std::span<const ScanCase> cases) {
  for (const ScanCase& c : cases) {
    // A fresh TempDir for every case, so no tree adds to another case's counts or sizes.
    TempDir tmp;
    const fs::path d = tmp / "pkg";
    fs::create_directory(d);
    c.build(d);
    auto scanned = pk::scan(d);
    if (c.refusal.empty()) {
      EXPECT_TRUE(scanned) << c.what << ": " << message(scanned);
    } else {
      EXPECT_EQ(message(scanned), c.refusal) << c.what;
    }
  }
}

TEST(Scan, LimitsAtTheLimitAndOnePast) {
  const std::size_t MiB = 1'048'576;
  const ScanCase cases[] = {
      // Which entry a walk meets first is the file system's choice, so only order-free trees are used.
      {"256 entries in all",
       [](const fs::path& d) {
         fs::create_directories(d / "sub");
         for (std::size_t i = 0; i < 100; ++i) fs::create_directory(d / "sub" / n(i));
         for (std::size_t i = 0; i < 155; ++i) fs::create_directory(d / ("d" + std::to_string(i)));
       },
       ""},
      {"257 entries",
       [](const fs::path& d) {
         fs::create_directories(d / "sub");
         for (std::size_t i = 0; i < 100; ++i) fs::create_directory(d / "sub" / n(i));
         for (std::size_t i = 0; i < 156; ++i) fs::create_directory(d / ("d" + std::to_string(i)));
       },
       text::TOO_MANY_ENTRIES},
      {"128 files",
       [](const fs::path& d) {
         // Files have their own limit of 128, and the 129th gives FILE_LIMITS.
         for (std::size_t i = 0; i < 128; ++i) spit(d / n(i), "x");
       },
       ""},
      {"129 files",
       [](const fs::path& d) {
         for (std::size_t i = 0; i < 129; ++i) spit(d / n(i), "x");
       },
       text::FILE_LIMITS},
      {"a folder and 127 files",
       [](const fs::path& d) {
         fs::create_directory(d / "a");
         for (std::size_t i = 0; i < 127; ++i) spit(d / n(i), "x");
       },
       ""},
      {"a file of 1 MiB", [&](const fs::path& d) { spit(d / "big", std::string(MiB, 'x')); }, ""},
      {"a file of 1 MiB + 1", [&](const fs::path& d) { spit(d / "big", std::string(MiB + 1, 'x')); },
       text::FILE_LIMITS},
      {"2 MiB in all",
       [&](const fs::path& d) {
         spit(d / "a", std::string(MiB, 'x'));
         spit(d / "b", std::string(MiB, 'x'));
       },
       ""},
      {"2 MiB + 1 in all",
       [&](const fs::path& d) {
         spit(d / "a", std::string(MiB, 'x'));
         spit(d / "b", std::string(MiB, 'x'));
         spit(d / "c", "x");
       },
       text::TOTAL_TOO_BIG},
      {"an empty folder at depth 8", [](const fs::path& d) { fs::create_directories(d / "1/2/3/4/5/6/7/8"); }, ""},
      {"an empty folder at depth 9", [](const fs::path& d) { fs::create_directories(d / "1/2/3/4/5/6/7/8/9"); },
       text::TOO_DEEP},
  };
  expect_scans(cases);
}

TEST(Scan, NamesKindsAndKeys) {
  // Only the exact name ".git" is refused, as a folder or a file. Spaces and non-ASCII letters
  // give UNSAFE_NAME, while bytes that are not UTF-8 get their own text. A link is refused even
  // when it points inside the package, and a FIFO gives SPECIAL_FILE.
  const ScanCase cases[] = {
      {"names that only begin with .git", [](const fs::path& d) { spit(d / ".gitignore", ""); fs::create_directory(d / ".github"); }, ""},
      {"a folder named .git", [](const fs::path& d) { fs::create_directory(d / ".git"); }, text::UNSAFE_NAME},
      {"a file named .git", [](const fs::path& d) { spit(d / ".git", ""); }, text::UNSAFE_NAME},
      {"a space", [](const fs::path& d) { spit(d / "a b", ""); }, text::UNSAFE_NAME},
      {"a non-ASCII letter", [](const fs::path& d) { spit(d / "caf\xc3\xa9", ""); }, text::UNSAFE_NAME},
      {"a name that is not UTF-8", [](const fs::path& d) { spit(d / "bad\xff", ""); }, text::NAME_NOT_UTF8},
      {"a link pointing inside", [](const fs::path& d) { spit(d / "a", ""); fs::create_symlink("a", d / "b"); },
       text::SYMLINK_INSIDE},
      {"a FIFO", [](const fs::path& d) { ::mkfifo((d / "pipe").c_str(), 0600); }, text::SPECIAL_FILE},
  };
  expect_scans(cases);

  TempDir tmp;
  write_folder(tmp / "pkg", {{"SKILL.md", "s"}, {"scripts/", ""}, {"scripts/run.sh", "r"}, {"empty/", ""}});
  ::chmod((tmp / "pkg/scripts/run.sh").c_str(), 0755);
  auto scanned = pk::scan(tmp / "pkg");
  ASSERT_TRUE(scanned) << message(scanned);
  // Directories appear with a trailing "/" and empty content, and empty folders are kept.
  EXPECT_EQ(*scanned, (pk::FileMap{{"SKILL.md", "s"}, {"empty/", ""}, {"scripts/", ""}, {"scripts/run.sh", "r"}}));

  fs::create_directory_symlink(tmp / "pkg", tmp / "link");
  // A link as the scanned folder itself is refused as SYMLINK, and "/" is refused as
  // FILESYSTEM_ROOT.
  EXPECT_EQ(message(pk::scan(tmp / "link")), sm::text::SYMLINK);
  EXPECT_EQ(message(pk::scan("/")), sm::text::FILESYSTEM_ROOT);
}

TEST(FrontMatter, Table) {
  struct Case {
    const char* what;
    std::string text;
    std::string_view refusal;
    std::string name;
    std::optional<std::string> version;
  };
  const std::string body99 = [] {
    std::string s;
    for (int i = 0; i < 98; ++i) s += "x: y\n";
    return s;
  }();
  // Quotes and Unicode spaces around a value are stripped, but a space inside the quotes is kept
  // and fails the name rule. A repeated name is refused, while a repeated version keeps the last.
  // An empty version is "" rather than nullopt, and a version over 64 bytes or holding a control
  // character is refused. Keys must match exactly at the line start, and the opening must be
  // exactly "---" at byte 0.
  const Case cases[] = {
      {"single quotes", "---\nname: 'demo'\n---\n", "", "demo", std::nullopt},
      {"mixed quotes", "---\nname: \"'\"demo'\"'\n---\n", "", "demo", std::nullopt},
      {"CRLF lines", "---\r\nname: demo\r\nversion: 2\r\n---\r\n", "", "demo", "2"},
      {"Unicode spaces trimmed", "---\nname:\xe3\x80\x80 demo \xc2\xa0\n---\n", "", "demo", std::nullopt},
      {"space inside the quotes", "---\nname: ' demo'\n---\n", text::BAD_NAME, "", {}},
      {"upper case", "---\nname: Demo\n---\n", text::BAD_NAME, "", {}},
      {"no name, also unclosed", "---\nversion: 1\n", text::BAD_NAME, "", {}},
      {"two names", "---\nname: demo\nname: demo\n---\n", text::DUPLICATE_NAME, "", {}},
      {"two versions keep the last", "---\nname: demo\nversion: 1\nversion: 2\n---\n", "", "demo", "2"},
      {"empty version", "---\nname: demo\nversion:\n---\n", "", "demo", ""},
      {"version of 65 bytes", "---\nname: demo\nversion: " + std::string(65, '1') + "\n---\n", text::BAD_VERSION, "", {}},
      {"version with a tab", "---\nname: demo\nversion: 1\t2\n---\n", text::BAD_VERSION, "", {}},
      {"version with a C1 control", "---\nname: demo\nversion: 1\xc2\x85" "2\n---\n", text::BAD_VERSION, "", {}},
      {"keys matched exactly", "---\n name: x\nName: y\nname : z\nname: demo\n---\n", "", "demo", std::nullopt},
      {"closing at line 100", "---\nname: demo\n" + body99 + "---\n", "", "demo", std::nullopt},
      {"closing at line 101", "---\nname: demo\n" + body99 + "x: y\n---\n", text::UNCLOSED, "", {}},
      {"opening with a trailing space", "--- \nname: demo\n---\n", text::NO_FRONT_MATTER, "", {}},
      {"opening after a byte order mark", "\xef\xbb\xbf---\nname: demo\n---\n", text::NO_FRONT_MATTER, "", {}},
      {"empty file", "", text::NO_FRONT_MATTER, "", {}},
  };
  for (const Case& c : cases) {
    auto fm = pk::front_matter(c.text);
    if (c.refusal.empty()) {
      ASSERT_TRUE(fm) << c.what << ": " << message(fm);
      EXPECT_EQ(fm->name, c.name) << c.what;
      EXPECT_EQ(fm->version, c.version) << c.what;
    } else {
      EXPECT_EQ(message(fm), c.refusal) << c.what;
    }
  }
}

TEST(Package, NameAndSkillFileRules) {
  // SKILL.md must be at the top level, since a nested one does not count. Its bytes must be valid
  // UTF-8. The name comes from its front matter, even when that differs from the folder.
  EXPECT_EQ(message(pk::package_of({{"sub/", ""}, {"sub/SKILL.md", skill_md("demo")}})), text::NO_SKILL_FILE);
  EXPECT_EQ(message(pk::package_of({{"SKILL.md", "---\nname: d\xff\n---\n"}})), text::SKILL_FILE_NOT_UTF8);
  auto p = pk::package_of({{"SKILL.md", skill_md("other-name", "3")}});
  ASSERT_TRUE(p) << message(p);
  EXPECT_EQ(p->name, "other-name");
  EXPECT_EQ(p->version, "3");
}

TEST(Package, DigestIsTheHashOfTheHandWrittenHashMap) {
  const pk::FileMap files{{"SKILL.md", "a"}, {"docs/", ""}};
  const std::string a = pk::digest("a"), empty = pk::digest("");
  EXPECT_EQ(empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The package digest is the digest of a compact JSON object mapping each path to its content
  // digest. A directory entry is hashed as empty content, and an empty map hashes "{}".
  EXPECT_EQ(pk::package_digest(pk::hashes(files)), pk::digest("{\"SKILL.md\":\"" + a + "\",\"docs/\":\"" + empty + "\"}"));
  EXPECT_EQ(pk::package_digest({}), pk::digest("{}"));

  TempDir tmp;
  write_folder(tmp / "one", {{"SKILL.md", skill_md("demo")}});
  write_folder(tmp / "elsewhere" / "two", {{"SKILL.md", skill_md("demo")}});
  auto one = pk::package(tmp / "one");
  auto two = pk::package(tmp / "elsewhere" / "two");
  ASSERT_TRUE(one && two);
  // The digest depends only on contents and paths inside the package, not on where the folder
  // sits, while adding an empty folder changes it.
  EXPECT_EQ(one->digest, two->digest);
  fs::create_directory(tmp / "two-more");
  write_folder(tmp / "two-more", {{"SKILL.md", skill_md("demo")}, {"empty/", ""}});
  EXPECT_NE(pk::package(tmp / "two-more")->digest, one->digest);
}

}  // namespace
}  // namespace packages_test
