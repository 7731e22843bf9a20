// The dialog runner behind the application handle.
#pragma once

#include <string>

#include "platform/web_window.hpp"
#include "skill_monitor/app_handle.hpp"

namespace platform {

struct DialogRequest {
  enum class Kind { Folder, Save };
  Kind kind = Kind::Folder;
  std::string title;
  std::string default_name;
  skill_monitor::FileFilter filter;
};

// Shows the dialog on the main thread and waits for its answer; refused on the main thread itself.
skill_monitor::Result<skill_monitor::DialogAnswer> run_dialog(const DialogRequest& request, WebWindow* parent);

}  // namespace platform
