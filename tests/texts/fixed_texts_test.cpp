// Every fixed text a module answers with, written out here word for word as the product's description
// gives it, beside the constant the code uses: a test that compares a message with the code's own constant
// passes whatever the constant says, so a text reworded in the code fails here and nowhere else.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "account/connection.hpp"
#include "account/games.hpp"
#include "account/sign_in.hpp"
#include "service/client.hpp"
#include "shell/desktop.hpp"
#include "shell/dispatch.hpp"
#include "skill_monitor/cloud/consent.hpp"
#include "skill_monitor/cloud/history.hpp"
#include "skill_monitor/cloud/service.hpp"
#include "skill_monitor/cloud/state.hpp"
#include "skill_monitor/cloud/sync.hpp"
#include "skill_monitor/error.hpp"
#include "skill_monitor/history.hpp"
#include "skill_monitor/hook_setup.hpp"
#include "skill_monitor/packages/install.hpp"
#include "skill_monitor/packages/texts.hpp"
#include "update/update_check.hpp"

namespace {

// Row pairs one constant from the code with the wording it is expected to hold, and keeps the
// constant's spelling from the call site so a failing row can say which constant differs.
struct Row {
  // EXPECT_EQ on two std::string_view values compares their characters, not their addresses, so a
  // constant stored apart from the literal still passes when the text is equal.
  std::string_view constant;
  // A view of a string literal covers every character before its terminating null, so a trailing
  // space, a changed full stop or a different case all count as mismatches.
  std::string_view words;
  // Holds the stringified first macro argument, for example "text::GENERIC", and is used only as
  // the failure label.
  const char* name;
};
// The # operator turns the constant argument into text exactly as written, so rows under a
// namespace alias are labelled "text::BUSY" while fully qualified rows are labelled with the whole
// path. A comma inside a string literal does not split macro arguments, so wordings such as "busy;
// try again" or "allowance and server availability" pass through whole.
#define ROW(constant, words) Row{constant, words, #constant}

// Uses EXPECT rather than ASSERT, so every mismatching row in a table is reported in one run
// instead of the test stopping at the first. An empty table would pass without checking anything.
void expect_words(const std::vector<Row>& table) {
  // The streamed name is added to the failure output. For example, if text::BUSY read "Project is
  // busy", the report would show both strings followed by "text::BUSY", which points straight at
  // the constant to reconcile.
  for (const auto& row : table) EXPECT_EQ(row.constant, row.words) << row.name;
}

// Each test covers one module's namespace, so a failure's test name narrows the search before the
// row label is read.
TEST(FixedTexts, SkillMonitor) {
  namespace text = skill_monitor::text;
  // The braced list builds a temporary vector of Row that lives until the call returns, which is
  // all expect_words needs.
  expect_words({
      ROW(text::GENERIC, "Could not access private local monitoring data"),
      ROW(text::NOT_PRIVATE, "Monitoring directory must be private (0700)"),
      ROW(text::SYMLINK, "Choose a real project directory, not a symlink"),
      ROW(text::FILESYSTEM_ROOT, "Choose a project folder, not the filesystem root"),
      ROW(text::UNSAFE_PATH, "Unsafe file path"),
      ROW(text::INVALID_PROJECT_ID, "Invalid project ID"),
      ROW(text::NOT_APPROVED, "Project is not approved"),
      ROW(text::UNSAFE_KEY_PERMISSIONS, "Unsafe key permissions"),
      ROW(text::INVALID_KEY, "Invalid key"),
      ROW(text::BUSY, "Project activity is busy; try again"),
      ROW(text::SETTINGS_TOO_LARGE, "Settings exceed 1 MB limit"),
      ROW(text::SETTINGS_NOT_JSON, "Claude settings are not valid JSON"),
      ROW(text::SETTINGS_NOT_OBJECT, "Claude settings must be an object"),
      ROW(text::HOOKS_NOT_OBJECT, "Claude hooks must be an object"),
      ROW(text::HOOK_LIST_NOT_ARRAY, "Claude hook list must be an array"),
      ROW(text::PREVIEW_FIRST, "Preview this project's hooks before installing"),
      ROW(text::CHANGED_AFTER_PREVIEW, "Settings changed after preview; preview again before installing"),
      ROW(text::EXECUTABLE_MOVED,
          "Executable moved; uninstall the previous hooks before installing from this location"),
      ROW(text::NO_MANAGED_HOOKS, "No managed hooks installed"),
      ROW(text::EDITED_EXTERNALLY, "Monitoring hook was edited externally; review it before changing setup"),
      ROW(text::CHANGED_DURING_SETUP, "Claude settings changed during setup; try again"),
      ROW(text::HOOKS_STILL_INSTALLED, "Remove this project's hooks before removing it"),
  });
}

// Every row but the last comes through the text alias. PREVIEW_TITLE is named through
// skill_monitor::packages directly, so its failure label carries that full path instead of
// "text::".
TEST(FixedTexts, SkillPackages) {
  namespace text = skill_monitor::packages::text;
  // Several wordings here carry limits spelled out in words and numbers, such as eight folders,
  // 256 entries, 1 MB and 2 MB. The comparison is on characters only, so a change to a limit in
  // the code is not caught unless its text changes too.
  expect_words({
      ROW(text::MANIFEST_TOO_LONG, "Package ownership state exceeds limit"),
      ROW(text::RECORD_TOO_LONG, "Package recovery record exceeds limit"),
      ROW(text::INVALID_RECOVERY_PATH, "Invalid package recovery path"),
      ROW(text::INVALID_SKILLS_ROOT, "Invalid skills root"),
      ROW(text::FORGET_PENDING,
          "Open Manage skills to recover the interrupted package operation before forgetting this project"),
      ROW(text::FORGET_MANAGED,
          "Remove managed skills before forgetting this project, so ownership and recovery information stay available"),
      ROW(text::TOO_DEEP, "Skill package nesting exceeds eight folders"),
      ROW(text::TOO_MANY_ENTRIES, "Skill package exceeds 256 entries"),
      ROW(text::NAME_NOT_UTF8, "Package filenames must be UTF-8"),
      ROW(text::UNSAFE_NAME, "Skill package contains an unsafe filename or Git directory"),
      ROW(text::SYMLINK_INSIDE, "Skill packages cannot contain symlinks"),
      ROW(text::SPECIAL_FILE, "Skill packages may contain only regular files and directories"),
      ROW(text::FILE_LIMITS, "Skill package exceeds file limits"),
      ROW(text::FILE_TOO_BIG, "Skill package file exceeds 1 MB"),
      ROW(text::TOTAL_TOO_BIG, "Skill package exceeds 2 MB"),
      ROW(text::NO_SKILL_FILE, "Select a single skill folder containing SKILL.md"),
      ROW(text::SKILL_FILE_NOT_UTF8, "SKILL.md must be UTF-8"),
      ROW(text::NO_FRONT_MATTER, "SKILL.md needs frontmatter with a name"),
      ROW(text::DUPLICATE_NAME, "Duplicate skill name"),
      ROW(text::BAD_NAME, "Skill name must contain lowercase letters, digits or hyphens"),
      ROW(text::UNCLOSED, "Unclosed skill frontmatter"),
      ROW(text::BAD_VERSION, "Invalid skill version"),
      ROW(text::INVALID_RECORD, "Invalid package recovery record"),
      ROW(text::OWNERSHIP_CHANGED, "Package ownership changed during recovery; review backups before continuing"),
      ROW(text::EDITED_DESTINATION, "Package recovery found edited destination files; nothing was overwritten"),
      ROW(text::EDITED_BACKUP, "Package recovery backup was edited; nothing was overwritten"),
      ROW(text::ORIGINAL_MISSING, "Package recovery could not locate the original files"),
      ROW(text::EDITED_FILES, "Package recovery found edited files; preserve them and review the recovery backup"),
      ROW(text::PREVIEW_EXPIRED, "Preview expired or does not match this project"),
      ROW(text::PACKAGE_CHANGED, "Package changed after preview; choose it again"),
      ROW(text::INSTALLATION_CHANGED, "Installation changed after preview"),
      ROW(text::INSTALLED_EDITED, "Installed skill was edited; preserve your changes before updating or removing it"),
      ROW(text::UNMANAGED_EXISTS, "This skill already exists and is not managed by this app"),
      ROW(text::INVALID_SKILL_NAME, "Invalid skill name"),
      ROW(text::NOT_OWNED, "This app does not own the selected skill"),
      ROW(skill_monitor::packages::PREVIEW_TITLE, "Choose one local skill folder containing SKILL.md"),
  });
}

// Cloud texts include reasons and statuses with similar wording, such as CHANGED, CHANGED_REASON
// and CHANGED_DURING_SETUP. Each is pinned separately, so rewording one cannot pass by matching a
// neighbour.
TEST(FixedTexts, Cloud) {
  namespace text = skill_monitor::cloud::text;
  // The last row's words are two adjacent literals. They reach the macro as separate tokens and
  // are joined into one literal after preprocessing, so the trailing space in "erase " is part of
  // the expected text.
  expect_words({
      ROW(text::STATE_TOO_LARGE, "Cloud state exceeds limit"),
      ROW(text::DESKTOP_ACCOUNT_REQUIRED, "Connect a Tollerwick desktop account to set up cloud sync"),
      ROW(text::INVALID_GAME_ID, "Invalid game ID"),
      ROW(text::RESPONSE_TOO_LARGE, "Cloud response exceeds limit"),
      ROW(text::RESPONSE_INTERRUPTED, "Cloud response interrupted"),
      ROW(text::INVALID_RESPONSE, "Invalid cloud response"),
      ROW(text::NOT_ENABLED_ON_SERVER, "Cloud drovane is not enabled on this server yet"),
      ROW(text::CHANGED_DURING_SETUP, "Connection changed during setup; start setup again"),
      ROW(text::ENABLE_FIRST, "Enable cloud sharing and accept its rate first"),
      ROW(text::DISABLED, "Cloud sync is disabled; enable it explicitly first"),
      ROW(text::RECONNECT_REASON, "Reconnect your desktop account and consent again"),
      ROW(text::RATE_REASON, "Accept the current drovane event rate before syncing"),
      ROW(text::RATE_REQUIRED, "Cloud rate consent is required"),
      ROW(text::CHANGED_REASON, "Connection changed; choose a game and consent again"),
      ROW(text::CHANGED, "Connection changed; cloud sync paused until you consent again"),
      ROW(text::ACCESS_CHANGED_REASON, "Cloud access or pricing changed. Review the destination and consent again"),
      ROW(text::MISSING_ACKNOWLEDGEMENTS, "Missing cloud acknowledgements"),
      ROW(text::MISSING_REJECTIONS, "Missing cloud rejections"),
      ROW(text::INVALID_ACKNOWLEDGEMENT, "Invalid cloud acknowledgement"),
      ROW(text::ACKNOWLEDGEMENT_MISMATCH, "Cloud acknowledgement does not match submitted batch"),
      ROW(text::SYNC_DELAYED,
          "Sync delayed. Check your connection, allowance and server availability; automatic retries are bounded."),
      ROW(text::INVALID_CURSOR, "Invalid history cursor"),
      ROW(text::INVALID_EVENTS, "Invalid cloud events"),
      ROW(text::SCOPE_MISMATCH, "Cloud history scope mismatch"),
      ROW(text::RECONNECT_FOR_HISTORY, "Reconnect the account used for this project's cloud history"),
      ROW(text::INVALID_DELETION, "Invalid deletion response"),
      ROW(text::DELETION_REQUESTED, "Cloud deletion requested. Sync remains disabled even if confirmation fails."),
      ROW(text::HISTORY_DELETED, "Cloud history deleted; sync is disabled"),
      ROW(text::DISABLE_BEFORE_FORGET,
          "Disable cloud sharing before forgetting this project. Delete cloud history first if you want to erase "
          "shared records."),
  });
}

// Account texts mix short labels with full sentences that give the user steps to take, such as
// unlocking the device or restarting the app. Each is matched in full, including its final full
// stop.
TEST(FixedTexts, Account) {
  namespace text = account::text;
  // READ_FAILED begins with the same words as STORE_UNAVAILABLE and then adds guidance, so each
  // row checks the whole string rather than a shared prefix.
  expect_words({
      ROW(text::STORE_UNAVAILABLE, "Credential store unavailable"),
      ROW(text::NOT_CONNECTED, "Connect your tavik first"),
      ROW(text::READ_FAILED,
          "Credential store unavailable. Unlock your device and allow Keychain access, then try again."),
      ROW(text::INVALID_SAVED, "Saved connection is invalid"),
      ROW(text::INVALID_SETTINGS, "Invalid settings"),
      ROW(text::SAVE_FAILED, "Could not save to the credential store"),
      ROW(text::REMOVE_FAILED, "Could not remove credentials"),
      ROW(text::STEP_UNFINISHED, "Credential operation could not finish. Try again after checking Keychain access."),
      ROW(text::LOCK_BROKEN, "Credential operation interrupted; restart the app before retrying."),
      ROW(text::INVALID_LOGIN_RESPONSE, "Invalid login response"),
      ROW(text::INVALID_LOGIN_TOKEN, "Invalid login token"),
      ROW(text::MISSING_LOGIN_CODE, "Missing login code"),
      ROW(text::INVALID_LOGIN_CODE, "Invalid login code"),
      ROW(text::CREDENTIALS_REQUIRED, "Enter the credentials required for this connection mode"),
      ROW(text::OPEN_BROWSER_FAILED, "Could not open browser"),
      ROW(text::INVALID_GAMES, "Invalid games response"),
  });
}

// Service texts come from the network client layer. CONNECTION_FAILED is checked in full because
// its second sentence carries the warning about resending a paid request.
TEST(FixedTexts, Service) {
  namespace text = service::text;
  // USE_HTTPS names the localhost exception word for word, so any rewording of that advice shows
  // up here.
  expect_words({
      ROW(text::CLIENT_FAILED, "Could not create network client"),
      ROW(text::CONNECTION_FAILED,
          "Connection failed. The request may have run; do not resend a paid request blindly."),
      ROW(text::INVALID_SERVER_URL, "Invalid server URL"),
      ROW(text::USE_HTTPS, "Use an HTTPS server origin, or localhost for development"),
  });
}

// Only the two release-information texts from the update check are pinned here.
TEST(FixedTexts, Update) {
  namespace text = update::text;
  expect_words({
      ROW(text::RELEASE_UNREADABLE, "Could not read release information"),
      ROW(text::RELEASE_VERSION_MISSING, "Missing release version"),
  });
}

// Shell mixes texts under tollerwick_drovane::text with labels declared directly in
// tollerwick_drovane. Those direct labels are written with the full namespace and are labelled
// that way on failure.
TEST(FixedTexts, Shell) {
  namespace text = tollerwick_drovane::text;
  // THREAD_FAILED is lowercase and written "8MiB" with no space. Matching is exact, so changing
  // either the case or the spacing fails this row.
  expect_words({
      ROW(text::OPEN_WEBSITE_FAILED, "Could not open website"),
      ROW(text::OPEN_DOWNLOADS_FAILED, "Could not open downloads"),
      ROW(tollerwick_drovane::OPEN_LABEL, "Open Drovane"),
      ROW(tollerwick_drovane::QUIT_LABEL, "Quit Drovane"),
      ROW(tollerwick_drovane::START_FAILED, "Could not start Tollerwick"),
      ROW(tollerwick_drovane::IDENTITY_MISMATCH, "Application identity does not match this build"),
      ROW(tollerwick_drovane::THREAD_FAILED, "unable to create thread with 8MiB stack"),
  });
}

}  // namespace
