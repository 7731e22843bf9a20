// The desktop application with its page open to a test's scripts, started as a child so the test reads the
// window's accessible tree from outside, as a screen reader does. Each line on stdin is a script body (a
// JSON string), or what a person does to the window: {"resize": [width, height]} or {"key": keysym,
// "shift": bool}; {"picture": path} saves what the window shows. Each answer is one line on stdout, {"value": …} or {"error": "…"}. Folder dialogs
// answer, in order, with the paths given as arguments, then as cancelled.
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/main_loop.hpp"
#include "platform_testing/keyboard.hpp"
#include "platform_testing/page.hpp"
#include "platform_testing/window_size.hpp"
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

// A resize or a key press; answered once it is asked of the toolkit, not once the page has seen it.
void act(platform::WebWindow& window, const json& request) {
  if (const auto size = request.find("resize"); size != request.end() && size->is_array() && size->size() == 2) {
    platform_testing::resize_window(native_window(window), size->at(0).get<int>(), size->at(1).get<int>());
    answer({{"value", true}});
  } else if (const auto key = request.find("key"); key != request.end() && key->is_string()) {
    const bool pressed = platform_testing::press_key(native_window(window), key->get<std::string>().c_str(),
                                                     request.value("shift", false));
    if (pressed) {
      answer({{"value", true}});
    } else {
      answer({{"error", "no keyboard on this display"}});
    }
  } else if (const auto png = request.find("picture"); png != request.end() && png->is_string()) {
    if (platform_testing::save_picture(native_window(window), png->get<std::string>())) {
      answer({{"value", true}});
    } else {
      answer({{"error", "no picture of the window"}});
    }
  } else {
    answer({{"error", "unknown action: " + request.dump()}});
  }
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
        const json request = json::parse(line, nullptr, false);
        if (request.is_object()) {
          platform::run_on_main([&d, request] { act(*d.window, request); });
          continue;
        }
        if (!request.is_string()) {
          answer({{"error", "neither a script nor an action: " + line}});
          continue;
        }
        platform::run_on_main([&d, body = request.get<std::string>()] {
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
