// The hook command-line mode: one Claude Code hook or skill report run, recorded silently for an approved
// project.
#pragma once

#include <unistd.h>

#include <span>
#include <string>
#include <string_view>

namespace skill_monitor {

inline constexpr std::string_view HOOK_FLAG = "--skill-hook";
inline constexpr std::string_view REPORT_FLAG = "--skill-report";
inline constexpr std::string_view HOOK_SOURCE_VERSION = "unknown";

// True when the arguments (the executable's path first) make this a hook run: the caller ends the process
// with status 0 and starts nothing else. Never throws, never prints, never ends the process itself.
bool handle_hook(std::span<const std::string> args, int input_fd = STDIN_FILENO);

// The same over this process's own arguments and standard input.
bool handle_hook();

}  // namespace skill_monitor
