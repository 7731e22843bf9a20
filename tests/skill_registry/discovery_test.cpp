// `discover` over fixture trees made in temporary folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "skill_registry/discovery.hpp"
#include "support/digest.hpp"
#include "test_support.hpp"
#include "tree.hpp"

using test_support::HangGuard;
using test_support::listing_order;
using test_support::Tree;
using skill_registry::Diagnostic;
using skill_registry::DiscoveryOptions;
using skill_registry::DiscoveryReport;
using skill_registry::ErrorCause;
using skill_registry::InstallationSource;

namespace {

// Defaults of 512 entries and 262,144 bytes sit inside the accepted ranges that
// LimitsAndNamespaceRefused probes (1 to 10,000 entries, 1 to 1,048,576 bytes). Tests that pass
// only an entry count keep the byte default, so opts(4) still allows 262,144-byte files.
DiscoveryOptions opts(std::size_t entries = 512, std::size_t bytes = 262'144) {
  DiscoveryOptions o;
  o.max_entries = entries;
  o.max_bytes = bytes;
  o.source = InstallationSource::project;
  return o;
}

// A failed discovery is recorded as a test failure with its message, but an empty report is still
// returned. The test then goes on, and its size checks fail instead of dereferencing an error.
DiscoveryReport must(const std::filesystem::path& root, const DiscoveryOptions& o) {
  auto r = skill_registry::discover(root, o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : DiscoveryReport{};
}

// Names come out in report order, so comparing against a vector also checks the order discover
// sorted the skills into.
std::vector<std::string> names(const DiscoveryReport& r) {
  std::vector<std::string> out;
  for (const auto& s : r.skills) out.push_back(s.metadata.name);
  return out;
}

// The diagnostics expected for the entries of `root`, in the file system's order.
std::vector<Diagnostic> in_listing_order(const std::filesystem::path& root,
                                         const std::map<std::string, Diagnostic>& expected) {
  // Diagnostics are reported in the order the directory listing yields entries, not by name. This
  // builds the expected vector in that order and skips listed names that expect none. Example: a
  // listing of fifo, target, missing with no entry for target gives InvalidFile then
  // MissingSkillFile.
  std::vector<Diagnostic> out;
  for (const auto& name : listing_order(root)) {
    if (auto it = expected.find(name); it != expected.end()) out.push_back(it->second);
  }
  return out;
}

// The metadata name is set apart from the folder name, so tests can tell which one discover
// reports.
std::string named(const std::string& name) { return "---\nname: " + name + "\nversion: 1.0\n---\nBody\n"; }

// "plain" has no front matter, and its name falls back to the folder name. Skills are sorted by
// name, so plain comes before two-words. The digest covers the whole file text, front matter
// included.
TEST(Discover, SkillsWithMetadataDigestAndCanonicalPath) {
  Tree t;
  const std::string text = "---\nname: two-words\nversion: 3.1.4\n---\nDoes things.\n";
  t.skill("skills/two-words", text);
  t.skill("skills/plain", "No front matter here.\n");
  auto o = opts();
  o.source = InstallationSource::other_local;
  // The source in the options is copied into every skill's metadata, as the plain skill's check
  // shows.
  const auto r = must(t / "skills", o);
  ASSERT_EQ(r.skills.size(), 2u);
  EXPECT_TRUE(r.diagnostics.empty());
  EXPECT_TRUE(r.conflicts.empty());
  const auto& plain = r.skills[0];
  EXPECT_EQ(plain.metadata.name, "plain");
  EXPECT_FALSE(plain.metadata.version);
  EXPECT_FALSE(plain.metadata.ns);
  EXPECT_EQ(plain.metadata.source, InstallationSource::other_local);
  const auto& two = r.skills[1];
  EXPECT_EQ(two.metadata.name, "two-words");
  EXPECT_EQ(two.metadata.version, "3.1.4");
  EXPECT_EQ(two.metadata.content_digest, "sha256:" + support::hex_lower(support::sha256(text)));
  EXPECT_EQ(two.path, t.root() / "skills/two-words/SKILL.md");
}

// Only the root itself must not be a link. A linked parent is resolved, and the reported path runs
// through "real", not "via".
TEST(Discover, RootReachedThroughALinkedParentGivesCanonicalPaths) {
  Tree t;
  t.skill("real/skills/alpha", named("alpha"));
  t.link("via", t / "real");
  const auto r = must(t / "via/skills", opts());
  ASSERT_EQ(r.skills.size(), 1u);
  EXPECT_EQ(r.skills[0].path, t.root() / "real/skills/alpha/SKILL.md");
}

// Four links (to a skill, dangling, to itself, and out of the root) each give one SymlinkSkipped.
// The loose file and the fifo give no diagnostic at all.
TEST(Discover, LooseFileIgnoredSymlinksSkipped) {
  Tree t;
  const auto root = t.dir("skills");
  t.skill("skills/good", named("good"));
  t.file("skills/README.md", "loose file");
  t.fifo("skills/pipe");  // not a directory: ignored, and never opened
  t.link("skills/linked", t / "skills/good");
  t.link("skills/dangling", t / "nowhere");
  t.link("skills/loop", t / "skills/loop");
  t.skill("outside/escape", named("escape"));
  t.link("skills/escape", t / "outside/escape");
  // The guard is held across the scan because opening the fifo or following the loop could
  // otherwise stall the test.
  HangGuard guard(20);
  const auto r = must(root, opts());
  EXPECT_EQ(names(r), std::vector<std::string>{"good"});
  EXPECT_EQ(r.diagnostics, std::vector<Diagnostic>(4, Diagnostic::SymlinkSkipped));
}

// The seven folders cover upper case, a leading, trailing or doubled hyphen, an underscore, and
// non-ASCII bytes. Each is refused by its folder name even though its SKILL.md is valid.
TEST(Discover, DirectoryNames) {
  Tree t;
  const auto root = t.dir("skills");
  for (const char* bad : {"Upper", "-lead", "trail-", "dou--ble", "under_score", "caf\xC3\xA9", "bad\xFFname"}) {
    t.skill(std::string("skills/") + bad, named("fine"));
  }
  // A valid folder name with no front matter still yields a skill named after the folder.
  t.skill("skills/two-words", "no front matter");
  const auto r = must(root, opts());
  EXPECT_EQ(names(r), std::vector<std::string>{"two-words"});
  EXPECT_EQ(r.diagnostics, std::vector<Diagnostic>(7, Diagnostic::InvalidDirectoryName));
}

TEST(Discover, SkillFileKinds) {
  Tree t;
  const auto root = t.dir("skills");
  t.dir("skills/missing");
  t.file("skills/missing/skill.md", "lower-case name is another file");
  t.skill("skills/target", named("target"));
  t.link("skills/linked/SKILL.md", t / "skills/target/SKILL.md");
  t.link("skills/dangling/SKILL.md", t / "nowhere");
  t.dir("skills/directory/SKILL.md");
  t.fifo("skills/fifo/SKILL.md");
  t.file("skills/loose-file", "a file, not a folder: ignored");
  HangGuard guard(20);
  const auto r = must(root, opts());
  EXPECT_EQ(names(r), std::vector<std::string>{"target"});
  EXPECT_EQ(r.diagnostics, in_listing_order(root, {
                                                      {"missing", Diagnostic::MissingSkillFile},
                                                      {"linked", Diagnostic::SymlinkSkipped},
                                                      {"dangling", Diagnostic::SymlinkSkipped},
                                                      {"directory", Diagnostic::InvalidFile},
                                                      {"fifo", Diagnostic::InvalidFile},
                                                  }));
}

// With a 100-byte limit, a 100-byte file is accepted and a 101-byte one gives FileTooLarge.
TEST(Discover, SizeLimitIsInclusive) {
  Tree t;
  const auto root = t.dir("skills");
  t.skill("skills/exact", std::string(100, 'x'));
  t.skill("skills/over", std::string(101, 'x'));
  const auto r = must(root, opts(512, 100));
  EXPECT_EQ(names(r), std::vector<std::string>{"exact"});
  EXPECT_EQ(r.diagnostics, std::vector<Diagnostic>{Diagnostic::FileTooLarge});
}

// Quoted names are unquoted, and CRLF endings are accepted, as the version "9" shows. The indented
// and spaced keys are not read as names, so those skills fall back to their folder names. An empty
// file, an unclosed block, a one-sided quote and a backslash in double quotes are InvalidMetadata.
// A non-UTF-8 byte is InvalidUtf8.
TEST(Discover, Utf8AndMetadataFailures) {
  Tree t;
  const auto root = t.dir("skills");
  t.skill("skills/latin1", "---\nname: caf\xE9\n---\n");
  t.skill("skills/unclosed", "---\nname: unclosed\n");
  t.skill("skills/empty", "");
  t.skill("skills/one-sided", "---\nname: 'one-sided\n---\n");
  t.skill("skills/backslash", "---\nname: \"back\\slash\"\n---\n");
  t.skill("skills/single", "---\nname: 'single-q'\n---\n");
  t.skill("skills/double", "---\nname: \"double-q\"\n---\n");
  t.skill("skills/indented", "---\n  name: Bad\n---\n");
  t.skill("skills/spaced", "---\nname : Bad\n---\n");
  t.skill("skills/crlf", "---\r\nname: crlf-name\r\nversion: 9\r\n---\r\n");
  const auto r = must(root, opts());
  EXPECT_EQ(names(r), (std::vector<std::string>{"crlf-name", "double-q", "indented", "single-q", "spaced"}));
  EXPECT_EQ(r.skills[0].metadata.version, "9");
  EXPECT_EQ(r.diagnostics, in_listing_order(root, {
                                                      {"latin1", Diagnostic::InvalidUtf8},
                                                      {"unclosed", Diagnostic::InvalidMetadata},
                                                      {"empty", Diagnostic::InvalidMetadata},
                                                      {"one-sided", Diagnostic::InvalidMetadata},
                                                      {"backslash", Diagnostic::InvalidMetadata},
                                                  }));
}

// Every entry counts toward max_entries, loose files included. Four skills plus one file is
// exactly 5 entries, so no EntryLimit.
TEST(Discover, ExactlyMaxEntriesGivesNoEntryLimit) {
  Tree t;
  const auto root = t.dir("skills");
  for (int i = 0; i < 4; ++i) t.skill("skills/s" + std::to_string(i), "x");
  t.file("skills/loose", "files count too");
  const auto r = must(root, opts(5));
  EXPECT_EQ(r.skills.size(), 4u);
  EXPECT_TRUE(r.diagnostics.empty());
}

// Seven entries with a limit of 4: only the first four in listing order are examined. If "loose"
// is among them, it adds no skill. Example: s3, loose, s0, s5 gives s0, s3, s5 after sorting. One
// EntryLimit is reported, not one per dropped entry.
TEST(Discover, OneMoreEntryGivesOneEntryLimitInListingOrder) {
  Tree t;
  const auto root = t.dir("skills");
  for (int i = 0; i < 6; ++i) t.skill("skills/s" + std::to_string(i), "x");
  t.file("skills/loose", "a file");
  const auto order = listing_order(root);
  ASSERT_EQ(order.size(), 7u);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 4; ++i) {
    if (order[i] != "loose") expected.push_back(order[i]);
  }
  std::sort(expected.begin(), expected.end());
  const auto r = must(root, opts(4));
  EXPECT_EQ(names(r), expected);
  EXPECT_EQ(r.diagnostics, std::vector<Diagnostic>{Diagnostic::EntryLimit});
}

// With a limit of 1, only the first listed folder is examined, and its folder name becomes the
// skill name.
TEST(Discover, EntryLimitOfOne) {
  Tree t;
  const auto root = t.dir("skills");
  t.skill("skills/a", "x");
  t.skill("skills/b", "x");
  const auto r = must(root, opts(1));
  EXPECT_EQ(r.skills.size(), 1u);
  EXPECT_EQ(r.skills[0].metadata.name, listing_order(root)[0]);
  EXPECT_EQ(r.diagnostics, std::vector<Diagnostic>{Diagnostic::EntryLimit});
}

// Equal names are ordered by path, so aa precedes zz, and each conflicting name is reported once.
// With a namespace set, every skill carries it and conflicts read "ns:name", with the namespace's
// case kept.
TEST(Discover, SortedByNameThenPathAndConflicts) {
  Tree t;
  const auto root = t.dir("skills");
  t.skill("skills/zz", named("same"));
  t.skill("skills/aa", named("same"));
  t.skill("skills/ab", named("b"));
  t.skill("skills/b-c", named("ab"));
  t.skill("skills/c", named("a"));
  const auto r = must(root, opts());
  EXPECT_EQ(names(r), (std::vector<std::string>{"a", "ab", "b", "same", "same"}));
  EXPECT_EQ(r.skills[3].path, root / "aa/SKILL.md");
  EXPECT_EQ(r.skills[4].path, root / "zz/SKILL.md");
  EXPECT_EQ(r.conflicts, std::vector<std::string>{"same"});

  auto o = opts();
  o.ns = "My.Tools";
  const auto n = must(root, o);
  EXPECT_EQ(n.conflicts, std::vector<std::string>{"My.Tools:same"});
  for (const auto& s : n.skills) EXPECT_EQ(s.metadata.ns, "My.Tools");
}

// Three zeta skills and two alpha skills give each name once, sorted by bytes rather than by how
// often or where they appear.
TEST(Discover, ConflictsInByteOrderEachOnce) {
  Tree t;
  const auto root = t.dir("skills");
  for (const char* d : {"a1", "a2", "a3", "b1", "b2"}) {
    t.skill(std::string("skills/") + d, named(d[0] == 'a' ? "zeta" : "alpha"));
  }
  const auto r = must(root, opts());
  EXPECT_EQ(r.conflicts, (std::vector<std::string>{"alpha", "zeta"}));
}

// A linked root and a file root are invalid input with the same text. A missing root is an OS
// error with ENOENT. A path holding a NUL byte (the string is 8 bytes long) is an OS error with
// EINVAL.
TEST(Discover, RootErrors) {
  Tree t;
  t.skill("skills/a", "x");
  t.link("linked", t / "skills");
  t.file("file", "not a folder");

  auto linked = skill_registry::discover(t / "linked", opts());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().cause, ErrorCause::InvalidInput);
  EXPECT_EQ(linked.error().message, "approved root must be a real directory");

  auto file = skill_registry::discover(t / "file", opts());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "approved root must be a real directory");

  auto missing = skill_registry::discover(t / "missing", opts());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().cause, ErrorCause::Os);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  auto nul = skill_registry::discover(std::string("skills\0x", 8), opts());
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().cause, ErrorCause::Os);
  EXPECT_EQ(nul.error().code, std::errc::invalid_argument);
}

// Rejected are 0 or more than 10,000 entries, 0 or more than 1,048,576 bytes, and a namespace that
// is ".", "..", empty, longer than 64 bytes, or contains a colon. The bounds themselves are
// accepted.
TEST(Discover, LimitsAndNamespaceRefused) {
  Tree t;
  const auto root = t.dir("skills");
  const auto refused = [&](const DiscoveryOptions& o) {
    auto r = skill_registry::discover(root, o);
    return !r && r.error().cause == ErrorCause::InvalidInput &&
           r.error().message == "invalid discovery limits or namespace";
  };
  EXPECT_TRUE(refused(opts(0)));
  EXPECT_TRUE(refused(opts(10'001)));
  EXPECT_TRUE(refused(opts(512, 0)));
  EXPECT_TRUE(refused(opts(512, 1'048'577)));
  for (std::string ns : {std::string("."), std::string(".."), std::string(65, 'n'), std::string(""),
                         std::string("a:b")}) {
    auto o = opts();
    o.ns = ns;
    EXPECT_TRUE(refused(o)) << ns;
  }
  // Limits are checked before the root: a missing root with bad limits is still "invalid ... limits".
  auto early = skill_registry::discover(t / "missing", opts(0));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "invalid discovery limits or namespace");

  auto o = opts(10'000, 1'048'576);
  o.ns = std::string(64, 'n');
  EXPECT_TRUE(skill_registry::discover(root, o).has_value());
  EXPECT_TRUE(skill_registry::discover(root, opts(1, 1)).has_value());
}

// Runs discover in a child process that can open only `free_slots` more descriptors, and reports whether the
// report held exactly `skills` skills and the diagnostics `expected`. As root no mode bit stops a read, so a
// descriptor limit does.
bool with_descriptor_room(const std::filesystem::path& root, int free_slots, std::size_t skills,
                          const std::vector<Diagnostic>& expected) {
  // The child uses _exit, so it skips the atexit handlers and stdio buffers it inherited from the
  // test process. Exit codes: 3 means setrlimit failed, 2 means discovery failed, 1 means a
  // mismatch and 0 means a match.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int limit = 0;
    // This counts descriptor numbers upward from 0 until free_slots unused ones are passed.
    // Example: with 0 to 2 open and free_slots 2, fds 3 and 4 are free and limit ends at 5. Only
    // two more opens can then succeed.
    for (int free = 0; free < free_slots; ++limit) {
      if (::fcntl(limit, F_GETFD) < 0) ++free;
    }
    const rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(3);
    auto r = skill_registry::discover(root, opts());
    ::_exit(!r ? 2 : r->diagnostics == expected && r->skills.size() == skills ? 0 : 1);
  }
  int status = 0;
  // A failed fork or wait counts as a mismatch, as does a child killed by a signal.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Discover, ReadFailedWhenTheSkillFileCannotBeOpened) {
  Tree t;
  const auto root = t.dir("skills");
  t.skill("skills/alpha", named("alpha"));
  // The root holds one descriptor throughout (its listing a second one, closed once read); the child folder
  // takes the second, so SKILL.md finds none left.
  EXPECT_TRUE(with_descriptor_room(root, 2, 0, {Diagnostic::ReadFailed}));
  // A third free descriptor is enough for SKILL.md to open.
  EXPECT_TRUE(with_descriptor_room(root, 3, 1, {}));  // room enough: the skill
}

// A skill folder that may be searched but not listed still holds a skill: only its SKILL.md is wanted. Root
// passes every mode bit, so the scan runs as an ordinary user.
TEST(Discover, ASkillFolderThatCanOnlyBeSearchedIsRead) {
  Tree t;
  const auto root = t.dir("skills");
  t.skill("skills/alpha", named("alpha"));
  t.skill("skills/beta", named("beta"));
  ::chmod((root / "alpha").c_str(), 0111);
  ::chmod((root / "beta").c_str(), 0);  // neither: the file is out of reach
  // The callback's return value is the result compared below: 0 if only alpha is found with one
  // ReadFailed, 1 for another report, 2 if discovery failed.
  const int rc = test_support::as_ordinary_user({t.root()}, [&] {
    auto r = skill_registry::discover(root, opts());
    if (!r) return 2;
    return names(*r) == std::vector<std::string>{"alpha"} && r->diagnostics == std::vector{Diagnostic::ReadFailed}
               ? 0
               : 1;
  });
  // The test is skipped, not failed, when no ordinary user exists to drop to.
  if (rc == test_support::NO_ORDINARY_USER) GTEST_SKIP() << "no ordinary user to run the permission case as";
  EXPECT_EQ(rc, 0);
}

TEST(Discover, EmptyRoot) {
  Tree t;
  const auto r = must(t.dir("empty"), opts());
  // An empty root gives an all-default report: no skills, diagnostics or conflicts.
  EXPECT_EQ(r, DiscoveryReport{});
}

// At most limit plus one bytes are read, so a longer result shows that the file is too large
// without reading all of it. A 10-byte file gives 10 bytes at limit 9 and 5 bytes at limit 4.
TEST(ReadBounded, ReadsAtMostLimitPlusOne) {
  Tree t;
  const auto f = t.file("f", std::string(10, 'x'));
  EXPECT_EQ(skill_registry::read_bounded(f, 20)->size(), 10u);
  EXPECT_EQ(skill_registry::read_bounded(f, 10)->size(), 10u);
  EXPECT_EQ(skill_registry::read_bounded(f, 9)->size(), 10u);
  EXPECT_EQ(skill_registry::read_bounded(f, 4)->size(), 5u);
}

// A link is refused with the same code a link loop gives, rather than followed. A fifo is an OS
// error with EINVAL instead of blocking. A directory is refused, and a missing file gives ENOENT.
TEST(ReadBounded, RefusesLinksFifosAndFolders) {
  Tree t;
  const auto f = t.file("f", "x");
  const auto link = t.link("link", f);
  const auto fifo = t.fifo("fifo");
  HangGuard guard(20);
  auto l = skill_registry::read_bounded(link, 10);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().code, std::errc::too_many_symbolic_link_levels);
  auto p = skill_registry::read_bounded(fifo, 10);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().cause, ErrorCause::Os);
  EXPECT_EQ(p.error().code, std::errc::invalid_argument);
  EXPECT_FALSE(skill_registry::read_bounded(t.root(), 10));
  auto m = skill_registry::read_bounded(t / "missing", 10);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, std::errc::no_such_file_or_directory);
}

TEST(Json, SkillMetadataObject) {
  skill_registry::SkillMetadata m;
  m.name = "alpha";
  m.source = InstallationSource::other_local;
  m.content_digest = "sha256:00";
  const auto v = skill_registry::skill_metadata_value(m);
  // Keys are dumped in sorted order, and an absent namespace or version is written as null.
  EXPECT_EQ(v.dump(),
            R"({"content_digest":"sha256:00","name":"alpha","namespace":null,"source":"other_local","version":null})");
  m.ns = "plug";
  m.version = "1";
  m.source = InstallationSource::plugin;
  // The list form wraps each object in a JSON array.
  EXPECT_EQ(skill_registry::skill_metadata_values({m}).dump(),
            R"([{"content_digest":"sha256:00","name":"alpha","namespace":"plug","source":"plugin","version":"1"}])");
  EXPECT_EQ(skill_registry::source_name(InstallationSource::project), "project");
  EXPECT_EQ(skill_registry::source_name(InstallationSource::user), "user");
}

TEST(Names, DiagnosticTexts) {
  using skill_registry::diagnostic_name;
  // Each diagnostic's text is its enumerator's name.
  EXPECT_EQ(diagnostic_name(Diagnostic::EntryLimit), "EntryLimit");
  EXPECT_EQ(diagnostic_name(Diagnostic::SymlinkSkipped), "SymlinkSkipped");
  EXPECT_EQ(diagnostic_name(Diagnostic::InvalidDirectoryName), "InvalidDirectoryName");
  EXPECT_EQ(diagnostic_name(Diagnostic::MissingSkillFile), "MissingSkillFile");
  EXPECT_EQ(diagnostic_name(Diagnostic::InvalidFile), "InvalidFile");
  EXPECT_EQ(diagnostic_name(Diagnostic::FileTooLarge), "FileTooLarge");
  EXPECT_EQ(diagnostic_name(Diagnostic::InvalidUtf8), "InvalidUtf8");
  EXPECT_EQ(diagnostic_name(Diagnostic::InvalidMetadata), "InvalidMetadata");
  EXPECT_EQ(diagnostic_name(Diagnostic::ReadFailed), "ReadFailed");
}

}  // namespace
