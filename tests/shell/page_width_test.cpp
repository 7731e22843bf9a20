// The real window never scrolls sideways: a project whose folder, skills and packages carry the longest
// names the backend takes (and right-to-left and combining characters among them), with its panels open,
// fits the window at a wide and at a narrow width, also after the window was resized.
#include <fstream>
#include <iostream>

#include "managed_skill.hpp"
#include "page_window_client.hpp"

namespace {

using namespace a11y_test;

// How wide the document, the workspace and the viewport are, and the elements that reach past the
// viewport's right edge or are wider than their own box, widest first.
constexpr const char* WIDTHS = R"JS(
  const root = document.documentElement;
  const main = document.querySelector('main');
  const name = (el) => `<${el.localName}${el.id ? '#' + el.id : ''}${el.className && typeof el.className === 'string' ? '.' + el.className.split(' ').join('.') : ''}>`;
  const wide = [];
  for (const el of document.querySelectorAll('body *')) {
    const box = el.getBoundingClientRect();
    const over = Math.max(box.right - root.clientWidth, el.scrollWidth - el.clientWidth);
    if (over > 1) wide.push({ el: name(el), right: Math.round(box.right), width: Math.round(box.width), scroll: el.scrollWidth, client: el.clientWidth });
  }
  wide.sort((a, b) => b.right - a.right);
  return {
    viewport: root.clientWidth,
    inner: window.innerWidth,
    document: root.scrollWidth,
    body: document.body.scrollWidth,
    main: main ? main.scrollWidth : 0,
    mainClient: main ? main.clientWidth : 0,
    wide: wide.slice(0, 12),
  };)JS";

class PageWidthTest : public PageWindowFixture {
 protected:
  // At most NAME_MAX bytes: 245 ASCII characters, two Hebrew and two Arabic letters and a combining acute
  // accent (two bytes each) make 250 characters in 255 bytes.
  static std::string long_folder_name() {
    std::string name = "\xd7\xa9\xd7\x9c-folder-\xd8\xb3\xd9\x84-e\xcc\x81-";
    while (name.size() < 255) name += 'w';
    return name;
  }

  // Fits when the page has laid itself out at `width`: the document is then no wider than its viewport.
  void fits(int width, const std::string& when, const std::string& picture) {
    SCOPED_TRACE(when);
    step("the page laid out at " + std::to_string(width) + " px: " + when);
    const Deadline bound;
    json last;
    const bool laid_out = eventually(bound, [&] {
      last = window_->evaluate(std::string("await new Promise(requestAnimationFrame);") + WIDTHS, bound);
      return last.is_object() && last["inner"] == width;
    });
    ASSERT_TRUE(laid_out) << "the page never became " << width << " px wide: " << last.dump(2);
    // Layout settles over a frame or two after a resize; a last look once nothing moved any more.
    json again;
    ASSERT_TRUE(eventually(bound, [&] {
      again = window_->evaluate(std::string("await new Promise(requestAnimationFrame);") + WIDTHS, bound);
      const bool same = again == last;
      last = again;
      return same;
    })) << "the layout never settled";
    // For a person to look at: the top of the workspace and its end. The window paints a little after the
    // page has laid itself out, so each picture waits a while; only the pictures depend on it.
    fs::create_directories(DROVANE_WINDOW_ARTIFACTS);
    for (const auto& [where, file] : {std::pair{"0", "top-" + picture}, std::pair{"main.scrollHeight", "end-" + picture}}) {
      window_->evaluate("const main = document.querySelector('main'); main.scrollTop = " + std::string(where) +
                        "; await new Promise((r) => setTimeout(r, 500)); return true;");
      window_->picture(fs::path(DROVANE_WINDOW_ARTIFACTS) / file);
    }
    window_->evaluate("document.querySelector('main').scrollTop = 0; return true;");
    std::cout << when << ": " << json{{"document", last["document"]}, {"viewport", last["viewport"]},
                                     {"workspace", last["main"]}, {"workspace box", last["mainClient"]}}
                                   .dump()
              << std::endl;
    EXPECT_LE(last["document"].get<int>(), last["viewport"].get<int>()) << last.dump(2);
    // The workspace scrolls on its own, inside the frame: sideways it must not.
    EXPECT_LE(last["main"].get<int>(), last["mainClient"].get<int>()) << last.dump(2);
  }
};

TEST_F(PageWidthTest, LongNamesNeverWidenTheWindow) {
  // The folder as the app adds it, named after its last component.
  folder = dir.path() / long_folder_name();
  fs::create_directories(folder);
  // Recorded while the hooks are in, then taken out, so the page offers their review.
  const auto save = [&](bool hooks) {
    auto state = hook_mode_test::one_project(root, id, folder, false, hooks);
    state.projects.front().name = folder.filename().string();
    return sm::save(root, state);
  };
  ASSERT_TRUE(save(true));

  // Event skills at the event's 128-byte limit, discovered skills and namespaces at their 64-byte one.
  const std::string skill_name(64, 'k');
  std::string event_skill = std::string(63, 'n') + ":" + std::string(64, 's');
  ASSERT_EQ(event_skill.size(), 128u);
  for (const char* dir : {"one", "two"}) {
    fs::create_directories(folder / ".claude" / "skills" / dir);
    std::ofstream(folder / ".claude" / "skills" / dir / "SKILL.md")
        << "---\nname: " << skill_name << "\nversion: " << std::string(64, '9') << "\n---\nSame name.\n";
  }
  hook({{"hook_event_name", "SessionStart"}, {"session_id", "s-1"}, {"cwd", folder.string()}});
  hook(skill_use("use-1", event_skill));
  ASSERT_TRUE(save(false));

  // A managed package at the 64-byte limit, installed through the backend's own preview and install.
  const std::string package = std::string(60, 'p') + "-pkg";
  ASSERT_NO_FATAL_FAILURE(install_managed_skill(data, id, dir.path() / "downloads", package, "1.0.0", "Format."));

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(until("two events listed", [&] { return entries(bus()) == 2; }));
  ASSERT_NO_FATAL_FAILURE(press_when_ready("Project settings"));
  ASSERT_NO_FATAL_FAILURE(press_when_ready("Set up Claude hooks"));
  ASSERT_NO_FATAL_FAILURE(shows("Install project hooks"));
  ASSERT_NO_FATAL_FAILURE(press_when_ready("View local receiver command"));
  ASSERT_NO_FATAL_FAILURE(press_when_ready("Manage skills"));
  ASSERT_NO_FATAL_FAILURE(shows("Matches installed package"));

  // Reached by Tab, so the selector whose entries are clipped inside it shows its focus ring whole.
  ASSERT_EQ(window_->evaluate("document.querySelector('.header-actions button:last-of-type').focus(); return true;"),
            true);
  window_->key("Tab");
  ASSERT_NO_FATAL_FAILURE(until("the selector focused", [&] {
    return window_->evaluate("return document.activeElement?.id ?? null;") == "project-select";
  }));
  ASSERT_NO_FATAL_FAILURE(fits(960, "at the window's first width", "long-names-960.png"));
  window_->resize(600, 800);
  ASSERT_NO_FATAL_FAILURE(fits(600, "resized to 600 px", "long-names-600.png"));
  window_->resize(960, 800);
  ASSERT_NO_FATAL_FAILURE(fits(960, "resized back to 960 px", "long-names-960-again.png"));
}

}  // namespace
