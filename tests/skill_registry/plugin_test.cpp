// Plugin manifests, their folder lists and `within`, over fixture trees in temporary folders.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skill_registry/plugin.hpp"
#include "support/digest.hpp"
#include "tree.hpp"

using test_support::HangGuard;
using test_support::Tree;
using skill_registry::Diagnostic;
using skill_registry::DiscoveryOptions;
using skill_registry::ErrorCause;
using skill_registry::InstallationSource;
using skill_registry::plugin::discover_plugin;
using skill_registry::plugin::PluginDiscovery;
using skill_registry::plugin::within;

namespace {

// The default caps of 512 entries and 262,144 bytes lie inside the ranges RootAndLimits accepts,
// so only tests that pass their own caps reach a limit.
DiscoveryOptions opts(std::size_t entries = 512, std::size_t bytes = 262'144) {
  DiscoveryOptions o;
  o.max_entries = entries;
  o.max_bytes = bytes;
  o.ns = "ignored";                          // the plugin's name is used instead
  o.source = InstallationSource::project;    // the origin is always plugin
  return o;
}

// Front matter with only a name, so the skill's name comes from the text and not from its folder.
std::string skill_text(const std::string& name) { return "---\nname: " + name + "\n---\n"; }

// On refusal this fails the test without stopping it, printing the error message, and returns an
// empty PluginDiscovery so the caller's own checks fail instead of dereferencing an error.
PluginDiscovery must(const std::filesystem::path& root, const DiscoveryOptions& o = opts()) {
  auto r = discover_plugin(root, o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : PluginDiscovery{};
}

// True only for an InvalidData error with exactly this message. Success and Os errors give false.
bool unsafe(const std::filesystem::path& root, const DiscoveryOptions& o = opts()) {
  auto r = discover_plugin(root, o);
  return !r && r.error().cause == ErrorCause::InvalidData &&
         r.error().message == "unsupported or unsafe plugin manifest";
}

// Success or any cause other than Os gives a default error_code, which equals no errc value, so
// the callers' comparisons then fail.
std::error_code os_error(const std::filesystem::path& root, const DiscoveryOptions& o = opts()) {
  auto r = discover_plugin(root, o);
  if (r || r.error().cause != ErrorCause::Os) return {};
  return r.error().code;
}

// Names come in report order, so comparing against a vector also checks the order discovery sorted
// them into.
std::vector<std::string> names(const PluginDiscovery& p) {
  std::vector<std::string> out;
  for (const auto& s : p.report.skills) out.push_back(s.metadata.name);
  return out;
}

// A plugin folder "plug" with the given manifest text.
std::filesystem::path plugin(Tree& t, const std::string& manifest) {
  // ManifestSizeLimit writes twice into one Tree and expects the second text to be the one read,
  // so this call replaces an earlier manifest.
  t.file("plug/.claude-plugin/plugin.json", manifest);
  return t / "plug";
}

// With no "skills" key, the plugin's skills folder is scanned and unknown keys such as "skills2"
// are ignored. A skill without front matter takes its folder name, and loose files are skipped.
// Each skill gets the plugin's name as its namespace and the plugin source.
TEST(Plugin, SkillsFolderByDefault) {
  Tree t;
  const std::string manifest = R"({"name":"my-plugin","version":"1.2.0","description":"x","skills2":[1]})";
  const auto root = plugin(t, manifest);
  t.skill("plug/skills/beta", skill_text("beta"));
  t.skill("plug/skills/alpha", "no front matter");
  t.file("plug/skills/notes.txt", "ignored");
  const auto p = must(root);
  EXPECT_EQ(p.metadata.name, "my-plugin");
  EXPECT_EQ(p.metadata.version, "1.2.0");
  // The digest covers the exact manifest bytes, so any change in spacing changes it.
  EXPECT_EQ(p.metadata.manifest_digest, "sha256:" + support::hex_lower(support::sha256(manifest)));
  // alpha was created after beta but comes first, because skills are reported sorted by path.
  EXPECT_EQ(names(p), (std::vector<std::string>{"alpha", "beta"}));
  for (const auto& s : p.report.skills) {
    EXPECT_EQ(s.metadata.ns, "my-plugin");
    EXPECT_EQ(s.metadata.source, InstallationSource::plugin);
  }
  EXPECT_EQ(p.report.skills[0].path, root / "skills/alpha/SKILL.md");
  EXPECT_TRUE(p.report.diagnostics.empty());
  EXPECT_TRUE(p.report.conflicts.empty());
}

TEST(Plugin, ManifestWithoutVersion) {
  Tree t;
  const auto p = must(plugin(t, R"({"name":"p"})"));
  EXPECT_FALSE(p.metadata.version);
  EXPECT_TRUE(p.report.skills.empty());
}

// The manifest cap is 65,536 bytes, inclusive. Padding legal JSON with spaces to exactly that size
// still loads, and one more space is refused.
TEST(Plugin, ManifestSizeLimit) {
  Tree t;
  std::string text = R"({"name":"p"})";
  text += std::string(65'536 - text.size(), ' ');
  ASSERT_EQ(text.size(), 65'536u);
  EXPECT_TRUE(discover_plugin(plugin(t, text), opts()).has_value());
  EXPECT_TRUE(unsafe(plugin(t, text + " ")));
}

// The manifest must be a regular file reached without links. A linked manifest, a linked manifest
// folder, a folder in the manifest's place and a FIFO are all refused rather than followed.
TEST(Plugin, ManifestLinksRefused) {
  {
    Tree t;
    t.file("elsewhere/plugin.json", R"({"name":"p"})");
    t.dir("plug/.claude-plugin");
    t.link("plug/.claude-plugin/plugin.json", t / "elsewhere/plugin.json");
    EXPECT_TRUE(unsafe(t / "plug"));
  }
  {
    Tree t;
    t.file("elsewhere/plugin.json", R"({"name":"p"})");
    t.dir("plug");
    t.link("plug/.claude-plugin", t / "elsewhere");
    EXPECT_TRUE(unsafe(t / "plug"));
  }
  {
    Tree t;
    t.dir("plug/.claude-plugin/plugin.json");
    EXPECT_TRUE(unsafe(t / "plug"));
  }
  {
    Tree t;
    t.fifo("plug/.claude-plugin/plugin.json");
    // Opening a FIFO for reading blocks until a writer appears, so the HangGuard is held across
    // this call in case discovery opens it instead of refusing it first.
    HangGuard guard(20);
    EXPECT_TRUE(unsafe(t / "plug"));
  }
}

// An absent manifest is an Os error with no_such_file_or_directory, not the manifest refusal, both
// when its folder exists and when it does not.
TEST(Plugin, MissingManifestIsNotFound) {
  Tree t;
  t.dir("plug/.claude-plugin");
  EXPECT_EQ(os_error(t / "plug"), std::errc::no_such_file_or_directory);
  Tree u;
  u.dir("plug");
  EXPECT_EQ(os_error(u / "plug"), std::errc::no_such_file_or_directory);
}

// Each text is refused. The cases cover an absent, invalid, non-string or repeated name, and a
// version that is null, empty, non-string or outside the version rules. They also cover a repeated
// skills key, text after the object, a top level that is not an object, empty or non-JSON text,
// bytes before the opening brace, and a skills value that is neither a string nor an array of
// strings.
TEST(Plugin, ManifestContentRefused) {
  const char* bad[] = {
      R"({"version":"1"})",
      R"({"name":"My-Plugin"})",
      R"({"name":""})",
      R"({"name":7})",
      R"({"name":"p","version":null})",
      R"({"name":"p","version":""})",
      R"({"name":"p","version":1})",
      R"({"name":"p","version":"1 0"})",
      R"({"name":"p","name":"p"})",
      R"({"name":"p","version":"1","version":"1"})",
      R"({"name":"p","skills":"a","skills":"a"})",
      R"({"name":"p"} trailing)",
      R"(["name","p"])",
      R"("p")",
      "",
      "not json",
      "\xEF\xBB\xBF{\"name\":\"p\"}",
      R"({"name":"p","skills":7})",
      R"({"name":"p","skills":null})",
      R"({"name":"p","skills":{"a":"b"}})",
      R"({"name":"p","skills":["a",1]})",
  };
  for (const char* text : bad) {
    Tree t;
    t.dir("plug/a");
    EXPECT_TRUE(unsafe(plugin(t, text))) << text;
  }
}

// Claude Code loads these; only the keys read here may not repeat.
TEST(Plugin, RepeatsOutsideTheKeysReadStillLoad) {
  const char* loaded[] = {
      R"({"name":"p","author":"a","author":"b"})",
      R"({"name":"p","author":{"email":"a","email":"b"}})",
      R"({"name":"p","hooks":{"x":[{"k":1,"k":2}]},"skills":"a"})",
  };
  // Repeats inside keys the code does not read still load, and the digest covers the whole text,
  // repeats included.
  for (const char* text : loaded) {
    Tree t;
    t.skill("plug/a/one", skill_text("one"));
    const auto p = must(plugin(t, text));
    EXPECT_EQ(p.metadata.name, "p") << text;
    EXPECT_EQ(p.metadata.manifest_digest, "sha256:" + support::hex_lower(support::sha256(text))) << text;
  }
  // Where a skipped part is not JSON at all, the manifest still is no manifest.
  Tree t;
  EXPECT_TRUE(unsafe(plugin(t, R"({"name":"p","author":{"email":}})")));
}

// The skills array may hold 16 entries: d0 to d15 load and adding d16 is refused. All 17 folders
// exist, so only the count can cause the refusal.
TEST(Plugin, SkillsArrayLength) {
  Tree t;
  std::string sixteen = R"({"name":"p","skills":[)";
  // Only the first element goes without a leading comma, giving "d0" through "d15".
  for (int i = 0; i < 16; ++i) sixteen += std::string(i ? "," : "") + "\"d" + std::to_string(i) + "\"";
  for (int i = 0; i < 17; ++i) t.dir("plug/d" + std::to_string(i));
  const std::string seventeen = sixteen + R"(,"d16"]})";
  sixteen += "]}";
  EXPECT_TRUE(discover_plugin(plugin(t, sixteen), opts()).has_value());
  EXPECT_TRUE(unsafe(plugin(t, seventeen)));
}

// A listed path is refused when it uses "..", even one that leads back inside, and when it is
// absolute. It is also refused when it passes through or ends at a link, names a file, or holds a
// NUL. A name that does not exist, or a file used as a folder, is an Os error instead. Extra "./",
// doubled slashes and a trailing slash are accepted.
TEST(Plugin, ListedPathsMustStayInside) {
  Tree t;
  t.skill("outside/skill", skill_text("outside"));
  t.dir("plug/inner/deep");
  t.link("plug/hop", t / "plug/inner");
  t.link("plug/out", t / "outside");
  t.file("plug/a-file", "x");
  for (const char* listed : {"../outside", "inner/../inner", "/etc", "hop", "hop/deep", "out", "a-file"}) {
    EXPECT_TRUE(unsafe(plugin(t, std::string(R"({"name":"p","skills":")") + listed + "\"}"))) << listed;
  }
  // The JSON escape puts a NUL byte into the decoded path, and the path is refused for it.
  EXPECT_TRUE(unsafe(plugin(t, R"({"name":"p","skills":"inner\u0000x"})")));
  EXPECT_EQ(os_error(plugin(t, R"({"name":"p","skills":"nowhere"})")), std::errc::no_such_file_or_directory);
  EXPECT_EQ(os_error(plugin(t, R"({"name":"p","skills":"a-file/x"})")), std::errc::not_a_directory);
  EXPECT_TRUE(discover_plugin(plugin(t, R"({"name":"p","skills":"./inner//deep/"})"), opts()).has_value());
}

// Listed paths may be 512 bytes long. Here 256 "./" pairs resolve to the root and load; one more
// "." makes 513 bytes and is refused, though "./." would still name the root.
TEST(Plugin, ListedPathLength) {
  Tree t;
  t.dir("plug");
  std::string dots;
  while (dots.size() < 512) dots += "./";
  ASSERT_EQ(dots.size(), 512u);
  EXPECT_TRUE(discover_plugin(plugin(t, R"({"name":"p","skills":")" + dots + "\"}"), opts()).has_value());
  EXPECT_TRUE(unsafe(plugin(t, R"({"name":"p","skills":")" + dots + ".\"}")));
}

// The skills folder is read before the listed folders, which only shows once entries run out. With
// a cap of one, only from-skills is found, plus an EntryLimit diagnostic. With room, the results
// are sorted by path, so extra's skill comes first.
TEST(Plugin, SkillsFolderFirstThenListed) {
  Tree t;
  t.skill("plug/skills/from-skills", skill_text("from-skills"));
  t.skill("plug/extra/from-extra", skill_text("from-extra"));
  const auto root = plugin(t, R"({"name":"p","skills":"extra"})");
  const auto both = must(root);
  // Sorted by path: extra/... before skills/...
  EXPECT_EQ(names(both), (std::vector<std::string>{"from-extra", "from-skills"}));
  // With room for one entry only the "skills" folder is read.
  const auto one = must(root, opts(1));
  EXPECT_EQ(names(one), std::vector<std::string>{"from-skills"});
  EXPECT_EQ(one.report.diagnostics, std::vector<Diagnostic>{Diagnostic::EntryLimit});
}

TEST(Plugin, EntryLimitAcrossListedFolders) {
  Tree t;
  t.skill("plug/one/first", skill_text("first"));
  t.skill("plug/two/second", skill_text("second"));
  // The cap spans all listed folders. Once "one" uses it up, "two" yields nothing, and exactly one
  // EntryLimit is reported.
  const auto p = must(plugin(t, R"({"name":"p","skills":["one","two"]})"), opts(1));
  EXPECT_EQ(names(p), std::vector<std::string>{"first"});
  EXPECT_EQ(p.report.diagnostics, std::vector<Diagnostic>{Diagnostic::EntryLimit});
}

TEST(Plugin, RemainingEntriesPassedToDiscovery) {
  Tree t;
  t.skill("plug/one/a", "x");
  t.skill("plug/one/b", "x");
  t.skill("plug/two/c", "x");
  t.skill("plug/two/d", "x");
  const auto p = must(plugin(t, R"({"name":"p","skills":["one","two"]})"), opts(3));
  // "one" gives two skills; "two" is read with one entry left and stops with its own EntryLimit.
  EXPECT_EQ(p.report.skills.size(), 3u);
  // Exactly one EntryLimit is reported, although the limit stopped the read of "two".
  EXPECT_EQ(p.report.diagnostics, std::vector<Diagnostic>{Diagnostic::EntryLimit});
}

// With no skills key, a plugin root holding SKILL.md is read as one skill. The skill is named
// after the root folder, takes the plugin's name as namespace, and gets the digest of the file's
// exact bytes.
TEST(Plugin, RootThatIsItselfASkill) {
  Tree t;
  t.file("root-skill/.claude-plugin/plugin.json", R"({"name":"p"})");
  t.file("root-skill/SKILL.md", "Just text.");
  const auto p = must(t / "root-skill");
  ASSERT_EQ(names(p), std::vector<std::string>{"root-skill"});
  EXPECT_EQ(p.report.skills[0].path, t / "root-skill/SKILL.md");
  EXPECT_EQ(p.report.skills[0].metadata.ns, "p");
  EXPECT_EQ(p.report.skills[0].metadata.content_digest,
            "sha256:" + support::hex_lower(support::sha256("Just text.")));

  // A root folder name that is no valid skill name falls back to the plugin's name.
  t.file("Root_Skill/.claude-plugin/plugin.json", R"({"name":"fallback"})");
  t.file("Root_Skill/SKILL.md", "Just text.");
  // "Root_Skill" breaks the name rules with its upper case and underscore, so the plugin name is
  // used instead.
  EXPECT_EQ(names(must(t / "Root_Skill")), std::vector<std::string>{"fallback"});

  // A "skills" key, even an empty one, keeps the root from being read as a skill.
  t.file("keyed/.claude-plugin/plugin.json", R"({"name":"p","skills":[]})");
  t.file("keyed/SKILL.md", "Just text.");
  EXPECT_TRUE(must(t / "keyed").report.skills.empty());

  // Listing "." explicitly reads the root as one skill too, with its front matter.
  t.file("dotted/.claude-plugin/plugin.json", R"({"name":"p","skills":"."})");
  t.file("dotted/SKILL.md", "---\nname: named\nversion: 2\n---\n");
  const auto dotted = must(t / "dotted");
  ASSERT_EQ(names(dotted), std::vector<std::string>{"named"});
  // The root's front matter supplies both the name and the version, replacing the folder name.
  EXPECT_EQ(dotted.report.skills[0].metadata.version, "2");
}

// A listed folder that is itself a skill is read strictly. A linked SKILL.md, a folder in its
// place, a file over max_bytes, invalid UTF-8, an invalid front-matter name, empty text and a FIFO
// each refuse the whole plugin.
TEST(Plugin, SingleSkillFolderRefusals) {
  // Each case gets a fresh tree whose manifest lists "one"; the lambda shapes the tree, and the
  // result says whether discovery was refused.
  const auto refused_with = [](const std::function<void(Tree&)>& make, const DiscoveryOptions& o = opts()) {
    Tree t;
    t.file("plug/.claude-plugin/plugin.json", R"({"name":"p","skills":"one"})");
    make(t);
    return unsafe(t / "plug", o);
  };
  EXPECT_TRUE(refused_with([](Tree& t) {
    t.file("plug/target.md", "x");
    t.link("plug/one/SKILL.md", t / "plug/target.md");
  }));
  EXPECT_TRUE(refused_with([](Tree& t) { t.dir("plug/one/SKILL.md"); }));
  EXPECT_TRUE(refused_with([](Tree& t) { t.skill("plug/one", std::string(101, 'x')); }, opts(512, 100)));
  EXPECT_TRUE(refused_with([](Tree& t) { t.skill("plug/one", "bad \xFF utf-8"); }));
  EXPECT_TRUE(refused_with([](Tree& t) { t.skill("plug/one", "---\nname: Bad\n---\n"); }));
  EXPECT_TRUE(refused_with([](Tree& t) { t.skill("plug/one", ""); }));
  {
    HangGuard guard(20);
    EXPECT_TRUE(refused_with([](Tree& t) { t.fifo("plug/one/SKILL.md"); }));
  }
  Tree ok;
  ok.file("plug/.claude-plugin/plugin.json", R"({"name":"p","skills":"one"})");
  ok.skill("plug/one", std::string(100, 'x'));
  // 100 bytes under a 100-byte cap loads, so max_bytes is inclusive. The name comes from the
  // folder because the text has no front matter.
  EXPECT_EQ(names(must(ok / "plug", opts(512, 100))), std::vector<std::string>{"one"});
}

// In a scanned folder, the upper-case folder name, the unclosed front matter and the link each add
// one diagnostic while good still loads. "Bad" fails even though its front matter names a valid
// "bad".
TEST(Plugin, CollectionProblemsAreDiagnostics) {
  Tree t;
  t.skill("plug/skills/good", skill_text("good"));
  t.skill("plug/skills/Bad", skill_text("bad"));
  t.skill("plug/skills/broken", "---\nname: x\n");
  t.link("plug/skills/linked", t / "plug/skills/good");
  const auto p = must(plugin(t, R"({"name":"p"})"));
  EXPECT_EQ(names(p), std::vector<std::string>{"good"});
  EXPECT_EQ(p.report.diagnostics.size(), 3u);
}

TEST(Plugin, SameFolderReadOnce) {
  Tree t;
  t.skill("plug/extra/alpha", skill_text("alpha"));
  t.dir("plug/extra/Bad-Name");
  // All four spellings normalize to one folder, which is scanned once. So Bad-Name yields a single
  // diagnostic and alpha has no conflict with itself.
  const auto p = must(plugin(t, R"({"name":"p","skills":["extra","./extra","extra/","extra//."]})"));
  EXPECT_EQ(names(p), std::vector<std::string>{"alpha"});
  EXPECT_EQ(p.report.diagnostics, std::vector<Diagnostic>{Diagnostic::InvalidDirectoryName});
  EXPECT_TRUE(p.report.conflicts.empty());
}

// The skills folder scan and the listed "skills/alpha" both reach the same SKILL.md, which is
// reported once with no conflict.
TEST(Plugin, SameSkillThroughTwoFoldersListedOnce) {
  Tree t;
  t.skill("plug/skills/alpha", skill_text("alpha"));
  const auto p = must(plugin(t, R"({"name":"p","skills":["skills/alpha"]})"));
  EXPECT_EQ(names(p), std::vector<std::string>{"alpha"});
  EXPECT_TRUE(p.report.conflicts.empty());
}

// Same-named skills in different folders both stay in the list, and the name is reported once as a
// conflict in the form "plugin name:skill name".
TEST(Plugin, ConflictAcrossFolders) {
  Tree t;
  t.skill("plug/one/x", skill_text("dup"));
  t.skill("plug/two/y", skill_text("dup"));
  t.skill("plug/two/z", skill_text("solo"));
  const auto p = must(plugin(t, R"({"name":"plug","skills":["one","two"]})"));
  EXPECT_EQ(names(p), (std::vector<std::string>{"dup", "dup", "solo"}));
  EXPECT_EQ(p.report.conflicts, std::vector<std::string>{"plug:dup"});
}

// A "skills" entry at the plugin root must be a real folder: a file, or a link to a folder, is
// refused. A dangling link or a link loop counts as absent. So in the dangling case the root's own
// SKILL.md is read as the skill, and the loop case finds nothing.
TEST(Plugin, WhatNamedSkillsMayBe) {
  {
    Tree t;
    t.file("plug/skills", "a file");
    EXPECT_TRUE(unsafe(plugin(t, R"({"name":"p"})")));
  }
  {
    Tree t;
    t.skill("plug/real/alpha", skill_text("alpha"));
    t.link("plug/skills", t / "plug/real");
    EXPECT_TRUE(unsafe(plugin(t, R"({"name":"p"})")));
  }
  {
    Tree t;
    t.link("plug/skills", t / "plug/nowhere");  // a dangling link does not count
    t.file("plug/SKILL.md", "x");
    const auto p = must(plugin(t, R"({"name":"p"})"));
    EXPECT_EQ(names(p), std::vector<std::string>{"plug"});
  }
  {
    Tree t;
    t.dir("plug");
    t.link("plug/skills", t / "plug/skills");  // a loop of links does not count either
    EXPECT_TRUE(must(plugin(t, R"({"name":"p"})")).report.skills.empty());
  }
}

// The root must be a real folder named directly: a link to it or a file is refused, and a path
// that does not exist is an Os error. This differs from within, which accepts a root given through
// a link. max_entries must lie in 1..10,000 and max_bytes in 1..1,048,576; one past either end is
// refused and the bounds themselves load.
TEST(Plugin, RootAndLimits) {
  Tree t;
  const auto root = plugin(t, R"({"name":"p"})");
  t.link("linked", root);
  t.file("file", "x");
  EXPECT_TRUE(unsafe(t / "linked"));
  EXPECT_TRUE(unsafe(t / "file"));
  EXPECT_EQ(os_error(t / "missing"), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(unsafe(root, opts(0)));
  EXPECT_TRUE(unsafe(root, opts(10'001)));
  EXPECT_TRUE(unsafe(root, opts(512, 0)));
  EXPECT_TRUE(unsafe(root, opts(512, 1'048'577)));
  auto o = opts(10'000, 1'048'576);
  o.ns = ".";  // the namespace of the options is not used, so not checked
  EXPECT_TRUE(discover_plugin(root, o).has_value());
}

// Empty and "." resolve to the root, "." components and extra slashes are dropped, and the last
// component may be a file. Any "..", even one that returns inside, is refused, and so are absolute
// paths, a link at any step (dangling ones included) and an embedded NUL. A name that does not
// exist, or a file used as a folder, is an Os error with the matching errc.
TEST(Within, Rules) {
  Tree t;
  const auto root = t.dir("r");
  t.dir("r/a/b");
  t.file("r/f", "x");
  t.link("r/l", t / "r/a");
  t.link("r/dangling", t / "r/none");
  const std::vector<std::pair<std::string_view, std::filesystem::path>> taken = {
      {"", root}, {".", root}, {"a/./b", root / "a/b"}, {"./a//b/", root / "a/b"}, {"f", root / "f"}};
  for (const auto& [rel, expected] : taken) {
    auto r = within(root, rel);
    ASSERT_TRUE(r) << "\"" << rel << "\": " << r.error().message;
    EXPECT_EQ(*r, expected) << "\"" << rel << "\"";
  }
  const auto refused = [&](std::string_view rel) {
    auto r = within(root, rel);
    return !r && r.error().cause == ErrorCause::InvalidData &&
           r.error().message == "unsupported or unsafe plugin manifest";
  };
  EXPECT_TRUE(refused(".."));
  EXPECT_TRUE(refused("a/.."));
  EXPECT_TRUE(refused("a/../a"));
  EXPECT_TRUE(refused("/"));
  EXPECT_TRUE(refused("/etc"));
  EXPECT_TRUE(refused("l"));
  EXPECT_TRUE(refused("l/b"));
  EXPECT_TRUE(refused("dangling"));
  // The explicit length of 3 keeps the NUL inside the view; built from the literal alone, the view
  // would end after 'a'.
  EXPECT_TRUE(refused(std::string_view("a\0b", 3)));
  auto missing = within(root, "a/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().cause, ErrorCause::Os);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  auto through_file = within(root, "f/x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().code, std::errc::not_a_directory);
}

TEST(Within, RootGivenThroughALink) {
  Tree t;
  t.dir("r/a");
  t.link("via", t / "r");
  // The root itself may be reached through a link; the names below it may not be links.
  auto r = within(t / "via", "a");
  ASSERT_TRUE(r) << r.error().message;
  // The result keeps the link path as given rather than the link's target.
  EXPECT_EQ(*r, t / "via/a");
}

TEST(Json, PluginMetadataValue) {
  using skill_registry::plugin::PluginMetadata;
  const std::vector<PluginMetadata> list{{"p", std::nullopt, "sha256:00"}, {"q", "1.0", "sha256:11"}};
  // Keys come out in alphabetical order, and an absent version is written as null rather than left
  // out.
  EXPECT_EQ(skill_registry::plugin::plugin_metadata_value(list).dump(),
            R"([{"manifest_digest":"sha256:00","name":"p","version":null},)"
            R"({"manifest_digest":"sha256:11","name":"q","version":"1.0"}])");
  EXPECT_EQ(skill_registry::plugin::plugin_metadata_value({}).dump(), "[]");
}

}  // namespace
