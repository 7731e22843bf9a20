// Previewing a chosen skill folder and installing or updating it in a project: staging, backup, the
// transaction record, two renames and the manifest write, always followed by recovery.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "skill_monitor/app_handle.hpp"
#include "skill_monitor/error.hpp"
#include "skill_monitor/packages/records.hpp"
#include "skill_monitor/packages/scan.hpp"
#include "support/poisonable_mutex.hpp"

namespace skill_monitor::packages {

inline constexpr std::string_view PREVIEW_TITLE = "Choose one local skill folder containing SKILL.md";
inline constexpr std::size_t PREVIEW_LIMIT = 8;

struct Preview {
  std::string id;
  std::string project;
  std::filesystem::path source;  // canonical
  Package package;
  std::optional<Installed> current;
};

// Every project's previews, oldest first; taken after LOCK, never before it.
extern support::Guarded<std::deque<Preview>> PACKAGE_PREVIEWS;

// Page command, run on the pool: the dialog first with no lock held, then the preview under LOCK. Null when
// the dialog was cancelled.
Result<nlohmann::json> monitor_skill_package_preview(AppHandle& app, std::string_view project_id);

// Page command: installs or updates what the preview saw, if nothing changed since; answers the listing.
Result<nlohmann::json> monitor_skill_package_install(const AppHandle& app, std::string_view project_id,
                                                     std::string_view preview_id);

Result<std::pair<Preview, nlohmann::json>> preview_at(const Context& context, const std::filesystem::path& chosen);

// With a record the target must still match it; without one nothing may stand at the target.
Result<void> check_target(const SkillsRoot& root, const std::string& name, const std::optional<Installed>& record);
// The same with a record, keeping the folder that was checked, so that a commit moves only that folder. A
// record filed under another name than the target's counts as edited.
Result<OpenedFolder> check_managed(const SkillsRoot& root, const std::string& name, const Installed& record);

// Fills a new, empty folder, through its descriptor, with the file map: folders 0700, files 0600, whatever
// modes the source had; everything flushed.
Result<void> write_tree_into(int folder, const FileMap& files);

// The same in the private area, through private_dir and write_private (backups).
Result<void> write_tree(const std::filesystem::path& folder, const FileMap& files);

// A private copy of the managed tree in skill-backups/<name>-<uuid>.
Result<void> back_up(const std::filesystem::path& private_dir, const std::string& name, const FileMap& files);

// Removes the staging folder when its owner ends, whatever happened; a folder already gone is ignored, and
// so is one that is not the stage this command made.
class StagedTree {
 public:
  StagedTree(const SkillsRoot& root, std::string name) : root_(root), name_(std::move(name)) {}
  StagedTree(const StagedTree&) = delete;
  StagedTree& operator=(const StagedTree&) = delete;
  ~StagedTree();

  // Makes the stage, names it after its inode and fills it through the descriptor opened right after making it: from then on only
  // that folder is written, moved or removed under the stage's name.
  Result<const OpenedFolder*> write(const FileMap& files);
  // The name given at construction until `write` renames the made folder to the stage name carrying its
  // inode.
  const std::string& name() const { return name_; }

 private:
  const SkillsRoot& root_;
  std::string name_;
  std::optional<OpenedFolder> folder_;
};

}  // namespace skill_monitor::packages
