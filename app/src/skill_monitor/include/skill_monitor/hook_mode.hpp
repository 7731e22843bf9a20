// The hook command-line mode: one Claude Code hook or skill report run, recorded silently for an approved
// project.
#pragma once

#include <unistd.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace skill_monitor {

inline constexpr std::string_view HOOK_FLAG = "--skill-hook";
inline constexpr std::string_view REPORT_FLAG = "--skill-report";
inline constexpr std::string_view HOOK_SOURCE_VERSION = "unknown";

// Claude Code gives a hook entry 5 s; a hook run ends by itself well before, whatever it is waiting for.
inline constexpr std::chrono::milliseconds HOOK_RUN_DEADLINE{4000};

// Whether the process arguments from `main` make a hook run (the first argument is one of the two flags).
bool hook_run_requested(int argc, char** argv);

// Process-wide settings of a hook run, made before anything else: not dumpable and no core file (it holds the
// project's key and the payload), SIGXFSZ ignored (a file-size limit fails the write, so the event is
// queued, instead of killing the run over a hot journal), and the whole-run deadline armed, after which the
// process ends at once with status 0, as if killed: every file it writes survives a kill.
void bound_hook_process();

// True when the arguments (the executable's path first) make this a hook run: the caller ends the process
// with status 0 and starts nothing else. Never throws, never prints, never ends the process itself.
bool handle_hook(std::span<const std::string> args, int input_fd = STDIN_FILENO);

// The same over the process arguments from `main` and standard input.
bool handle_hook(int argc, char** argv);

}  // namespace skill_monitor
