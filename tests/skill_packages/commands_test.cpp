/*
 * Tests the skill package commands against a real temporary project, using a fake app whose queued
 * folder answers stand in for the dialog. A preview reads the chosen folder and returns a
 * previewId, and only that id is passed to install, which uses it up. The cases cover listing,
 * removal, release, forgetting the whole project, file modes and backups. They also cover preview
 * expiry and its bound, and refusals when the source, the target or the record changed since the
 * preview. Finally they check a held package lock and the handling of links and FIFOs placed
 * inside the project.
 */
#include <sys/stat.h>

#include "packages_fixture.hpp"
#include "skill_monitor/cloud/removal.hpp"
#include "skill_monitor/packages/recovery.hpp"
#include "skill_monitor/packages/remove.hpp"
#include "skill_monitor/packages/texts.hpp"
#include "skill_monitor_testing/forgetting.hpp"

namespace packages_test {
namespace {

namespace text = pk::text;

// Thin wrappers binding the fixture's app and project id to each command, so the tests read as
// sequences of user actions.
class Commands : public PackagesTest {
 protected:
  sm::Result<json> listing() { return pk::monitor_skill_packages(app, id); }
  sm::Result<json> remove(const std::string& name) { return pk::monitor_skill_package_remove(app, id, name); }
  // Release goes through the forget command. It drops the record, and the tests show it leaves the
  // folder on disk even when edited.
  sm::Result<json> release(const std::string& name) { return pk::monitor_skill_package_forget(app, id, name); }
  sm::Result<json> forget_project() {
    // Forgets the whole project through the cloud removal entry with the package forget_guard.
    // That guard refuses while any record or unfinished operation remains, as the FORGET_MANAGED
    // and FORGET_PENDING cases show.
    return sm::cloud::monitor_remove_project(app, id, sm::cloud::nothing_shared, pk::forget_guard);
  }
  // Counts stored previews under the shared lock, and reports zero when the lock yields nothing.
  std::size_t preview_count() {
    auto list = pk::PACKAGE_PREVIEWS.lock();
    return list ? (*list)->size() : 0;
  }
  // Unlike the fixture's version(), docs/a.md holds just the version, so a test can write "1" back
  // into it and restore the recorded bytes.
  fs::path demo_v(const std::string& version) {
    return source("demo-" + version, {{"SKILL.md", skill_md("demo", version)}, {"docs/", ""}, {"docs/a.md", version}});
  }
};

TEST_F(Commands, FirstInstallationIsPrivateAndAnswersTheListing) {
  const fs::path src = source("chosen-folder", {{"SKILL.md", skill_md("demo", "1.2")}, {"scripts/", ""},
                                                {"scripts/run.sh", "echo hi"}});
  ::chmod((src / "scripts/run.sh").c_str(), 0755);
  // The source has an executable script, a folder entry and SKILL.md. "echo hi" is 7 bytes, so
  // bytes is SKILL.md's length plus 7, and the folder entry adds nothing.
  auto p = preview(src);
  ASSERT_TRUE(p) << message(p);
  EXPECT_EQ(app.titles.back(), pk::PREVIEW_TITLE);
  EXPECT_EQ((*p)["action"], "install");
  EXPECT_EQ((*p)["bytes"], skill_md("demo", "1.2").size() + 7);
  EXPECT_EQ((*p)["files"], json::array({"SKILL.md", "scripts/", "scripts/run.sh"}));
  EXPECT_EQ((*p)["name"], "demo");
  EXPECT_EQ((*p)["sourcePath"], fs::canonical(src).string());
  EXPECT_EQ((*p)["targetPath"], (skills() / "demo").string());
  EXPECT_EQ((*p)["version"], "1.2");

  // Install takes only the previewId; the folder itself is not passed again.
  auto done = pk::monitor_skill_package_install(app, id, (*p)["previewId"].get<std::string>());
  ASSERT_TRUE(done) << message(done);
  const auto listed = listing();
  ASSERT_TRUE(listed) << message(listed);
  // Install answers with exactly what a fresh listing returns.
  EXPECT_EQ(*done, *listed);
  ASSERT_EQ((*done)["installed"].size(), 1u);
  EXPECT_EQ((*done)["installed"][0]["modified"], false);
  // The file count of 3 includes the "scripts/" folder entry, matching the preview's files array.
  EXPECT_EQ((*done)["installed"][0]["files"], 3);
  EXPECT_EQ(tree(skills() / "demo"), tree(src));
  // Installed copies drop the source modes: folders become 0700 and files 0600, even the script
  // that was 0755.
  EXPECT_EQ(mode_of(skills() / "demo"), 0700u);
  EXPECT_EQ(mode_of(skills() / "demo/scripts"), 0700u);
  EXPECT_EQ(mode_of(skills() / "demo/scripts/run.sh"), 0600u);
  EXPECT_TRUE(leftovers().empty());
  // A finished install leaves no transaction record and no recovery folder in .claude.
  EXPECT_FALSE(has_record());
}

TEST_F(Commands, UpdateBacksUpThePreviousTree) {
  ASSERT_TRUE(install(demo_v("1")));
  auto p = preview(demo_v("2"));
  ASSERT_TRUE(p) << message(p);
  // A preview against an existing managed install of the same name reports an update rather than
  // an install.
  EXPECT_EQ((*p)["action"], "update");
  ASSERT_TRUE(pk::monitor_skill_package_install(app, id, (*p)["previewId"].get<std::string>()));
  EXPECT_EQ(tree(skills() / "demo"), tree(demo_v("2")));
  ASSERT_EQ(backups(), 1u);
  // The count above is exactly one, so the first directory entry is the backup.
  const fs::path backup = fs::directory_iterator(priv / "skill-backups")->path();
  EXPECT_TRUE(backup.filename().string().starts_with("demo-"));
  EXPECT_EQ(tree(backup), tree(demo_v("1")));
  // The backup keeps the private 0600 file mode of the installed tree it replaced.
  EXPECT_EQ(mode_of(backup / "docs/a.md"), 0600u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Commands, PreviewsAreUsedUpAndBounded) {
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    const std::string name = "s" + std::to_string(i);
    auto p = preview(source(name, {{"SKILL.md", skill_md(name)}}));
    ASSERT_TRUE(p) << message(p);
    ids.push_back((*p)["previewId"]);
  }
  // Nine previews pass the bound, so the stored count stays at PREVIEW_LIMIT and the oldest id is
  // gone.
  EXPECT_EQ(preview_count(), pk::PREVIEW_LIMIT);
  EXPECT_EQ(message(pk::monitor_skill_package_install(app, id, ids[0])), text::PREVIEW_EXPIRED);

  // Another project's confirmation does not use the preview up.
  fs::create_directories(tmp / "work" / "other");
  app.folder_answers.push_back(sm::DialogAnswer::chosen(tmp / "work" / "other"));
  auto other = sm::monitor_pick_project(app);
  ASSERT_TRUE(other);
  const std::string other_id = (*other)["selectedProjectId"];
  // A preview belongs to the project that made it. Confirming it under another project fails
  // without using it up, so it still works once for its own project and then expires.
  EXPECT_EQ(message(pk::monitor_skill_package_install(app, other_id, ids[1])), text::PREVIEW_EXPIRED);
  EXPECT_TRUE(pk::monitor_skill_package_install(app, id, ids[1]));
  EXPECT_EQ(message(pk::monitor_skill_package_install(app, id, ids[1])), text::PREVIEW_EXPIRED);

  const std::size_t before = preview_count();
  // With no folder answer queued, the dialog reports a cancel. The command then answers null and
  // stores no preview.
  auto cancelled = pk::monitor_skill_package_preview(app, id);  // no answer queued: cancelled
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_EQ(preview_count(), before);
}

TEST_F(Commands, ConfirmationRefusesWhatChangedSincePreview) {
  const fs::path src = demo_v("1");
  auto first = preview(src);
  auto second = preview(src);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(pk::monitor_skill_package_install(app, id, (*first)["previewId"].get<std::string>()));
  // Both previews saw no target. Once the first one installs, the second's view of the target is
  // stale and is refused.
  EXPECT_EQ(message(pk::monitor_skill_package_install(app, id, (*second)["previewId"].get<std::string>())),
            text::INSTALLATION_CHANGED);

  auto edited_source = preview(demo_v("2"));
  ASSERT_TRUE(edited_source);
  // tmp/src/demo-2 is where demo_v("2") wrote, so this edits the source after it was previewed.
  spit(tmp / "src/demo-2/docs/a.md", "changed");
  const std::string pid = (*edited_source)["previewId"];
  EXPECT_EQ(message(pk::monitor_skill_package_install(app, id, pid)), text::PACKAGE_CHANGED);
  // The failed confirmation still used the preview up.
  EXPECT_EQ(message(pk::monitor_skill_package_install(app, id, pid)), text::PREVIEW_EXPIRED);

  auto update = preview(demo_v("3"));
  ASSERT_TRUE(update);
  // A user edit to the managed tree makes both confirmation and a fresh preview refuse, and the
  // edit survives.
  spit(skills() / "demo/docs/a.md", "the user's edit");
  EXPECT_EQ(message(pk::monitor_skill_package_install(app, id, (*update)["previewId"].get<std::string>())),
            text::INSTALLED_EDITED);
  EXPECT_EQ(message(preview(demo_v("3"))), text::INSTALLED_EDITED);
  EXPECT_EQ(slurp(skills() / "demo/docs/a.md"), "the user's edit");
  EXPECT_FALSE(has_record());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Commands, UnmanagedTargetsAreRefusedAtPreview) {
  const fs::path src = demo_v("1");
  fs::create_directories(skills());
  // Each maker leaves an entry at the target that no record owns: an empty folder, a plain file,
  // or a dangling symlink.
  const std::function<void()> makers[] = {
      [&] { fs::create_directory(skills() / "demo"); },
      [&] { spit(skills() / "demo", "file"); },
      [&] { fs::create_symlink(tmp / "nowhere", skills() / "demo"); },
  };
  for (const auto& make : makers) {
    // remove_all removes the link itself rather than following it, so each round starts from no
    // entry.
    fs::remove_all(skills() / "demo");
    make();
    EXPECT_EQ(message(preview(src)), text::UNMANAGED_EXISTS);
  }
}

TEST_F(Commands, RemovalAndRelease) {
  ASSERT_TRUE(install(demo_v("1")));
  // Name checks come before ownership, so the capitalised spelling is refused before any lookup.
  EXPECT_EQ(message(remove("Demo")), text::INVALID_SKILL_NAME);
  EXPECT_EQ(message(release("Demo")), text::INVALID_SKILL_NAME);
  fs::create_directories(skills() / "stray");
  // A folder with no record is never removed or released.
  EXPECT_EQ(message(remove("stray")), text::NOT_OWNED);
  EXPECT_EQ(message(release("stray")), text::NOT_OWNED);

  spit(skills() / "demo/docs/a.md", "edited");
  // An edited managed tree is refused and left untouched.
  EXPECT_EQ(message(remove("demo")), text::INSTALLED_EDITED);
  EXPECT_EQ(slurp(skills() / "demo/docs/a.md"), "edited");
  // Writing "1" back restores the installed bytes, so the tree matches its record again.
  spit(skills() / "demo/docs/a.md", "1");

  auto removed = remove("demo");
  ASSERT_TRUE(removed) << message(removed);
  EXPECT_EQ(*removed, json({{"installed", json::array()}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills() / "demo")));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(has_record());
  // Removal keeps one backup of the removed tree, and the manifest is left as an empty object.
  EXPECT_EQ(backups(), 1u);
  EXPECT_EQ(slurp(priv / pk::MANIFEST_FILE), "{}");

  ASSERT_TRUE(install(demo_v("1")));
  fs::remove_all(skills() / "demo");
  // With the folder deleted by hand, removal fails generically. The record stays, so forgetting
  // the project is still refused until release drops it.
  EXPECT_EQ(message(remove("demo")), sm::text::GENERIC);
  EXPECT_EQ(message(forget_project()), text::FORGET_MANAGED);
  ASSERT_TRUE(release("demo"));
  EXPECT_EQ(slurp(priv / pk::MANIFEST_FILE), "{}");
  EXPECT_TRUE(forget_project());
}

TEST_F(Commands, ReleaseLeavesAnEditedFolderAsItIs) {
  ASSERT_TRUE(install(demo_v("1")));
  spit(skills() / "demo/docs/a.md", "edited");
  auto released = release("demo");
  ASSERT_TRUE(released) << message(released);
  EXPECT_EQ((*released)["installed"], json::array());
  EXPECT_EQ(slurp(skills() / "demo/docs/a.md"), "edited");
  // After release, the same folder counts as unmanaged, so a new preview refuses it.
  EXPECT_EQ(message(preview(demo_v("1"))), text::UNMANAGED_EXISTS);
}

TEST_F(Commands, ARecordFiledUnderAnotherNameActsOnNoFolderButCanBeReleased) {
  ASSERT_TRUE(install(demo_v("1")));
  const auto demo = tree(skills() / "demo");
  ASSERT_TRUE(demo) << "the installed skill is not a folder";
  // The entry for "demo" names "other", whose folder matches it exactly: nothing may act on either folder
  // through it, yet the user keeps a way out.
  write_folder(skills() / "other", *demo);
  auto read = pk::manifest(priv);
  ASSERT_TRUE(read) << message(read);
  pk::Manifest m = *read;
  // The entry stays under the key "demo" but now carries the name "other".
  m["demo"].name = "other";
  ASSERT_TRUE(pk::save_manifest(priv, m));

  auto listed = listing();
  ASSERT_TRUE(listed) << message(listed);
  ASSERT_EQ((*listed)["installed"].size(), 1u);
  EXPECT_EQ((*listed)["installed"][0]["name"], "demo");
  // Although both folders match the recorded files, the listing flags the entry modified. Every
  // command that would act on a folder through it is then refused, and only release still works.
  EXPECT_EQ((*listed)["installed"][0]["modified"], true);
  EXPECT_EQ(message(remove("demo")), text::INSTALLED_EDITED);
  // No entry is keyed "other", so that folder is unowned even though a record names it.
  EXPECT_EQ(message(remove("other")), text::NOT_OWNED);
  EXPECT_EQ(message(preview(demo_v("2"))), text::INSTALLED_EDITED);
  EXPECT_EQ(message(forget_project()), text::FORGET_MANAGED);
  EXPECT_FALSE(has_record());
  EXPECT_EQ(tree(skills() / "demo"), demo);
  EXPECT_EQ(tree(skills() / "other"), demo);

  auto released = release("demo");
  ASSERT_TRUE(released) << message(released);
  EXPECT_EQ((*released)["installed"], json::array());
  // Releasing drops the mismatched entry without touching either folder, and forgetting then
  // succeeds.
  EXPECT_EQ(tree(skills() / "demo"), demo);
  EXPECT_EQ(tree(skills() / "other"), demo);
  EXPECT_TRUE(forget_project());
}

TEST_F(Commands, ABusyPackageLockRefusesEveryCommandAndChangesNothing) {
  ASSERT_TRUE(install(demo_v("1")));
  auto pending = preview(demo_v("2"));
  ASSERT_TRUE(pending);
  const auto before = tree(project);
  const std::string manifest_before = slurp(priv / pk::MANIFEST_FILE);
  {
    // The lock is held only within this block. Every command inside it must fail with BUSY before
    // changing anything.
    auto held = pk::package_lock(priv);  // as another desktop process would hold it
    ASSERT_TRUE(held);
    EXPECT_EQ(message(listing()), sm::text::BUSY);
    EXPECT_EQ(message(preview(demo_v("2"))), sm::text::BUSY);
    EXPECT_EQ(message(pk::monitor_skill_package_install(app, id, (*pending)["previewId"].get<std::string>())),
              sm::text::BUSY);
    EXPECT_EQ(message(remove("demo")), sm::text::BUSY);
    EXPECT_EQ(message(release("demo")), sm::text::BUSY);
  }
  EXPECT_EQ(tree(project), before);
  EXPECT_EQ(slurp(priv / pk::MANIFEST_FILE), manifest_before);
  // A confirmation refused as busy does not use the preview up, so it works once the lock is gone.
  EXPECT_TRUE(pk::monitor_skill_package_install(app, id, (*pending)["previewId"].get<std::string>()));
  ASSERT_TRUE(release("demo"));
  {
    auto held = pk::package_lock(priv);
    ASSERT_TRUE(held);
    // Forgetting the project checks the same lock.
    EXPECT_EQ(message(forget_project()), sm::text::BUSY);
  }
  EXPECT_TRUE(forget_project());
}

TEST_F(Commands, ForgettingWaitsForAnUnfinishedOperation) {
  // Writes a pending-operation record naming a staging folder that does not exist, as an
  // interrupted operation would leave behind.
  ASSERT_TRUE(pk::save_pending_package(priv, {"demo", {}, record_of("demo", {{"SKILL.md", skill_md("demo")}}),
                                              ".monitor-stage-0f8fad5b-d9cb-469f-a165-70867728950e", {}}));
  EXPECT_EQ(message(forget_project()), text::FORGET_PENDING);
  // Listing runs recovery first, which clears the record, so forgetting succeeds afterwards.
  ASSERT_TRUE(listing());  // recovery rolls the record back
  EXPECT_TRUE(forget_project());
}

TEST_F(Commands, LinksAndFifosInTheProjectNeverReachOutside) {
  ASSERT_TRUE(install(demo_v("1")));
  const fs::path outside = tmp / "outside";
  const auto installed = tree(skills() / "demo");
  ASSERT_TRUE(installed) << "the installed skill is not a folder";
  write_folder(outside / "demo", *installed);
  const auto outside_demo = tree(outside / "demo");
  // On failure this returns the error text as a JSON string, so the comparison with true fails and
  // shows the message.
  const auto modified = [&]() -> json {
    auto listed = listing();
    if (!listed) return "no listing: " + message(listed);
    return (*listed)["installed"][0]["modified"];
  };

  // The installed folder swapped for a link to an identical copy elsewhere.
  fs::rename(skills() / "demo", tmp / "moved-demo");
  // The link points at an identical copy outside the project. It is still flagged modified and
  // refused rather than followed.
  fs::create_directory_symlink(outside / "demo", skills() / "demo");
  EXPECT_EQ(modified(), true);
  EXPECT_EQ(message(remove("demo")), sm::text::SYMLINK);
  EXPECT_EQ(message(preview(demo_v("2"))), sm::text::SYMLINK);
  fs::remove(skills() / "demo");
  fs::rename(tmp / "moved-demo", skills() / "demo");

  // A FIFO in place of a file: refused at once, never read.
  fs::remove(skills() / "demo/docs/a.md");
  // Nothing ever writes to this FIFO, so a command that opened it for reading could wait forever.
  ASSERT_EQ(::mkfifo((skills() / "demo/docs/a.md").c_str(), 0600), 0);
  EXPECT_EQ(modified(), true);
  EXPECT_EQ(message(remove("demo")), text::SPECIAL_FILE);
  fs::remove(skills() / "demo/docs/a.md");
  spit(skills() / "demo/docs/a.md", "1");

  // .claude, then skills, swapped for links to a look-alike tree outside the project.
  const auto restored = tree(skills() / "demo");
  ASSERT_TRUE(restored) << "the restored skill is not a folder";
  write_folder(outside / "claude" / "skills" / "demo", *restored);
  const auto lookalike = tree(outside / "claude");
  fs::rename(claude(), tmp / "real-claude");
  fs::create_directory_symlink(outside / "claude", claude());
  // With .claude itself a link, even the listing refuses.
  EXPECT_EQ(message(listing()), sm::text::SYMLINK);
  EXPECT_EQ(message(remove("demo")), sm::text::SYMLINK);
  EXPECT_EQ(message(preview(demo_v("2"))), sm::text::SYMLINK);
  fs::remove(claude());
  fs::rename(tmp / "real-claude", claude());
  fs::rename(skills(), tmp / "real-skills");
  // A link one level down, at skills, is refused as well.
  fs::create_directory_symlink(outside / "claude" / "skills", skills());
  EXPECT_EQ(message(remove("demo")), sm::text::SYMLINK);
  // No command wrote through any of the links: both outside trees are unchanged.
  EXPECT_EQ(tree(outside / "claude"), lookalike);
  EXPECT_EQ(tree(outside / "demo"), outside_demo);
}

}  // namespace
}  // namespace packages_test
