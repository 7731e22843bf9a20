// The desktop application with its page open to a test's scripts, started as a child so the test reads the
// window's accessible tree from outside, as a screen reader does. Each line on stdin is a script body (a
// JSON string); each answer is one line on stdout, {"value": …} or {"error": "…"}. Folder dialogs answer,
// in order, with the paths given as arguments, then as cancelled.
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/main_loop.hpp"
#include "platform_testing/page.hpp"
#include "shell/desktop.hpp"

namespace {

namespace fs = std::filesystem;
namespace sm = skill_monitor;
using nlohmann::json;

// The application's own handle, except that a folder dialog answers from the script.
class ScriptedFolders final : public sm::AppHandle {
 public:
  ScriptedFolders(sm::AppHandle& real, std::deque<fs::path> folders) : real_(real), folders_(std::move(folders)) {}

  sm::Result<fs::path> data_dir() const override { return real_.data_dir(); }
  sm::Result<sm::DialogAnswer> choose_folder(std::string_view) override {
    std::lock_guard lock(mutex_);
    if (folders_.empty()) return sm::DialogAnswer::cancelled();
    fs::path next = std::move(folders_.front());
    folders_.pop_front();
    return sm::DialogAnswer::chosen(std::move(next));
  }
  sm::Result<sm::DialogAnswer> choose_save_file(std::string_view, std::string_view,
                                                const sm::FileFilter&) override {
    return sm::DialogAnswer::cancelled();
  }
  sm::Result<fs::path> executable_path() const override { return real_.executable_path(); }
  std::int64_t now() const override { return real_.now(); }

 private:
  sm::AppHandle& real_;
  std::mutex mutex_;
  std::deque<fs::path> folders_;
};

void answer(const json& line) {
  static std::mutex out;
  std::lock_guard lock(out);
  std::cout << line.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tollerwick_drovane;
  std::deque<fs::path> folders(argv + 1, argv + argc);
  const AppContext context = build_app_context();
  std::unique_ptr<ScriptedFolders> handle;
  DesktopSeams seams;
  seams.on_ready = [&](Desktop& d) {
    handle = std::make_unique<ScriptedFolders>(*d.env.app, std::move(folders));
    d.env.app = handle.get();
    // Reads block, so they run beside the loop; every script runs on it.
    std::thread([&d] {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::string body;
        try {
          body = json::parse(line).get<std::string>();
        } catch (const std::exception& e) {
          answer({{"error", e.what()}});
          continue;
        }
        platform::run_on_main([&d, body] {
          platform_testing::evaluate(*d.window, body, [](std::expected<std::string, std::string> r) {
            if (r) {
              answer({{"value", json::parse(*r, nullptr, false)}});
            } else {
              answer({{"error", r.error()}});
            }
          });
        });
      }
      // The test is gone: so is the window.
      platform::run_on_main([&d] { d.app->quit(0); });
    }).detach();
  };
  return run_desktop(context, seams);
}
