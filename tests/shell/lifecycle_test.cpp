// The window's lifecycle rules against a stand-in window: bringing it back from either way of closing, and
// which way a close takes with and without a status-bar host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/window.hpp"
#include "shell/desktop.hpp"

namespace tollerwick_drovane {
namespace {

// Keeps a window manager's view of one window: a focus request counts only for a window that is shown and
// not minimized, as a real one ignores it otherwise.
class FakeWindow : public platform::Window {
 public:
  void show() override {
    calls.emplace_back("show");
    shown = true;
  }
  void unminimize() override {
    calls.emplace_back("unminimize");
    minimized = false;
  }
  void focus() override {
    calls.emplace_back("focus");
    focused = shown && !minimized;
  }
  void hide() override {
    calls.emplace_back("hide");
    shown = focused = false;
  }
  void minimize() override {
    calls.emplace_back("minimize");
    minimized = true;
    focused = false;
  }
  bool visible() const override { return shown; }

  bool shown = true;
  bool minimized = false;
  bool focused = true;
  std::vector<std::string> calls;
};

TEST(WindowLifecycle, ACloseHidesOnlyWhereTheIconCanBringTheWindowBackAndReopeningFocusesIt) {
  struct Case {
    bool icon_shown;
    std::vector<std::string> close;  // what the close does
    bool visible_while_closed;
  };
  const Case cases[] = {
      {true, {"hide"}, false},
      {false, {"minimize"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.icon_shown ? "with a status-bar host" : "without one");
    FakeWindow window;
    close_to_background(window, c.icon_shown);
    EXPECT_EQ(window.calls, c.close);
    EXPECT_EQ(window.visible(), c.visible_while_closed);
    EXPECT_FALSE(window.focused);

    window.calls.clear();
    bring_to_front(window);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
    EXPECT_TRUE(window.visible());
    EXPECT_FALSE(window.minimized);
    EXPECT_TRUE(window.focused) << "focus was asked before the window could take it";
  }
}

TEST(WindowLifecycle, BringingAWindowThatIsBothHiddenAndMinimizedToTheFrontFocusesIt) {
  FakeWindow window;
  window.minimize();
  window.hide();
  bring_to_front(window);
  EXPECT_TRUE(window.visible());
  EXPECT_FALSE(window.minimized);
  EXPECT_TRUE(window.focused);
}

}  // namespace
}  // namespace tollerwick_drovane
