// The real window used from the keyboard alone, with keys from the X server as a keyboard makes them: a
// control keeps the focus while the action it started runs (announced unavailable on the accessibility
// bus, and refusing a second press), every arrow press on the project selector counts, and Tab never
// rests on nothing, neither after the page's last control nor inside the account dialog.
#include "page_window_client.hpp"

namespace {

using namespace a11y_test;

// The focused control as a screen reader names it; "(nothing)" while the document has the focus.
constexpr const char* FOCUSED = R"JS(
  const at = document.activeElement;
  if (!at || at === document.body) return '(nothing)';
  const label = at.getAttribute('aria-label') ?? at.labels?.[0]?.textContent ?? at.textContent ?? '';
  return label.replace(/\s+/g, ' ').trim() || at.localName;)JS";

class PageKeyboardTest : public PageWindowFixture {
 protected:
  // Four projects, the second selected.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PageWindowFixture::SetUp());
    sm::State state;
    for (const char* name : {"first", "second", "third", "fourth"}) {
      const fs::path path = dir.path() / name;
      fs::create_directories(path);
      sm::Project p = hook_mode_test::one_project(root, *sm::uuid::random_v4_text(), path, false, true).projects[0];
      p.name = name;
      ids.push_back(p.id);
      state.projects.push_back(std::move(p));
    }
    state.selected_project_id = ids[1];
    ASSERT_TRUE(sm::save(root, state));
  }

  std::string focused_name() {
    const json name = window_->evaluate(FOCUSED);
    return name.is_string() ? name.get<std::string>() : "";
  }
  void focus(const std::string& selector) {
    ASSERT_EQ(window_->evaluate("const el = document.querySelector(" + json(selector).dump() +
                                "); el.focus(); return document.activeElement === el;"),
              true)
        << selector;
  }
  // A key, then the control it must leave the focus on.
  void key_to(const std::string& keysym, bool shift, const std::string& expected) {
    step(std::string(shift ? "Shift+" : "") + keysym + " to " + expected);
    window_->key(keysym, shift);
    const Deadline bound;
    std::string at;
    ASSERT_TRUE(eventually(bound, [&] { return (at = focused_name()) == expected; }))
        << (shift ? "Shift+" : "") << keysym << " left the focus on " << at << ", not on " << expected;
  }
  std::string selected_on_disk() const {
    auto state = sm::read_state(root);
    return state && state->selected_project_id ? *state->selected_project_id : "";
  }
  json attribute(const std::string& selector, const std::string& name) {
    return window_->evaluate("return document.querySelector(" + json(selector).dump() + ")?.getAttribute(" +
                             json(name).dump() + ") ?? null;");
  }

  std::vector<std::string> ids;
};

TEST_F(PageKeyboardTest, TheFocusStaysWithTheKeyboardThroughBusyActionsAndTabGoesRound) {
  ASSERT_NO_FATAL_FAILURE(start({"--held"}));
  const std::string selector = "#project-select";
  ASSERT_NO_FATAL_FAILURE(until("the second project shown", [&] {
    return window_->evaluate("return document.querySelector('#project-select')?.value ?? null;") == ids[1];
  }));

  // Two arrow presses, the second while the first's switch may still run: both count.
  ASSERT_NO_FATAL_FAILURE(focus(selector));
  window_->key("Down");
  window_->key("Down");
  ASSERT_NO_FATAL_FAILURE(until("the fourth project chosen and switched to", [&] {
    return selected_on_disk() == ids[3] && attribute(selector, "aria-disabled").is_null() &&
           window_->evaluate("return document.querySelector('#project-select').value;") == ids[3];
  }));
  EXPECT_EQ(focused_name(), "Project");

  // A button pressed from the keyboard keeps the focus while its action runs (the folder dialog stays
  // open), is announced unavailable, and a second press opens nothing.
  ASSERT_NO_FATAL_FAILURE(focus(".strip-actions button"));
  ASSERT_EQ(focused_name(), "Add folder");
  window_->key("Return");
  ASSERT_NO_FATAL_FAILURE(until("Add folder busy", [&] {
    Node add = by_role_and_name(bus(), ATSPI_ROLE_PUSH_BUTTON, "Add folder");
    return add && !enabled(add.p) && focused(add.p);
  }));
  window_->key("Return");
  EXPECT_EQ(focused_name(), "Add folder");

  // Meanwhile the selector still takes the keyboard's choices; the latest is switched to afterwards.
  ASSERT_NO_FATAL_FAILURE(focus(selector));
  window_->key("Up");
  window_->key("Up");
  ASSERT_NO_FATAL_FAILURE(until("the second project chosen", [&] {
    return window_->evaluate("return document.querySelector('#project-select').value;") == ids[1];
  }));
  EXPECT_EQ(attribute(selector, "aria-disabled"), "true") << "the folder dialog should still be open";
  EXPECT_EQ(focused_name(), "Project");
  EXPECT_EQ(window_->answer_folder(std::nullopt), 1) << "the second press opened another folder dialog";
  ASSERT_NO_FATAL_FAILURE(until("switched to the second project", [&] {
    return selected_on_disk() == ids[1] && attribute(selector, "aria-disabled").is_null();
  }));
  EXPECT_EQ(focused_name(), "Project");

  // The page's last stop leads to its first, and back.
  ASSERT_NO_FATAL_FAILURE(focus(".footer-actions button:last-of-type"));
  ASSERT_EQ(focused_name(), "Downloads and help");
  ASSERT_NO_FATAL_FAILURE(key_to("Tab", false, "Account connection"));
  ASSERT_NO_FATAL_FAILURE(key_to("Tab", true, "Downloads and help"));

  // The dialog keeps Tab and Shift+Tab to itself.
  ASSERT_NO_FATAL_FAILURE(focus(".header-actions button"));
  window_->key("Return");
  ASSERT_NO_FATAL_FAILURE(until("the sign-in form", [&] {
    return static_cast<bool>(by_role_and_name(bus(), ATSPI_ROLE_RADIO_BUTTON, "Sign in to Tollerwick"));
  }));
  const std::vector<std::string> round{"Close account connection", "Sign in to Tollerwick", "Server settings",
                                       "Connect Drovane"};
  for (int i = 0; i < 9; ++i) ASSERT_NO_FATAL_FAILURE(key_to("Tab", false, round[i % 4]));
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(key_to("Tab", true, round[(3 - i + 4) % 4]));
}

}  // namespace
