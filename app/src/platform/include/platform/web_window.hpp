// The one native window with its web view: the page from the app's own scheme under its security policy,
// and the page's bridge to the backend.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/window.hpp"

namespace platform_testing {
struct PageAccess;
}

namespace platform {

struct WindowSettings {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::span<const unsigned char> icon_rgba;  // square, 4 bytes per pixel, straight alpha
  int icon_size = 0;
};

struct PageFile {
  std::string bytes;
  std::string content_type;
  bool html = false;  // HTML answers carry the security policy header
};

struct PageSettings {
  std::string scheme;  // "drovane"
  std::string host;    // "localhost"; the app's origin is scheme://host
  std::string content_security_policy;
  std::function<std::expected<PageFile, std::string>(std::string_view path)> serve;
  bool developer_tools = false;
  // Installed at document start of every page load, before any script of the page.
  std::string bridge_script;
  // A page load was committed: the bridge of any earlier page is gone. Main thread.
  std::function<void()> on_committed;
};

// One request of the page waiting for its answer. Answers reach the page only from the main thread and
// only while the view still shows the app's origin; an unanswered reply is released on the main thread.
class Reply {
 public:
  struct Impl;
  explicit Reply(std::unique_ptr<Impl> impl);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();

  // `envelope` is the JSON text the page's call resolves with. Main thread; the first call wins.
  void send(const std::string& envelope);

  // `text` as the page's bridge script takes it.
  void send(std::shared_ptr<const std::string> text);

  // Whether an answer sent now would reach the page: none was sent yet and the view still shows the app's
  // origin. Main thread.
  bool deliverable() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Gets the text of one message the page's bridge posted; runs on the main thread.
using RequestSink = std::function<void(std::string request, Reply reply)>;

class WebWindow final : public Window {
 public:
  // Builds the window, its view and the bridge and starts loading the page; the window is shown.
  static std::expected<std::unique_ptr<WebWindow>, std::string> create(const WindowSettings& window,
                                                                        PageSettings page, RequestSink sink,
                                                                        std::function<void()> on_close_request);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const;

  void show() override;
  void unminimize() override;
  void focus() override;
  void hide() override;
  void minimize() override;
  bool visible() const override;

  // What the title bar's close button does: the close handler decides.
  void request_close();

  // The address the view shows now.
  std::string uri() const;

  struct Impl;

 private:
  explicit WebWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend void* native_window(WebWindow&);
  friend struct platform_testing::PageAccess;  // defined only in the test builds of the window
};

}  // namespace platform
