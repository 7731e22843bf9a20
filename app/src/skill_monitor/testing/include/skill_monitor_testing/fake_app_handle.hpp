// An application handle for tests: a chosen data folder, scripted dialog answers, a settable clock.
#pragma once

#include <deque>
#include <functional>
#include <optional>

#include "skill_monitor/app_handle.hpp"

namespace skill_monitor {

class FakeAppHandle : public AppHandle {
 public:
  explicit FakeAppHandle(std::filesystem::path data_dir = {}) : data_dir_(std::move(data_dir)) {}

  std::optional<std::filesystem::path> data_dir_value;  // overrides the constructor's folder when set
  bool data_dir_fails = false;
  std::deque<Result<DialogAnswer>> folder_answers;  // consumed one per dialog; empty means cancelled
  std::deque<Result<DialogAnswer>> save_answers;
  std::vector<std::string> titles;                  // every dialog title shown, in order
  std::function<void()> while_dialog_open;          // runs inside each dialog, before it answers
  std::filesystem::path executable = "/usr/bin/drovane";
  std::optional<std::int64_t> clock;

  Result<std::filesystem::path> data_dir() const override {
    if (data_dir_fails) return std::unexpected(err());
    return data_dir_value ? *data_dir_value : data_dir_;
  }

  Result<DialogAnswer> choose_folder(std::string_view title) override { return answer(folder_answers, title); }

  Result<DialogAnswer> choose_save_file(std::string_view title, std::string_view default_name,
                                        const FileFilter&) override {
    last_default_name = std::string(default_name);
    return answer(save_answers, title);
  }

  Result<std::filesystem::path> executable_path() const override { return executable; }

  std::int64_t now() const override { return clock ? *clock : AppHandle::now(); }

  std::string last_default_name;

 private:
  Result<DialogAnswer> answer(std::deque<Result<DialogAnswer>>& queue, std::string_view title) {
    titles.emplace_back(title);
    if (while_dialog_open) while_dialog_open();
    if (queue.empty()) return DialogAnswer::cancelled();
    auto a = std::move(queue.front());
    queue.pop_front();
    return a;
  }

  std::filesystem::path data_dir_;
};

}  // namespace skill_monitor
