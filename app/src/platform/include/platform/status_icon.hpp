// The status-bar icon (a StatusNotifierItem) and its menu.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct MenuItem {
  std::string id;
  std::string label;
};

struct StatusIconSettings {
  std::string id;
  std::string tooltip;
  std::span<const unsigned char> icon_rgba;  // square, 4 bytes per pixel
  int icon_size = 0;
  std::vector<MenuItem> items;  // in menu order
};

class StatusIcon {
 public:
  // `on_item` gets the chosen item's id on the main thread. The icon image is written to a fresh private
  // directory with a random name, removed again with the icon.
  static std::expected<std::unique_ptr<StatusIcon>, std::string> create(
      const StatusIconSettings& settings, std::function<void(std::string_view id)> on_item);
  ~StatusIcon();
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;

  // True while a status-notifier host shows the icon; without one a hidden window could not come back.
  bool host_connected() const;

  // As if the user chose the item from the menu.
  void activate(std::string_view id);

  struct Impl;

 private:
  explicit StatusIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
