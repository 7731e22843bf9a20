// The running application as the skill monitor sees it: its data folder, native dialogs and executable.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "build_settings/settings.hpp"
#include "skill_monitor/app_handle.hpp"

namespace platform {

class WebWindow;

// The data folder is named by the application identifier.
inline constexpr std::string_view DATA_FOLDER_NAME = tollerwick_drovane::build::IDENTIFIER;

// `$XDG_DATA_HOME/<name>`, else `<home>/.local/share/<name>`; a relative XDG_DATA_HOME counts as unset, as
// the base-directory rules say. None when there is no usable home either.
std::optional<std::filesystem::path> data_folder(const char* xdg_data_home, const char* home,
                                                 std::string_view name = DATA_FOLDER_NAME);

class DesktopAppHandle final : public skill_monitor::AppHandle {
 public:
  // Reads the environment once; the folder does not move while the process runs.
  DesktopAppHandle();

  skill_monitor::Result<std::filesystem::path> data_dir() const override;

  // From any thread but the main one they wait for the dialog shown on the main thread.
  skill_monitor::Result<skill_monitor::DialogAnswer> choose_folder(std::string_view title) override;
  skill_monitor::Result<skill_monitor::DialogAnswer> choose_save_file(
      std::string_view title, std::string_view default_name, const skill_monitor::FileFilter& filter) override;

  // Read again on every call, so an executable replaced by an upgrade is named again; see current_executable.
  skill_monitor::Result<std::filesystem::path> executable_path() const override;

  // The window dialogs are attached to; main thread.
  void set_parent(WebWindow* window) { parent_.store(window); }

 private:
  std::optional<std::filesystem::path> data_dir_;
  std::atomic<WebWindow*> parent_{nullptr};
};

}  // namespace platform
