// The fixed texts a package command answers with; every internal failure is the monitor's generic text.
#pragma once

#include <string_view>

namespace skill_monitor::packages::text {

// The failure texts below are returned through fail(); every internal failure answers with the
// monitor's generic text instead, so none of these names one.
inline constexpr std::string_view MANIFEST_TOO_LONG = "Package ownership state exceeds limit";
inline constexpr std::string_view RECORD_TOO_LONG = "Package recovery record exceeds limit";
inline constexpr std::string_view INVALID_RECOVERY_PATH = "Invalid package recovery path";
inline constexpr std::string_view INVALID_SKILLS_ROOT = "Invalid skills root";
// The two refusals of forgetting follow the two cases of ensure_can_forget: a transaction file
// exists (FORGET_PENDING) or any skill is managed (FORGET_MANAGED).
inline constexpr std::string_view FORGET_PENDING =
    "Open Manage skills to recover the interrupted package operation before forgetting this project";
inline constexpr std::string_view FORGET_MANAGED =
    "Remove managed skills before forgetting this project, so ownership and recovery information stay available";

// The numbers in these texts repeat the limits in scan.hpp: MAX_DEPTH 8, MAX_ENTRIES 256, MAX_FILE
// 1'048'576 bytes shown as 1 MB, MAX_TOTAL 2'097'152 bytes shown as 2 MB. A changed limit needs
// its text changed here by hand.
inline constexpr std::string_view TOO_DEEP = "Skill package nesting exceeds eight folders";
inline constexpr std::string_view TOO_MANY_ENTRIES = "Skill package exceeds 256 entries";
inline constexpr std::string_view NAME_NOT_UTF8 = "Package filenames must be UTF-8";
inline constexpr std::string_view UNSAFE_NAME = "Skill package contains an unsafe filename or Git directory";
inline constexpr std::string_view SYMLINK_INSIDE = "Skill packages cannot contain symlinks";
inline constexpr std::string_view SPECIAL_FILE = "Skill packages may contain only regular files and directories";
inline constexpr std::string_view FILE_LIMITS = "Skill package exceeds file limits";
inline constexpr std::string_view FILE_TOO_BIG = "Skill package file exceeds 1 MB";
inline constexpr std::string_view TOTAL_TOO_BIG = "Skill package exceeds 2 MB";

// Refusals while reading the chosen folder's SKILL.md front matter by this module's own rules.
inline constexpr std::string_view NO_SKILL_FILE = "Select a single skill folder containing SKILL.md";
inline constexpr std::string_view SKILL_FILE_NOT_UTF8 = "SKILL.md must be UTF-8";
inline constexpr std::string_view NO_FRONT_MATTER = "SKILL.md needs frontmatter with a name";
inline constexpr std::string_view DUPLICATE_NAME = "Duplicate skill name";
inline constexpr std::string_view BAD_NAME = "Skill name must contain lowercase letters, digits or hyphens";
inline constexpr std::string_view UNCLOSED = "Unclosed skill frontmatter";
inline constexpr std::string_view BAD_VERSION = "Invalid skill version";

// Recovery refusals leave the transaction record in place, so the same refusal comes back on the
// next run until the files are dealt with.
inline constexpr std::string_view INVALID_RECORD = "Invalid package recovery record";
inline constexpr std::string_view OWNERSHIP_CHANGED =
    "Package ownership changed during recovery; review backups before continuing";
inline constexpr std::string_view EDITED_DESTINATION =
    "Package recovery found edited destination files; nothing was overwritten";
inline constexpr std::string_view EDITED_BACKUP = "Package recovery backup was edited; nothing was overwritten";
inline constexpr std::string_view ORIGINAL_MISSING = "Package recovery could not locate the original files";
inline constexpr std::string_view EDITED_FILES =
    "Package recovery found edited files; preserve them and review the recovery backup";

// Also answers a preview id sent with another project's id, one already used by an install, and
// one pushed out after PREVIEW_LIMIT newer previews.
inline constexpr std::string_view PREVIEW_EXPIRED = "Preview expired or does not match this project";
inline constexpr std::string_view PACKAGE_CHANGED = "Package changed after preview; choose it again";
inline constexpr std::string_view INSTALLATION_CHANGED = "Installation changed after preview";
// check_managed answers this both for a record filed under another name and for a folder whose
// hashes differ from the record.
inline constexpr std::string_view INSTALLED_EDITED =
    "Installed skill was edited; preserve your changes before updating or removing it";
// Answered for anything at the target, a dangling link included, when the manifest holds no record
// for that name.
inline constexpr std::string_view UNMANAGED_EXISTS = "This skill already exists and is not managed by this app";

inline constexpr std::string_view INVALID_SKILL_NAME = "Invalid skill name";
inline constexpr std::string_view NOT_OWNED = "This app does not own the selected skill";

}  // namespace skill_monitor::packages::text
