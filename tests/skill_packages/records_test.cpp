/*
 * Tests the on-disk record layer: the manifest of installed skill packages and the single
 * pending-package record. It checks their exact text forms, which inputs the parsers accept or
 * refuse, and that printed text parses back to an equal value. Fixture tests check how the record
 * files in the private directory are read when absent, linked, special or oversized, and that
 * saving gives mode 0600. They also cover the guards ensure_can_forget and the exclusive package
 * lock. Other tests check recovery folder names for each Kind, and that the skills root under the
 * project must be made of real directories.
 */
#include "skill_monitor/packages/records.hpp"

#include <sys/stat.h>

#include "packages_fixture.hpp"
#include "skill_monitor/packages/texts.hpp"

namespace packages_test {
namespace {

namespace text = pk::text;

// Builds one record with a plain file entry, a directory entry whose key ends in "/", and
// 64-character placeholder hash strings. The text tests and the forget test both use it.
pk::Installed demo() {
  return pk::Installed{"demo", "1.0", {{"SKILL.md", std::string(64, 'a')}, {"docs/", std::string(64, 'b')}},
                       std::string(64, 'c')};
}

TEST(ManifestText, GoldenBytes) {
  // zeta is given first, but the golden text lists "demo" before "zeta", so entries come out in
  // key order. zeta's missing version prints as null and its empty file map as {}.
  pk::Manifest two{{"zeta", {"zeta", std::nullopt, {}, std::string(64, 'd')}}, {"demo", demo()}};
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  EXPECT_EQ(pk::manifest_text(two),
            "{\n"
            "  \"demo\": {\n"
            "    \"name\": \"demo\",\n"
            "    \"version\": \"1.0\",\n"
            "    \"files\": {\n"
            "      \"SKILL.md\": \"" + a + "\",\n"
            "      \"docs/\": \"" + b + "\"\n"
            "    },\n"
            "    \"digest\": \"" + c + "\"\n"
            "  },\n"
            "  \"zeta\": {\n"
            "    \"name\": \"zeta\",\n"
            "    \"version\": null,\n"
            "    \"files\": {},\n"
            "    \"digest\": \"" + d + "\"\n"
            "  }\n"
            "}");
  // An empty manifest prints as bare braces with no newline, the same bytes save_manifest writes
  // in the test below.
  EXPECT_EQ(pk::manifest_text({}), "{}");
  // The printed text must parse back to an equal manifest, so every field the writer emits is one
  // the reader takes.
  auto back = pk::parse_manifest(pk::manifest_text(two));
  ASSERT_TRUE(back) << message(back);
  EXPECT_EQ(*back, two);
}

TEST(PendingText, CompactInDeclaredOrderWithNulls) {
  // A removal record: before is set, after and stage are null, and old names the moved-away tree.
  pk::PendingPackage removal{"demo", demo(), std::nullopt, std::nullopt, ".monitor-removed-x"};
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  // Unlike the manifest, pending text is a single line with no spaces. Fields appear in the order
  // name, before, after, stage, old, and empty optionals are written as null rather than left out.
  EXPECT_EQ(pk::pending_text(removal),
            R"({"name":"demo","before":{"name":"demo","version":"1.0","files":{"SKILL.md":")" + a +
                R"(","docs/":")" + b + R"("},"digest":")" + c +
                R"("},"after":null,"stage":null,"old":".monitor-removed-x"})");
  auto back = pk::parse_pending(pk::pending_text(removal));
  ASSERT_TRUE(back) << message(back);
  EXPECT_EQ(*back, removal);
}

TEST(ManifestText, ReadingRules) {
  const std::string h(64, 'a');
  const std::string entry = R"({"name":"demo","files":{"SKILL.md":")" + h + R"("},"digest":")" + h + R"("})";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // The manifest reader tolerates a missing version and unknown keys inside a record. It refuses
  // duplicate keys at either level, wrongly typed fields and a non-object top level.
  const Case cases[] = {
      {"version missing", R"({"demo":)" + entry + "}", true},
      {"unknown key in a record", R"({"demo":{"extra":1,)" + entry.substr(1) + "}", true},
      {"repeated outer key", R"({"demo":)" + entry + R"(,"demo":)" + entry + "}", false},
      {"repeated key in a record", R"({"demo":{"name":"demo",)" + entry.substr(1) + "}", false},
      {"key differs from the record's name (read, acted on by nothing)", R"({"other":)" + entry + "}", true},
      {"files not an object", R"({"demo":{"name":"demo","files":[],"digest":"x"}})", false},
      {"digest missing", R"({"demo":{"name":"demo","files":{}}})", false},
      {"version a number", R"({"demo":{"name":"demo","version":1,"files":{},"digest":"x"}})", false},
      {"not an object", "[]", false},
  };
  for (const Case& c : cases) {
    auto read = pk::parse_manifest(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.what;
    // The message is checked only when a failure was expected and happened, so a wrongly accepted
    // case is reported once, by the has_value check.
    if (!c.ok && !read) {
      EXPECT_EQ(read.error().message, sm::text::GENERIC) << c.what;
    }
  }
  // What the format does not name is lost on the next rewrite; a missing version is written as null.
  auto read = pk::parse_manifest(R"({"demo":{"extra":1,)" + entry.substr(1) + "}");
  ASSERT_TRUE(read);
  // The unknown "extra" key was accepted on reading but is absent from the rewritten text.
  EXPECT_EQ(pk::manifest_text(*read).find("extra"), std::string::npos);
  EXPECT_NE(pk::manifest_text(*read).find("\"version\": null"), std::string::npos);
}

TEST(PendingText, ReadingRules) {
  // The pending reader is stricter than the manifest reader: name alone is enough, but an unknown
  // key is refused even with a null value. A missing name, a repeated key and a non-string stage
  // are refused too.
  EXPECT_TRUE(pk::parse_pending(R"({"name":"demo"})"));
  EXPECT_FALSE(pk::parse_pending(R"({"name":"demo","extra":null})"));
  EXPECT_FALSE(pk::parse_pending(R"({"before":null})"));
  EXPECT_FALSE(pk::parse_pending(R"({"name":"demo","name":"demo"})"));
  EXPECT_FALSE(pk::parse_pending(R"({"name":"demo","stage":7})"));
}

class RecordFiles : public PackagesTest {};

// A missing manifest reads as an empty map, and a missing transaction reads as success holding an
// empty optional.
TEST_F(RecordFiles, AbsentOnlyWhenNoSuchFile) {
  auto empty = pk::manifest(priv);
  ASSERT_TRUE(empty) << message(empty);
  EXPECT_TRUE(empty->empty());
  auto none = pk::pending_package(priv);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  fs::create_symlink(tmp / "nowhere", priv / pk::MANIFEST_FILE);
  // A dangling link at the manifest path is treated like no file. A link to a valid file, in the
  // next test, is refused instead.
  EXPECT_TRUE(pk::manifest(priv)) << "a dangling link reads as no manifest";
  fs::remove(priv / pk::MANIFEST_FILE);

  // A private directory path that runs through a file: not "no such file", so not an empty manifest.
  spit(tmp / "plain", "x");
  // Both readers fail with GENERIC here, not UNSAFE_PATH and not an empty result.
  EXPECT_EQ(message(pk::manifest(tmp / "plain")), sm::text::GENERIC);
  EXPECT_EQ(message(pk::pending_package(tmp / "plain")), sm::text::GENERIC);
}

TEST_F(RecordFiles, LinksAndSpecialFilesAreRefused) {
  spit(tmp / "valid.json", "{}");
  fs::create_symlink(tmp / "valid.json", priv / pk::MANIFEST_FILE);
  EXPECT_EQ(message(pk::manifest(priv)), sm::text::UNSAFE_PATH);
  fs::remove(priv / pk::MANIFEST_FILE);
  // A FIFO at the transaction path is refused with the same UNSAFE_PATH text as a link, so only
  // regular files are read as records.
  ASSERT_EQ(::mkfifo((priv / pk::TRANSACTION_FILE).c_str(), 0600), 0);
  EXPECT_EQ(message(pk::pending_package(priv)), sm::text::UNSAFE_PATH);
}

TEST_F(RecordFiles, SizeLimits) {
  // "{}" plus RECORD_LIMIT - 2 spaces is exactly RECORD_LIMIT bytes and is accepted. One more
  // space is refused, so the limit is inclusive. The transaction reader has its own too-long text.
  const std::string at_limit = "{}" + std::string(pk::RECORD_LIMIT - 2, ' ');
  spit(priv / pk::MANIFEST_FILE, at_limit);
  EXPECT_TRUE(pk::manifest(priv));
  spit(priv / pk::MANIFEST_FILE, at_limit + " ");
  EXPECT_EQ(message(pk::manifest(priv)), text::MANIFEST_TOO_LONG);
  spit(priv / pk::TRANSACTION_FILE, R"({"name":"demo"})" + std::string(pk::RECORD_LIMIT, ' '));
  EXPECT_EQ(message(pk::pending_package(priv)), text::RECORD_TOO_LONG);
}

TEST_F(RecordFiles, SavedFilesArePrivateAndEmptyManifestIsBraces) {
  ASSERT_TRUE(pk::save_manifest(priv, {}));
  EXPECT_EQ(slurp(priv / pk::MANIFEST_FILE), "{}");
  EXPECT_EQ(mode_of(priv / pk::MANIFEST_FILE), 0600u);
}

// Forgetting passes with no manifest or an empty one. It fails with FORGET_MANAGED while any skill
// is recorded. It fails with FORGET_PENDING while the transaction path exists, even as a dangling
// link, unlike the manifest read at the top of the file.
TEST_F(RecordFiles, ForgettingIsRefusedWhileSkillsAreManagedOrARecordExists) {
  EXPECT_TRUE(pk::ensure_can_forget(priv));
  ASSERT_TRUE(pk::save_manifest(priv, {{"demo", demo()}}));
  EXPECT_EQ(message(pk::ensure_can_forget(priv)), text::FORGET_MANAGED);
  ASSERT_TRUE(pk::save_manifest(priv, {}));
  EXPECT_TRUE(pk::ensure_can_forget(priv));
  fs::create_symlink(tmp / "nowhere", priv / pk::TRANSACTION_FILE);
  EXPECT_EQ(message(pk::ensure_can_forget(priv)), text::FORGET_PENDING);
}

TEST(RecoveryNames, OnlyTheirOwnKindAndAUuid) {
  const std::string u = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string stored;
    pk::Kind kind;
    bool ok;
  };
  // A name is accepted only for its own Kind, with the uuid hyphenated, bare hex, braced or in urn
  // form. Path separators, traversal and an empty uuid are refused. Only Stage may put a decimal
  // inode before the uuid, with no leading zero and not empty.
  const Case cases[] = {
      {".monitor-stage-" + u, pk::Kind::Stage, true},
      {".monitor-stage-0f8fad5bd9cb469fa16570867728950e", pk::Kind::Stage, true},
      {".monitor-stage-{" + u + "}", pk::Kind::Stage, true},
      {".monitor-stage-urn:uuid:" + u, pk::Kind::Stage, true},
      {".monitor-previous-" + u, pk::Kind::Previous, true},
      {".monitor-removed-" + u, pk::Kind::Removed, true},
      {".monitor-previous-" + u, pk::Kind::Stage, false},
      {".monitor-stage-../../etc", pk::Kind::Stage, false},
      {".monitor-stage-" + u + "/x", pk::Kind::Stage, false},
      {"../.monitor-stage-" + u, pk::Kind::Stage, false},
      {".monitor-stage-", pk::Kind::Stage, false},
      // A stage also carries the inode of the folder made for it.
      {".monitor-stage-48213-" + u, pk::Kind::Stage, true},
      {".monitor-stage-048213-" + u, pk::Kind::Stage, false},
      {".monitor-stage--" + u, pk::Kind::Stage, false},
      {".monitor-stage-48213-" + u + "x", pk::Kind::Stage, false},
      {".monitor-previous-48213-" + u, pk::Kind::Previous, false},
  };
  for (const Case& c : cases) {
    auto r = pk::recovery_file(c.stored, c.kind);
    EXPECT_EQ(r.has_value(), c.ok) << c.stored;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message, text::INVALID_RECOVERY_PATH);
    }
  }
  // Two calls give different names, and each passes recovery_file for its kind.
  auto a = pk::recovery_path(pk::Kind::Stage);
  auto b = pk::recovery_path(pk::Kind::Stage);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(pk::recovery_file(*a, pk::Kind::Stage));
  // stage_path puts the inode in the name and stage_inode reads it back. A stage name made without
  // one gives nullopt.
  auto named = pk::stage_path(48213);
  ASSERT_TRUE(named);
  EXPECT_TRUE(pk::recovery_file(*named, pk::Kind::Stage));
  EXPECT_EQ(pk::stage_inode(*named), ino_t{48213});
  EXPECT_EQ(pk::stage_inode(*a), std::nullopt);
}

// With nothing on disk, target_root succeeds with claude false and path project/.claude/skills. A
// linked .claude, or a linked skills folder under a real .claude, is refused as SYMLINK.
TEST_F(RecordFiles, SkillsRootMustBeRealFolders) {
  auto none = pk::target_root(project);
  ASSERT_TRUE(none) << message(none);
  EXPECT_FALSE(none->claude);
  EXPECT_EQ(none->path, project / ".claude" / "skills");

  fs::create_directories(tmp / "outside" / "skills");
  fs::create_directory_symlink(tmp / "outside", claude());
  EXPECT_EQ(message(pk::target_root(project)), sm::text::SYMLINK);
  fs::remove(claude());
  fs::create_directories(claude());
  fs::create_directory_symlink(tmp / "outside" / "skills", skills());
  EXPECT_EQ(message(pk::target_root(project)), sm::text::SYMLINK);
}

// A second lock while the first is held fails at once with BUSY. Resetting the held handle
// releases the lock, so a new one succeeds. The lock file is created with mode 0600.
TEST_F(RecordFiles, PackageLockIsExclusiveAndPrivate) {
  auto first = pk::package_lock(priv);
  ASSERT_TRUE(first) << message(first);
  EXPECT_EQ(message(pk::package_lock(priv)), sm::text::BUSY);
  EXPECT_EQ(mode_of(priv / pk::LOCK_FILE), 0600u);
  first->reset();
  EXPECT_TRUE(pk::package_lock(priv));
}

}  // namespace
}  // namespace packages_test
