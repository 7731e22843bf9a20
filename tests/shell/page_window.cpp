// The desktop application with its page open to a test's scripts, started as a child so the test reads the
// window's accessible tree from outside, as a screen reader does. Each line on stdin is a script body (a
// JSON string), or what a person does to the window: {"resize": [width, height]} or {"key": keysym,
// "shift": bool}; {"picture": path} saves what the window shows. Each answer is one line on stdout,
// {"value": …} or {"error": "…"}. Folder dialogs answer, in order, with the paths given as arguments, then
// as cancelled; given the argument "--held" as well, they then stay open until {"folder": path or null}
// answers one, which is answered with the number of folder dialogs opened so far.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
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
  ScriptedFolders(sm::AppHandle& real, std::deque<fs::path> folders, bool held)
      : real_(real), folders_(std::move(folders)), held_(held) {}

  sm::Result<fs::path> data_dir() const override { return real_.data_dir(); }
  sm::Result<sm::DialogAnswer> choose_folder(std::string_view) override {
    std::unique_lock lock(mutex_);
    ++opened_;
    if (folders_.empty() && held_) {
      // A person who never answers is given up on, as the test is by then.
      changed_.wait_for(lock, std::chrono::seconds(120), [&] { return !answers_.empty(); });
      if (answers_.empty()) return sm::DialogAnswer::cancelled();
      std::optional<fs::path> given = std::move(answers_.front());
      answers_.pop_front();
      return given ? sm::DialogAnswer::chosen(std::move(*given)) : sm::DialogAnswer::cancelled();
    }
    if (folders_.empty()) return sm::DialogAnswer::cancelled();
    fs::path next = std::move(folders_.front());
    folders_.pop_front();
    return sm::DialogAnswer::chosen(std::move(next));
  }
  // Answers the open dialog, or the next one; none means cancelled.
  int answer_folder(std::optional<fs::path> given) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(given));
    changed_.notify_all();
    return opened_;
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
  std::condition_variable changed_;
  std::deque<fs::path> folders_;
  const bool held_;
  std::deque<std::optional<fs::path>> answers_;
  int opened_ = 0;
};

void answer(const json& line) {
  static std::mutex out;
  std::lock_guard lock(out);
  std::cout << line.dump() << std::endl;
}

// Counts the key releases the page has been given. WebKit hands the page one key at a time and a script
// asked for meanwhile can overtake the keys still queued, so a key is answered only once the page has seen
// it: a test's next step (moving the focus, say) then never lands before the key it typed.
constexpr const char* COUNT_KEYS =
    "window.__keysSeen = 0; window.addEventListener('keyup', () => { window.__keysSeen += 1; }, true);";
constexpr const char* KEYS_SEEN = "return window.__keysSeen ?? 0;";
constexpr auto KEY_SEEN_WITHIN = std::chrono::seconds(10);

std::int64_t keys_seen(tollerwick_drovane::Desktop& d) {
  const auto seen = platform_testing::evaluate_and_wait(*d.window, KEYS_SEEN, KEY_SEEN_WITHIN);
  if (!seen || !*seen) return -1;
  const json count = json::parse(**seen, nullptr, false);
  return count.is_number_integer() ? count.get<std::int64_t>() : -1;
}

// A key (with Shift, two releases) pressed on the main loop, answered once the page has seen its releases;
// a page that never sees them (a menu of its own holds the keyboard) is answered after KEY_SEEN_WITHIN.
void press(tollerwick_drovane::Desktop& d, const json& request) {
  const std::int64_t before = keys_seen(d);
  const bool shift = request.value("shift", false);
  auto pressed = std::make_shared<std::promise<bool>>();
  auto was_pressed = pressed->get_future();
  platform::run_on_main([&d, keysym = request["key"].get<std::string>(), shift, pressed] {
    pressed->set_value(platform_testing::press_key(native_window(*d.window), keysym.c_str(), shift));
  });
  if (!was_pressed.get()) {
    answer({{"error", "no keyboard on this display"}});
    return;
  }
  const auto until = std::chrono::steady_clock::now() + KEY_SEEN_WITHIN;
  while (before >= 0 && keys_seen(d) < before + (shift ? 2 : 1) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  answer({{"value", true}});
}

// A resize, a picture of the window; answered once it is asked of the toolkit.
void act(platform::WebWindow& window, const json& request) {
  if (const auto size = request.find("resize"); size != request.end() && size->is_array() && size->size() == 2) {
    platform_testing::resize_window(native_window(window), size->at(0).get<int>(), size->at(1).get<int>());
    answer({{"value", true}});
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
  std::deque<fs::path> folders;
  bool held = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--held") {
      held = true;
    } else {
      folders.emplace_back(argv[i]);
    }
  }
  platform_testing::PageSettings page;
  page.early_scripts = {COUNT_KEYS};
  platform_testing::use_page_settings(page);
  const AppContext context = build_app_context();
  std::unique_ptr<ScriptedFolders> handle;
  DesktopSeams seams;
  seams.on_ready = [&](Desktop& d) {
    handle = std::make_unique<ScriptedFolders>(*d.env.app, std::move(folders), held);
    d.env.app = handle.get();
    // Reads block, so they run beside the loop; every script runs on it.
    std::thread([&d, &handle] {
      std::string line;
      while (std::getline(std::cin, line)) {
        const json request = json::parse(line, nullptr, false);
        if (const auto given = request.is_object() ? request.find("folder") : request.end(); given != request.end()) {
          std::optional<fs::path> folder;
          if (given->is_string()) folder = given->get<std::string>();
          answer({{"value", handle->answer_folder(std::move(folder))}});
          continue;
        }
        if (const auto key = request.is_object() ? request.find("key") : request.end();
            key != request.end() && key->is_string()) {
          press(d, request);
          continue;
        }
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
