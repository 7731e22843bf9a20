// Process entry: a hook run ends here; every other start hands over to the desktop module beside the
// executable, so that a hook run never maps the desktop libraries.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "skill_monitor/hook_mode.hpp"

namespace {

constexpr const char* DESKTOP_MODULE = "libdrovane_desktop.so";
constexpr const char* DESKTOP_ENTRY = "drovane_desktop_main";
constexpr const char* DESKTOP_ABSENT = "The desktop app is not built in this build";

using DesktopMain = int (*)(int, char**);

// The module is looked up beside the executable itself, never on a search path.
std::string own_directory() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

int load_desktop_module(int argc, char** argv) {
  const std::string dir = own_directory();
  const std::string module = dir + "/" + DESKTOP_MODULE;
  if (dir.empty() || ::access(module.c_str(), F_OK) != 0) {
    std::fprintf(stderr, "%s\n", DESKTOP_ABSENT);
    return 1;
  }
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "Could not load the desktop app: %s\n", why != nullptr ? why : "unknown error");
    return 1;
  }
  auto entry = reinterpret_cast<DesktopMain>(::dlsym(handle, DESKTOP_ENTRY));
  if (entry == nullptr) {
    std::fprintf(stderr, "Could not load the desktop app: %s has no %s\n", DESKTOP_MODULE, DESKTOP_ENTRY);
    return 1;
  }
  // The module stays loaded until the process ends: its code may still run from exit handlers.
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (skill_monitor::hook_run_requested(argc, argv)) skill_monitor::bound_hook_process();
    if (skill_monitor::handle_hook(argc, argv)) return 0;
  } catch (...) {
    // Whatever escaped, Claude Code must see a silent run with status 0.
    return 0;
  }
  const int status = load_desktop_module(argc, argv);
  // Detached pool workers may still be inside a command when the user quits; running the static destructors
  // under them (the command lock, the preview lists) could crash a quit that must end with this status.
  std::fflush(nullptr);
  std::_Exit(status);
}
