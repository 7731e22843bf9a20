/*
 * Tests recover_package, which completes or undoes an interrupted install, update or removal of
 * one skill, using the pending record, the manifest entry and the folders on disk. A table lays
 * out each point where such a change can stop and runs recovery twice. Each row expects either a
 * refusal that leaves everything as found, or a success that clears the record and leaves only the
 * wanted skill folder. Further tests cover malformed records, the clean-up of leftover stage,
 * trash and temporary files, and the modified flag in the installed() listing.
 */
#include "skill_monitor/packages/recovery.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "packages_fixture.hpp"
#include "skill_monitor/packages/texts.hpp"

namespace packages_test {
namespace {

namespace text = pk::text;

// B is the tree before an update and A the tree after it. The EDITED_ variants differ only in file
// contents a user could change. UNMANAGED is a skill no record describes.
const pk::FileMap B{{"SKILL.md", skill_md("demo", "1")}, {"docs/", ""}, {"docs/a.md", "old docs"}};
const pk::FileMap A{{"SKILL.md", skill_md("demo", "2")}, {"notes.txt", "new"}};
const pk::FileMap EDITED_B{{"SKILL.md", skill_md("demo", "1")}, {"docs/", ""}, {"docs/a.md", "user's docs"}};
const pk::FileMap EDITED_A{{"SKILL.md", skill_md("demo", "2")}, {"notes.txt", "user's notes"}};
const pk::FileMap UNMANAGED{{"SKILL.md", skill_md("demo", "mine")}};

// Op decides which sides the pending record holds. Identical is an update whose after equals
// before. Entry is what the manifest holds for "demo" when recovery starts.
enum class Op { Install, Update, Removal, Identical };
enum class Entry { Absent, Before, After, Other };

struct Row {
  const char* what;
  Op op;
  Entry entry;
  // target is skills/demo, old is the moved-away tree and stage is the new tree. nullopt means
  // that folder is absent.
  std::optional<pk::FileMap> target, old, stage;
  std::string_view refusal;               // empty: recovery succeeds
  // When this is nullopt, skills/demo must be absent.
  std::optional<pk::FileMap> want_target;  // after a success; old and stage folders are then gone
};

class Recovery : public PackagesTest {
 protected:
  const std::string stage_name = ".monitor-stage-0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string old_name;

  // Writes the manifest and pending record first, then the folders. Install leaves before and old
  // null, and Removal leaves after and stage null. old_name is kept in a member so the test can
  // inspect that folder afterwards.
  void lay_out(const Row& row) {
    const pk::Installed before = record_of("demo", B, "1");
    // For Identical, after uses B and version "1", so the before and after records are equal.
    const pk::Installed after = record_of("demo", row.op == Op::Identical ? B : A, row.op == Op::Identical ? "1" : "2");
    pk::PendingPackage p{"demo", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    old_name = std::string(row.op == Op::Removal ? ".monitor-removed-" : ".monitor-previous-") +
               "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    if (row.op != Op::Install) {
      p.before = before;
      p.old = old_name;
    }
    if (row.op != Op::Removal) {
      p.after = after;
      p.stage = stage_name;
    }
    pk::Manifest m;
    if (row.entry == Entry::Before) m["demo"] = before;
    if (row.entry == Entry::After) m["demo"] = after;
    if (row.entry == Entry::Other) m["demo"] = record_of("demo", UNMANAGED, "mine");
    ASSERT_TRUE(pk::save_manifest(priv, m));
    ASSERT_TRUE(pk::save_pending_package(priv, p));
    // The skills folder is always created, so only the presence of demo's own folder varies
    // between rows.
    fs::create_directories(skills());
    if (row.target) write_folder(skills() / "demo", *row.target);
    if (row.old) write_folder(claude() / old_name, *row.old);
    if (row.stage) write_folder(claude() / stage_name, *row.stage);
  }
};

TEST_F(Recovery, EveryInterruptionPointTwiceKeepingWhatTheUserEdited) {
  // Recovery follows the manifest. While it holds before (or nothing, for an install), the
  // original is put back; once it holds after (or nothing, for a removal), the change is
  // completed. For example, "update: stage became the target" has A in place, B moved away and the
  // manifest at before, so the wanted target is B. Any tree a user edited makes recovery refuse
  // rather than discard it.
  const Row rows[] = {
      {"install: record written", Op::Install, Entry::Absent, {}, {}, A, "", std::nullopt},
      {"install: stage became the target", Op::Install, Entry::Absent, A, {}, {}, "", std::nullopt},
      {"install: manifest written", Op::Install, Entry::After, A, {}, {}, "", A},
      {"install: the user made the target before the commit", Op::Install, Entry::Absent, UNMANAGED, {}, A, "",
       UNMANAGED},
      {"update: record written", Op::Update, Entry::Before, B, {}, A, "", B},
      {"update: target moved away", Op::Update, Entry::Before, {}, B, A, "", B},
      {"update: stage became the target", Op::Update, Entry::Before, A, B, {}, "", B},
      {"update: manifest written", Op::Update, Entry::After, A, B, {}, "", A},
      {"update: the user edited the target before it was moved", Op::Update, Entry::Before, EDITED_B, {}, A, "",
       EDITED_B},
      {"update: the moved-away tree was edited", Op::Update, Entry::Before, {}, EDITED_B, A, text::EDITED_BACKUP, {}},
      {"update: the new target was edited", Op::Update, Entry::Before, EDITED_A, B, {}, text::EDITED_FILES, {}},
      {"update: a user folder took the free target", Op::Update, Entry::Before, UNMANAGED, B, A,
       text::EDITED_DESTINATION, {}},
      {"update: the original is gone", Op::Update, Entry::Before, {}, {}, A, text::ORIGINAL_MISSING, {}},
      {"update: the previous tree was edited after the manifest", Op::Update, Entry::After, A, EDITED_B, {},
       text::EDITED_FILES, {}},
      {"update to identical content: target moved away", Op::Identical, Entry::Before, {}, B, B, "", B},
      {"update to identical content: done", Op::Identical, Entry::Before, B, B, {}, "", B},
      {"removal: record written", Op::Removal, Entry::Before, B, {}, {}, "", B},
      {"removal: target moved away", Op::Removal, Entry::Before, {}, B, {}, "", B},
      {"removal: manifest written", Op::Removal, Entry::Absent, {}, B, {}, "", std::nullopt},
      {"removal: the user edited the target first", Op::Removal, Entry::Before, EDITED_B, {}, {}, "", EDITED_B},
      {"removal: the removed tree was edited", Op::Removal, Entry::Absent, {}, EDITED_B, {}, text::EDITED_FILES, {}},
      {"the manifest entry was changed by hand", Op::Update, Entry::Other, B, {}, A, text::OWNERSHIP_CHANGED, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from an empty .claude, so folders from the previous row cannot change the
    // result.
    fs::remove_all(claude());
    lay_out(row);
    // The second run must give the same outcome. A refusal repeats with nothing moved, and after a
    // success the run with no record left still succeeds and keeps the same tree.
    for (int run = 0; run < 2; ++run) {
      auto r = pk::recover_package(project, priv);
      if (!row.refusal.empty()) {
        EXPECT_EQ(message(r), row.refusal) << "run " << run;
        EXPECT_TRUE(has_record());
        EXPECT_EQ(tree(skills() / "demo"), row.target);
        EXPECT_EQ(tree(claude() / old_name), row.old);
        EXPECT_EQ(tree(claude() / stage_name), row.stage);
        continue;
      }
      EXPECT_TRUE(r) << "run " << run << ": " << message(r);
      EXPECT_FALSE(has_record());
      EXPECT_EQ(tree(skills() / "demo"), row.want_target);
      // An empty leftovers list means the old and stage folders were removed.
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
  }
}

// Each malformed record is refused and left in place. Errors in the record's shape give
// INVALID_RECORD, and a stage name of the wrong kind or pointing outside gives
// INVALID_RECOVERY_PATH.
TEST_F(Recovery, MalformedRecordsStayAndRefuse) {
  const pk::Installed rec = record_of("demo", B);
  const std::string u = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* what;
    pk::PendingPackage p;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"neither before nor after", {"demo", {}, {}, {}, {}}, text::INVALID_RECORD},
      {"stage without after", {"demo", rec, {}, ".monitor-stage-" + u, ".monitor-removed-" + u}, text::INVALID_RECORD},
      {"after names another skill", {"demo", {}, record_of("other", A), ".monitor-stage-" + u, {}}, text::INVALID_RECORD},
      {"name breaks the rule", {"De mo", {}, record_of("De mo", A), ".monitor-stage-" + u, {}}, text::INVALID_RECORD},
      {"stage of another kind", {"demo", {}, rec, ".monitor-previous-" + u, {}}, text::INVALID_RECOVERY_PATH},
      {"stage pointing elsewhere", {"demo", {}, rec, ".monitor-stage-../../x", {}}, text::INVALID_RECOVERY_PATH},
  };
  for (const Case& c : cases) {
    // Each case's save replaces the record left by the previous refused case, so every iteration
    // tests one record.
    ASSERT_TRUE(pk::save_pending_package(priv, c.p));
    EXPECT_EQ(message(pk::recover_package(project, priv)), c.refusal) << c.what;
    EXPECT_TRUE(has_record()) << c.what;
  }
  // With an unreadable record, installed() also fails with GENERIC instead of listing.
  spit(priv / pk::TRANSACTION_FILE, R"({"name":"demo","unknown":1})");
  EXPECT_EQ(message(pk::installed(project, priv)), sm::text::GENERIC);
}

TEST_F(Recovery, LeftoversNoRecordNamesAreRemoved) {
  const std::string u = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string w = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // A trash or stage folder whose name carries the inode of the folder standing there is one this app made;
  // one whose name carries another inode, or none, is not, and only an empty one of the older stage form
  // goes. What is not the app's stays and refuses recovery, whatever the record, until it is moved out.
  auto named_for = [](const fs::path& dir, const std::string& kind) {
    struct stat st {};
    EXPECT_EQ(::lstat(dir.c_str(), &st), 0);
    return ".monitor-" + kind + "-" + std::to_string(st.st_ino) + "-" + "3b241101-e2bb-4255-8caf-4136c566a962";
  };
  auto trash_for = [&](const fs::path& dir) { return named_for(dir, "trash"); };
  struct Case {
    const char* what;
    // In the pending case the manifest holds B while the record's before is null, a combination
    // recovery refuses.
    bool pending;  // a record that recovery refuses, naming the stage "u"
  };
  // Both passes first expect EDITED_FILES while foreign folders remain. After these are moved out,
  // no record gives success and the refused record gives OWNERSHIP_CHANGED.
  for (const Case c : {Case{"no record", false}, Case{"a refused record", true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(claude());
    fs::remove_all(priv / pk::TRANSACTION_FILE);
    ASSERT_TRUE(pk::save_manifest(priv, {}));
    write_folder(claude() / (".monitor-stage-" + w), A);
    write_folder(claude() / (".monitor-stage-" + u), A);
    // Empty and without an inode, in the older stage form, so it is removed.
    fs::create_directory(claude() / ".monitor-stage-9b2f3c4d-1e5a-4b6c-8d7e-0f1a2b3c4d5e");
    write_folder(claude() / "made", A);
    // Named with the inode it really has, so it is removed although it holds files.
    fs::rename(claude() / "made", claude() / named_for(claude() / "made", "stage"));
    // Inode 1 is not this folder's, so it is kept with its contents.
    write_folder(claude() / ".monitor-stage-1-3b241101-e2bb-4255-8caf-4136c566a962", UNMANAGED);
    write_folder(claude() / "half", {{"docs/", ""}});
    // An inode-matched trash folder, also removed.
    fs::rename(claude() / "half", claude() / trash_for(claude() / "half"));
    write_folder(claude() / ".monitor-trash-1-3b241101-e2bb-4255-8caf-4136c566a962", UNMANAGED);
    write_folder(claude() / (".monitor-previous-" + w), B);
    // A name without the .monitor- form is neither removed nor counted as a leftover.
    write_folder(claude() / "notes", UNMANAGED);
    // Temporary manifest and transaction files are removed. A file with another prefix stays, and
    // so does a directory that has a temporary name.
    spit(priv / ("skill-packages." + u + ".tmp"), "{");
    spit(priv / ("skill-package-transaction." + w + ".tmp"), "{");
    spit(priv / ("identity." + u + ".tmp"), "x");
    fs::create_directory(priv / ("skill-packages." + w + ".tmp"));
    if (c.pending) {
      write_folder(skills() / "demo", UNMANAGED);
      ASSERT_TRUE(pk::save_pending_package(
          priv, {"demo", std::nullopt, record_of("demo", A, "2"), ".monitor-stage-" + u, std::nullopt}));
      ASSERT_TRUE(pk::save_manifest(priv, {{"demo", record_of("demo", B)}}));
    }
    auto r = pk::recover_package(project, priv);
    EXPECT_EQ(message(r), text::EDITED_FILES);

    // The folders expected to survive: the unnamed previous tree, both inode-1 folders and the two
    // non-empty stages without an inode.
    std::vector<std::string> kept{".monitor-previous-" + w, ".monitor-trash-1-3b241101-e2bb-4255-8caf-4136c566a962",
                                  ".monitor-stage-1-3b241101-e2bb-4255-8caf-4136c566a962", ".monitor-stage-" + w,
                                  ".monitor-stage-" + u};
    std::vector<std::string> left = leftovers();
    std::sort(left.begin(), left.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    EXPECT_EQ(tree(claude() / ".monitor-trash-1-3b241101-e2bb-4255-8caf-4136c566a962"), UNMANAGED);
    EXPECT_EQ(tree(claude() / ".monitor-stage-1-3b241101-e2bb-4255-8caf-4136c566a962"), UNMANAGED);
    EXPECT_EQ(tree(claude() / (".monitor-stage-" + w)), A);
    EXPECT_EQ(tree(claude() / "notes"), UNMANAGED);
    EXPECT_FALSE(fs::exists(priv / ("skill-packages." + u + ".tmp")));
    EXPECT_FALSE(fs::exists(priv / ("skill-package-transaction." + w + ".tmp")));
    EXPECT_TRUE(fs::exists(priv / ("identity." + u + ".tmp")));
    EXPECT_TRUE(fs::is_directory(priv / ("skill-packages." + w + ".tmp")));
    fs::remove(priv / ("identity." + u + ".tmp"));
    fs::remove(priv / ("skill-packages." + w + ".tmp"));

    fs::create_directories(tmp / "moved-out");
    for (const std::string& name : kept) {
      // In the pending case the stage named by the record stays, so only the record's own folder
      // remains.
      if (!(c.pending && name == ".monitor-stage-" + u)) fs::rename(claude() / name, tmp / "moved-out" / name);
    }
    // message gives "(ok)" for a success, as this comparison relies on.
    EXPECT_EQ(message(pk::recover_package(project, priv)), c.pending ? text::OWNERSHIP_CHANGED : "(ok)");
    fs::remove_all(tmp / "moved-out");
  }
}

// Rows come out in name order. modified is true when a file's bytes changed, when a recorded entry
// is missing, or when an empty folder was added. files counts the record's entries, including
// directory entries, so "gone" has 2. A record without a version lists a null version. Each row
// holds exactly digest, files, modified, name and version.
TEST_F(Recovery, ListingMarksModifiedRows) {
  write_folder(skills() / "same", {{"SKILL.md", skill_md("same")}});
  write_folder(skills() / "byte", {{"SKILL.md", skill_md("byte")}});
  write_folder(skills() / "grown", {{"SKILL.md", skill_md("grown")}});
  pk::Manifest m{{"same", record_of("same", {{"SKILL.md", skill_md("same")}})},
                 {"byte", record_of("byte", {{"SKILL.md", skill_md("byte")}})},
                 {"grown", record_of("grown", {{"SKILL.md", skill_md("grown")}}, std::nullopt)},
                 {"gone", record_of("gone", {{"SKILL.md", skill_md("gone")}, {"x/", ""}})}};
  ASSERT_TRUE(pk::save_manifest(priv, m));
  spit(skills() / "byte" / "SKILL.md", skill_md("byte") + " ");
  fs::create_directory(skills() / "grown" / "empty");
  auto listing = pk::installed(project, priv);
  ASSERT_TRUE(listing) << message(listing);
  const json& rows = (*listing)["installed"];
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["name"], "byte");
  EXPECT_EQ(rows[0]["modified"], true);
  EXPECT_EQ(rows[1]["name"], "gone");
  EXPECT_EQ(rows[1]["modified"], true);
  EXPECT_EQ(rows[1]["files"], 2);
  EXPECT_EQ(rows[2]["name"], "grown");
  EXPECT_EQ(rows[2]["modified"], true);
  EXPECT_TRUE(rows[2]["version"].is_null());
  EXPECT_EQ(rows[3]["name"], "same");
  EXPECT_EQ(rows[3]["modified"], false);
  EXPECT_EQ(rows[3], (json{{"digest", m["same"].digest}, {"files", 1}, {"modified", false}, {"name", "same"},
                           {"version", "1"}}));
}

}  // namespace
}  // namespace packages_test
