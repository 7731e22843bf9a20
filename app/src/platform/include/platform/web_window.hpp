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

  // The answer to the page's command `command`. A large `reusable` one is remembered for this page load,
  // one per command, so that the same answer again crosses as a short token the page's bridge resolves to
  // the value it already holds; `command` may be empty when the request named none.
  void send(std::string envelope, std::string command, bool reusable);

 private:
  std::unique_ptr<Impl> impl_;
};

// Gets the JSON text of one `window.__drovane.invoke` request; runs on the main thread.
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
