// A watch on the script values a window process hands to WebKit, preloaded into the app by the window
// suites (and linked into the suite that hosts its window in-process). WebKit reads a reply's value in its
// own shared script context, which it drops after ten idle seconds and makes anew in a new script machine;
// a value made in any other context is read across two machines and corrupts the process's heap, which
// shows, if at all, much later. So every context WebKit makes and every value handed to it is written down,
// each value with whether it belongs to the context WebKit reads in now, and a suite fails on any that does
// not (script_value_watch.hpp), whether or not the heap happened to show it this time.
//
// The log, one line per event, in the file named by DROVANE_SCRIPT_VALUE_LOG (or given to
// `script_value_watch_log_to`): "<monotonic ns> loaded <pid>", "<ns> context <n>", "<ns> fresh <n>" and
// "<ns> stale <made in> <read in>", contexts numbered in the order WebKit made them (0: one it did not make
// while watched).
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// WebKit's and JavaScriptCore's types, opaque here: the watch links against neither, so it can be preloaded
// into processes that never load them.
using GlobalContext = void*;
using ScriptValue = void*;
using ScriptContext = void*;
using Reply = void*;

std::mutex& watch_mutex() {
  static std::mutex m;
  return m;
}
std::string& log_path() {
  static std::string path = [] {
    const char* p = std::getenv("DROVANE_SCRIPT_VALUE_LOG");
    return std::string(p ? p : "");
  }();
  return path;
}
std::unordered_map<GlobalContext, long>& contexts() {
  static std::unordered_map<GlobalContext, long> known;
  return known;
}
GlobalContext newest = nullptr;
long made = 0;

// One line appended whole, with the monotonic clock the suites' steps are timed by.
void note(const std::string& what) {
  const std::string& path = log_path();
  if (path.empty()) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::string line =
      std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec) + " " + what + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// The real function, from the library that defines it. The desktop module that brings WebKit in is opened
// apart from the global scope, where neither RTLD_NEXT nor RTLD_DEFAULT would find it, so the library is
// looked up by name; it is loaded by the time any of its functions is called.
template <class F>
F real_symbol(const char* library, const char* name) {
  void* handle = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
  void* found = handle ? ::dlsym(handle, name) : nullptr;
  if (!found) {
    std::fprintf(stderr, "script value watch: %s not found in %s\n", name, library);
    std::abort();
  }
  return reinterpret_cast<F>(found);
}

constexpr const char* SCRIPT_LIBRARY = "libjavascriptcoregtk-4.1.so.0";
constexpr const char* WEB_LIBRARY = "libwebkit2gtk-4.1.so.0";

__attribute__((constructor)) void loaded() {
  // The app's own children (WebKit's web and network processes) have nothing to watch.
  ::unsetenv("LD_PRELOAD");
  std::lock_guard lock(watch_mutex());
  note("loaded " + std::to_string(::getpid()));
}

}  // namespace

extern "C" {

// For a process that links the watch instead of preloading it: where its log goes from now on.
__attribute__((visibility("default"))) void script_value_watch_log_to(const char* path) {
  std::lock_guard lock(watch_mutex());
  log_path() = path ? path : "";
  note("loaded " + std::to_string(::getpid()));
}

// Where WebKit makes its shared script context, each in a group (a script machine) of its own.
__attribute__((visibility("default"))) GlobalContext JSGlobalContextCreateInGroup(void* group, void* type) {
  static const auto real = real_symbol<GlobalContext (*)(void*, void*)>(SCRIPT_LIBRARY, "JSGlobalContextCreateInGroup");
  GlobalContext context = real(group, type);
  std::lock_guard lock(watch_mutex());
  newest = context;
  contexts()[context] = ++made;
  note("context " + std::to_string(made));
  return context;
}

// The one way a reply hands WebKit a script value.
__attribute__((visibility("default"))) void webkit_script_message_reply_return_value(Reply reply, ScriptValue value) {
  static const auto real = real_symbol<void (*)(Reply, ScriptValue)>(WEB_LIBRARY, "webkit_script_message_reply_return_value");
  static const auto context_of = real_symbol<ScriptContext (*)(ScriptValue)>(SCRIPT_LIBRARY, "jsc_value_get_context");
  // JavaScriptCore's own accessor from its script context object to the global context it wraps.
  static const auto global_of =
      real_symbol<GlobalContext (*)(ScriptContext)>(SCRIPT_LIBRARY, "_Z22jscContextGetJSContextP11_JSCContext");
  {
    std::lock_guard lock(watch_mutex());
    GlobalContext global = value ? global_of(context_of(value)) : nullptr;
    const auto it = contexts().find(global);
    const long number = it == contexts().end() ? 0 : it->second;
    const long reading = newest ? contexts()[newest] : 0;
    if (global != nullptr && global == newest) {
      note("fresh " + std::to_string(number));
    } else {
      note("stale " + std::to_string(number) + " " + std::to_string(reading));
    }
  }
  real(reply, value);
}

}  // extern "C"
