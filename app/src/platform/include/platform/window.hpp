// The window operations the shell's lifecycle rules use, apart from the toolkit so a test can stand in.
#pragma once

namespace platform {

class Window {
 public:
  virtual ~Window() = default;

  virtual void show() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual bool visible() const = 0;
};

}  // namespace platform
