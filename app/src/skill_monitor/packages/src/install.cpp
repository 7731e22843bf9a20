/*
 * Installs or updates a previewed skill folder in a project. The preview command shows the folder
 * dialog with no lock held, then under LOCK runs recovery, scans the chosen folder, checks the
 * target and files a Preview in PACKAGE_PREVIEWS. The install command takes that preview out,
 * rescans the source and compares digests and the manifest entry. It writes a stage through
 * StagedTree, backs up a managed tree, saves the transaction record and commits with install_at.
 * Recovery runs after every commit attempt, so an operation stopped part way is rolled forward or
 * back before any error is returned.
 */
#include "skill_monitor/packages/install.hpp"

#include <fcntl.h>

#include "skill_monitor/command_lock.hpp"
#include "skill_monitor/packages/fault_points.hpp"
#include "skill_monitor/packages/recovery.hpp"
#include "skill_monitor/packages/texts.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/uuid.hpp"
#include "support/dirfd.hpp"
#include "support/posix.hpp"
#include "support/try.hpp"
#include "support/utf8.hpp"

namespace skill_monitor::packages {

// Shared by all projects, so entries are matched on both preview id and project id; it is locked
// only inside locked(), after LOCK.
support::Guarded<std::deque<Preview>> PACKAGE_PREVIEWS;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::UniqueFd;

// "a/b/" -> ("a/", "b"); "a/b/c.md" -> ("a/b/", "c.md"); "x" -> ("", "x").
std::pair<std::string, std::string> split_key(const std::string& key) {
  // A folder key loses its trailing slash so that its own name becomes the leaf, while the parent
  // keeps its slash to match the keys in write_tree_into's folders map: "a/b/" -> "a/b", slash at
  // 1, parent "a/".
  const std::string path = key.ends_with('/') ? key.substr(0, key.size() - 1) : key;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The commit. With a prior record, the checked current folder moves aside to `old` in .claude;
// without one, nothing may stand at the target. Then the stage moves to skills/<name>, and only
// after that is the manifest saved. Any failure returns at once and leaves the record for the
// recover_package call the caller makes next. pending.after must hold a value here.
Result<void> install_at(SkillsRoot& root, const std::string& stage, const OpenedFolder& staged,
                        const std::optional<std::string>& old, const PendingPackage& pending, Manifest& managed,
                        const fs::path& private_dir) {
  if (pending.before) {
    DROVANE_TRY(current, check_managed(root, pending.name, *pending.before));
    // Refused when the name no longer holds the folder just hashed, so a folder swapped in after
    // the check is not moved aside.
    DROVANE_CHECK(move_checked(root.skills.get(), pending.name, root.claude.get(), *old, current->status,
                               text::INSTALLED_EDITED, "old moving"));
    DROVANE_PACKAGE_FAULT_POINT("old renamed");
  } else {
    DROVANE_CHECK(check_target(root, pending.name, std::nullopt));
  }
  // Not replacing: whatever appeared at the target since the check stays, and the commit stops. Only the
  // stage this command wrote becomes the skill, not a folder swapped in at its name.
  DROVANE_CHECK(move_checked(root.claude.get(), stage, root.skills.get(), pending.name, staged.status,
                             skill_monitor::text::GENERIC, "stage moving"));
  DROVANE_PACKAGE_FAULT_POINT("stage renamed");
  // Saved only after the rename: a crash before the save leaves the manifest as it was, and
  // recovery decides by the manifest alone.
  managed[pending.name] = *pending.after;
  DROVANE_CHECK(save_manifest(private_dir, managed));
  DROVANE_PACKAGE_FAULT_POINT("manifest");
  return {};
}

// bytes sums file contents only. Folder keys carry empty content, so they add 0 but still appear
// in files: {"SKILL.md": 120 bytes, "ref/": ""} gives bytes 120 and two entries.
json preview_answer(const Preview& p, const fs::path& target) {
  std::size_t bytes = 0;
  json files = json::array();
  for (const auto& [key, content] : p.package.files) {
    bytes += content.size();
    files.push_back(key);
  }
  return json{{"action", p.current ? "update" : "install"},
              {"bytes", bytes},
              {"files", std::move(files)},
              {"name", p.package.name},
              {"previewId", p.id},
              {"sourcePath", p.source.string()},
              {"targetPath", target.string()},
              {"version", p.package.version ? json(*p.package.version) : json(nullptr)}};
}

}  // namespace

// The result of discard is dropped because a destructor cannot report it. After a successful
// commit the stage name is gone, which discard counts as removed.
StagedTree::~StagedTree() {
  // A stage made but never opened as ours is left to the next recovery: what stands at its name may be
  // another folder.
  if (root_.claude && folder_) (void)discard(root_, root_.claude.get(), name_, *folder_);
}

// The steps run in a fixed order: make the folder 0700, open it without following a link, confirm
// it is empty, then rename it to a name carrying its inode. Only then is folder_ set, so a failure
// earlier leaves the made folder for recovery rather than for the destructor.
Result<const OpenedFolder*> StagedTree::write(const FileMap& files) {
  if (!root_.claude) return std::unexpected(err());
  if (!support::dirfd::make_dir(root_.claude.get(), name_, 0700)) return std::unexpected(err());
  auto opened = open_folder_at(root_.claude.get(), name_);
  if (!opened) return std::unexpected(err());
  // Anything in it means another folder took the fresh name before it was opened; that one is not ours.
  auto inside = support::files::list_directory(opened->fd.get(), 1);
  if (!inside || !inside->empty()) return std::unexpected(err());
  // The inode in the stage name lets recovery tell this folder from one someone else left at a
  // stage-like name.
  DROVANE_TRY(named, stage_path(opened->status.st_ino));
  DROVANE_CHECK(move_checked(root_.claude.get(), name_, root_.claude.get(), *named, opened->status,
                             skill_monitor::text::GENERIC, "stage naming"));
  // Set only after the rename succeeded; a failed rename leaves folder_ empty, so the destructor
  // touches nothing.
  name_ = std::move(*named);
  folder_ = std::move(*opened);
  DROVANE_CHECK(write_tree_into(folder_->fd.get(), files));
  // Syncs .claude so that the stage's rename is durable before the record naming it is written.
  if (!support::posix::full_sync(root_.claude.get())) return std::unexpected(err());
  return &*folder_;
}

// The name check comes first, so a manifest entry filed under another name is refused without
// touching the disk. Hashing goes through the opened descriptor, and that same folder is returned
// so move_checked can confirm it is what moves.
Result<OpenedFolder> check_managed(const SkillsRoot& root, const std::string& name, const Installed& record) {
  if (record.name != name) return fail(text::INSTALLED_EDITED);
  if (!root.skills) return std::unexpected(err());
  DROVANE_TRY(folder, open_folder_at(root.skills.get(), name));
  DROVANE_TRY(files, scan_opened(*folder));
  if (hashes(*files) != record.files) return fail(text::INSTALLED_EDITED);
  return folder;
}

// With a record, the folder must hash as recorded. Without one, anything at the name refuses, a
// dangling link included. A missing skills folder lets the unrecorded case pass.
Result<void> check_target(const SkillsRoot& root, const std::string& name, const std::optional<Installed>& record) {
  if (record) {
    DROVANE_TRY(folder, check_managed(root, name, *record));
    return {};
  }
  if (root.skills && exists_at(root.skills.get(), name)) return fail(text::UNMANAGED_EXISTS);
  return {};
}

// Folder descriptors stay open in `folders` until the end: files are created through them, and
// each folder is synced after all the writes, then the top.
Result<void> write_tree_into(int top, const FileMap& files) {
  // Keys come in byte order, so every folder is made and opened before anything inside it.
  std::map<std::string, UniqueFd> folders;
  // A file whose folder has no key of its own gets -1 here, and the whole write fails.
  auto parent_of = [&](const std::string& key) -> int {
    if (key.empty()) return top;
    auto it = folders.find(key);
    return it == folders.end() ? -1 : it->second.get();
  };
  for (const auto& [key, bytes] : files) {
    const auto [parent_key, leaf] = split_key(key);
    const int parent = parent_of(parent_key);
    if (parent < 0) return std::unexpected(err());
    if (key.ends_with('/')) {
      if (!support::dirfd::make_dir(parent, leaf, 0700)) return std::unexpected(err());
      auto sub = support::files::open_directory_at(parent, leaf);
      if (!sub) return std::unexpected(err());
      folders.emplace(key, std::move(*sub));
      continue;
    }
    // A folder this command just made holds nothing else, so the file is created in place, exclusively.
    auto file = support::posix::open_nofollow_at(parent, leaf, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) return std::unexpected(err());
    // Each file is flushed on its own before the next is created.
    if (!support::posix::write_all(file->get(), bytes) || !support::posix::full_sync(file->get())) {
      return std::unexpected(err());
    }
  }
  for (const auto& [key, fd] : folders) {
    if (!support::posix::full_sync(fd.get())) return std::unexpected(err());
  }
  if (!support::posix::full_sync(top)) return std::unexpected(err());
  return {};
}

// Works by path rather than by descriptor, making each file's parent folder as well, since
// private_dir and write_private handle the private area.
Result<void> write_tree(const fs::path& folder, const FileMap& files) {
  DROVANE_CHECK(private_dir(folder));
  for (const auto& [key, bytes] : files) {
    if (key.ends_with('/')) {
      DROVANE_CHECK(private_dir(folder / key.substr(0, key.size() - 1)));
      continue;
    }
    const fs::path file = folder / key;
    DROVANE_CHECK(private_dir(file.parent_path()));
    DROVANE_CHECK(write_private(file, bytes));
  }
  return {};
}

// Each backup gets a fresh UUID, so repeated backups of one skill land in separate folders, e.g.
// skill-backups/<name>-<uuid>.
Result<void> back_up(const fs::path& private_dir_path, const std::string& name, const FileMap& files) {
  const fs::path backups = private_dir_path / BACKUPS_DIR;
  DROVANE_CHECK(private_dir(backups));
  DROVANE_TRY(id, uuid::random_v4_text());
  return write_tree(backups / (name + "-" + *id), files);
}

// Recovery runs first so that the manifest and target read here reflect a finished operation. The
// preview keeps the whole package and the record seen now, and install compares against both.
Result<std::pair<Preview, json>> preview_at(const Context& ctx, const fs::path& chosen) {
  DROVANE_CHECK(recover_package(ctx.project.path, ctx.private_dir));
  DROVANE_TRY(source, directory(chosen));
  DROVANE_TRY(pkg, package(*source));
  DROVANE_TRY(root, target_root(ctx.project.path));
  const fs::path target = root->target(pkg->name);
  DROVANE_TRY(managed, manifest(ctx.private_dir));
  std::optional<Installed> current;
  if (auto it = managed->find(pkg->name); it != managed->end()) current = it->second;
  DROVANE_CHECK(check_target(*root, pkg->name, current));
  // The page shows both paths and needs them exactly; one that is no text cannot be shown.
  if (!support::utf8::valid(source->native()) || !support::utf8::valid(target.native())) return std::unexpected(err());
  DROVANE_TRY(id, uuid::random_v4_text());
  Preview preview{*id, ctx.project.id, *source, std::move(*pkg), std::move(current)};
  json answer = preview_answer(preview, target);
  return std::pair{std::move(preview), std::move(answer)};
}

// The dialog's answer is taken before locked(), and a cancel returns null without any lock. A
// failed dialog still opens the session first, so an unknown project is reported ahead of the
// dialog failure.
Result<json> monitor_skill_package_preview(AppHandle& app, std::string_view project_id) {
  return contained([&]() -> Result<json> {
    // The dialog may stay open for minutes; no lock is held meanwhile.
    const Result<DialogAnswer> chosen = app.choose_folder(PREVIEW_TITLE);
    if (chosen && chosen->kind == DialogAnswer::Kind::Cancelled) return json(nullptr);
    return locked([&]() -> Result<json> {
      DROVANE_TRY(session, open_session(app, project_id));
      if (!chosen || chosen->kind != DialogAnswer::Kind::Path) return std::unexpected(err());
      DROVANE_TRY(made, preview_at(session->context, chosen->path));
      auto list = PACKAGE_PREVIEWS.lock();
      if (!list) return std::unexpected(err());
      // At PREVIEW_LIMIT (8) entries the oldest is dropped before the push, so the list never
      // holds more than 8 previews across all projects.
      if ((*list)->size() >= PREVIEW_LIMIT) (*list)->pop_front();
      (*list)->push_back(std::move(made->first));
      return std::move(made->second);
    });
  });
}

// The preview is taken out of the list whether or not the install then succeeds, so each preview
// id serves at most one attempt, and a retry needs a new preview.
Result<json> monitor_skill_package_install(const AppHandle& app, std::string_view project_id,
                                           std::string_view preview_id) {
  return locked([&]() -> Result<json> {
    DROVANE_TRY(session, open_session(app, project_id));
    const Context& ctx = session->context;
    auto list = PACKAGE_PREVIEWS.lock();
    if (!list) return std::unexpected(err());
    auto& previews = **list;
    auto found = std::find_if(previews.begin(), previews.end(), [&](const Preview& p) {
      return p.id == preview_id && p.project == project_id;
    });
    if (found == previews.end()) return fail(text::PREVIEW_EXPIRED);
    const Preview preview = std::move(*found);
    previews.erase(found);

    // Recovery runs again because another operation may have been cut short since the preview.
    DROVANE_CHECK(recover_package(ctx.project.path, ctx.private_dir));
    DROVANE_TRY(pkg, package(preview.source));
    // The source is rescanned from its path; any change in its bytes or file set changes the
    // digest.
    if (pkg->digest != preview.package.digest) return fail(text::PACKAGE_CHANGED);
    DROVANE_TRY(managed, manifest(ctx.private_dir));
    DROVANE_TRY(root, target_root(ctx.project.path));
    std::optional<Installed> entry;
    if (auto it = managed->find(pkg->name); it != managed->end()) entry = it->second;
    // The manifest entry must still be what the preview saw: both absent, or both present with
    // equal digests.
    if (entry.has_value() != preview.current.has_value() ||
        (entry && entry->digest != preview.current->digest)) {
      return fail(text::INSTALLATION_CHANGED);
    }
    DROVANE_CHECK(check_target(*root, pkg->name, entry));
    // Made only after every check has passed, so a refused install leaves no new .claude or skills
    // folder.
    DROVANE_CHECK(create_skills_root(*root));

    DROVANE_TRY(stage, recovery_path(Kind::Stage));
    // staged's destructor removes the stage when this lambda returns, on success or failure.
    StagedTree staged(*root, *stage);
    DROVANE_TRY(held, staged.write(pkg->files));
    const std::string& stage_name = staged.name();
    DROVANE_PACKAGE_FAULT_POINT("stage");
    std::optional<std::string> old;
    if (entry) {
      // The current tree, as scanned now, is backed up before the record exists.
      DROVANE_TRY(current, scan_at(root->skills.get(), pkg->name));
      DROVANE_CHECK(back_up(ctx.private_dir, pkg->name, *current));
      DROVANE_PACKAGE_FAULT_POINT("backup");
      DROVANE_TRY(previous, recovery_path(Kind::Previous));
      old = *previous;
    }
    // before holds the current manifest entry and after the record built from the rescanned
    // package; stage and old name the .claude folders recovery will look at.
    PendingPackage pending{pkg->name, entry, Installed{pkg->name, pkg->version, hashes(pkg->files), pkg->digest},
                           stage_name, old};
    // The record is written before any rename, so a crash from here on leaves recovery something
    // to finish.
    DROVANE_CHECK(save_pending_package(ctx.private_dir, pending));
    DROVANE_PACKAGE_FAULT_POINT("record");

    // The commit result is held while recovery runs, so the record is resolved even when the
    // commit failed. A commit error is returned only when recovery itself succeeded.
    auto committed = install_at(*root, stage_name, **held, old, pending, *managed, ctx.private_dir);
    DROVANE_CHECK(recover_package(ctx.project.path, ctx.private_dir));
    DROVANE_CHECK(committed);
    // Answers the listing, which runs recovery again under the package lock still held by session.
    return installed(ctx.project.path, ctx.private_dir);
  });
}

}  // namespace skill_monitor::packages
