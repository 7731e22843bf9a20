// What a sighted user reads is what a screen reader reads: for each view of the real window, every text
// the page renders is on the accessibility bus inside the landmark it sits in, and every disclosure opens
// through its accessible action and then says it is expanded. The page is read through the test build of
// the window, the bus from outside as assistive technology reads it.
#include <fstream>
#include <map>
#include <set>

#include "page_window_client.hpp"

namespace {

using namespace a11y_test;

// Every rendered text of the page with the landmark around it, as "role name". A control named by its own
// label reads that label instead of its content, so the label is what must be heard; what a modal dialog
// makes inert is shown but rightly not heard.
constexpr const char* SHOWN_TEXTS = R"JS(
  const squash = (s) => s.replace(/[\s\u00a0]+/g, ' ').trim();
  const nameOf = (el) => {
    const by = el.getAttribute('aria-labelledby');
    if (by) return squash(by.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join(' '));
    return squash(el.getAttribute('aria-label') ?? '');
  };
  const sectioning = 'article, aside, main, nav, section';
  const landmarkRole = (el) => {
    const role = el.getAttribute('role');
    if (role === 'dialog' || role === 'region') return nameOf(el) === '' ? null : role;
    switch (el.localName) {
      case 'main': return 'main';
      case 'nav': return 'navigation';
      case 'aside': return 'complementary';
      case 'header': return el.parentElement.closest(sectioning) ? null : 'banner';
      case 'footer': return el.parentElement.closest(sectioning) ? null : 'contentinfo';
      case 'section': return nameOf(el) === '' ? null : 'region';
      case 'form': return nameOf(el) === '' ? null : 'form';
    }
    return null;
  };
  const landmark = (el) => {
    for (let at = el; at; at = at.parentElement) {
      const role = landmarkRole(at);
      if (role) return `${role} ${nameOf(at)}`.trim();
    }
    return '';
  };
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = squash(node.data);
    const el = node.parentElement;
    if (text === '' || el.closest('[aria-hidden="true"], [inert], script, style, select, [hidden]')) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    if ([...range.getClientRects()].every((r) => r.width === 0 || r.height === 0)) continue;
    const labelled = el.closest('button[aria-label], a[aria-label]');
    out.push({ text: labelled ? nameOf(labelled) : text, landmark: landmark(el) });
  }
  return out;)JS";

// The page's closed disclosures: a toggle whose region is there but hidden, or a closed <details>, which
// the window cannot open for a screen reader and so must show up as the failure it is.
constexpr const char* CLOSED_DISCLOSURES = R"JS(
  const toggles = [...document.querySelectorAll('button[aria-expanded="false"][aria-controls]')]
    .filter((b) => document.getElementById(b.getAttribute('aria-controls')) !== null);
  const summaries = [...document.querySelectorAll('details:not([open]) > summary')];
  return [...toggles, ...summaries]
    .map((b) => b.getAttribute('aria-label') ?? b.textContent.replace(/\s+/g, ' ').trim());)JS";

std::string squash(std::string s) {
  static const std::string object = "\xef\xbf\xbc", nbsp = "\xc2\xa0";
  for (const auto& odd : {object, nbsp}) {
    for (auto at = s.find(odd); at != std::string::npos; at = s.find(odd, at)) s.replace(at, odd.size(), " ");
  }
  std::string out;
  for (char c : s) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string attribute(AtspiAccessible* a, const char* key) {
  GHashTable* attributes = atspi_accessible_get_attributes(a, nullptr);
  if (!attributes) return {};
  const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, key));
  std::string out = value ? value : "";
  g_hash_table_unref(attributes);
  return out;
}

// The landmark a node opens, in the page's words ("main Drovane workspace"), or none.
std::string landmark_of(AtspiAccessible* a) {
  const AtspiRole role = atspi_accessible_get_role(a, nullptr);
  std::string kind;
  if (role == ATSPI_ROLE_DIALOG) {
    kind = "dialog";
  } else if (role == ATSPI_ROLE_LANDMARK || role == ATSPI_ROLE_FOOTER || role == ATSPI_ROLE_HEADER ||
             role == ATSPI_ROLE_FORM) {
    kind = attribute(a, "xml-roles");
    if (kind != "contentinfo" && kind != "banner" && kind != "main" && kind != "navigation" &&
        kind != "complementary" && kind != "region" && kind != "form") {
      kind.clear();
    }
  }
  if (kind.empty()) return {};
  const std::string name = squash(name_of(a));
  // Without a name these two are no landmark, though the window marks them so.
  if (name.empty() && (kind == "region" || kind == "form")) return {};
  return name.empty() ? kind : kind + " " + name;
}

// Every name and text on the bus, by the innermost landmark around it.
std::map<std::string, std::vector<std::string>> heard(AtspiAccessible* root) {
  std::map<std::string, std::vector<std::string>> out;
  std::function<void(AtspiAccessible*, const std::string&, int)> visit = [&](AtspiAccessible* a,
                                                                             const std::string& around, int depth) {
    if (depth > 60 || out_of_time(budget_end())) return;
    const std::string opened = landmark_of(a);
    const std::string& here = opened.empty() ? around : opened;
    auto& said = out[here];
    if (std::string name = squash(name_of(a)); !name.empty()) said.push_back(std::move(name));
    if (std::string text = squash(text_of(a)); !text.empty()) said.push_back(std::move(text));
    const gint n = atspi_accessible_get_child_count(a, nullptr);
    for (gint i = 0; i < n; ++i) {
      Node child(atspi_accessible_get_child_at_index(a, i, nullptr));
      if (child) visit(child.p, here, depth + 1);
    }
  };
  visit(root, "", 0);
  return out;
}

class PageTextTest : public PageWindowFixture {
 protected:
  // Opens every closed disclosure through its action, then compares what the page shows with what the bus
  // holds. Texts the page renders while the bus has not caught up yet are waited for, not failed at once;
  // the whole view has one bound.
  void check_view(const std::string& view) {
    SCOPED_TRACE(view);
    step("check the view: " + view);
    const Deadline bound(2 * STEP_LIMIT);
    for (int round = 0; round < 5 && !bound.passed(); ++round) {
      const json closed = window_->evaluate(CLOSED_DISCLOSURES, bound);
      if (!closed.is_array() || closed.empty()) break;
      for (const auto& name : closed) {
        const std::string label = name.get<std::string>();
        Node toggle = by_role_and_name(bus(), ATSPI_ROLE_PUSH_BUTTON, label);
        ASSERT_TRUE(toggle) << "disclosure " << label << " is no button on the bus\n" << outline(bus());
        EXPECT_TRUE(has_state(toggle.p, ATSPI_STATE_EXPANDABLE)) << label;
        EXPECT_FALSE(has_state(toggle.p, ATSPI_STATE_EXPANDED)) << label;
        GObjectRef<AtspiAction> action(atspi_accessible_get_action_iface(toggle.p));
        ASSERT_TRUE(action && atspi_action_do_action(action.p, 0, nullptr)) << label;
        EXPECT_TRUE(eventually(bound, [&] {
          Node now = by_role_and_name(bus(), ATSPI_ROLE_PUSH_BUTTON, label);
          return now && has_state(now.p, ATSPI_STATE_EXPANDED);
        })) << "disclosure " << label << " never reported expanded";
      }
    }
    std::vector<std::string> missing;
    const bool all = eventually(bound, [&] {
      missing.clear();
      const json shown = window_->evaluate(SHOWN_TEXTS, bound);
      const auto said = heard(bus());
      for (const auto& s : shown) {
        const std::string text = s["text"], where = s["landmark"];
        const auto in = said.find(where);
        const bool found = in != said.end() && std::any_of(in->second.begin(), in->second.end(), [&](const auto& t) {
                             return t.find(text) != std::string::npos;
                           });
        if (!found) missing.push_back("\"" + text + "\" in [" + where + "]");
      }
      return !shown.empty() && missing.empty();
    });
    if (!all) {
      std::string list;
      for (const auto& m : missing) list += "  " + m + "\n";
      const auto said = heard(bus());
      std::string landmarks;
      for (const auto& [where, texts] : said) landmarks += "  [" + where + "] " + std::to_string(texts.size()) + "\n";
      ADD_FAILURE() << "step \"" << current_step() << "\": shown but not on the bus where it belongs:\n" << list << "landmarks on the bus:\n"
                    << landmarks << outline(bus());
    }
  }

};

TEST_F(PageTextTest, OnboardingAndDemo) {
  ASSERT_TRUE(sm::save(root, sm::State{}));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(shows("Choose project folder"));
  ASSERT_NO_FATAL_FAILURE(check_view("onboarding"));
  ASSERT_NO_FATAL_FAILURE(press_when_ready("Explore the demo"));
  ASSERT_NO_FATAL_FAILURE(shows("Exit demo"));
  ASSERT_NO_FATAL_FAILURE(check_view("demo"));
}

// One project through its views: recorded activity, settings with both confirmations, the hook review,
// packages with a preview and the report instructions, and the cloud panel.
TEST_F(PageTextTest, ProjectViews) {
  // Two skills claiming one name: the feed reports a diagnostic.
  for (const char* dir : {"one", "two"}) {
    fs::create_directories(folder / ".claude" / "skills" / dir);
    std::ofstream(folder / ".claude" / "skills" / dir / "SKILL.md") << "---\nname: twin\n---\nSame name.\n";
  }
  hook({{"hook_event_name", "SessionStart"}, {"session_id", "s-1"}, {"cwd", folder.string()}});
  hook(skill_use("use-1", "lint"));
  const fs::path source = dir.path() / "downloads" / "format";
  fs::create_directories(source);
  std::ofstream(source / "SKILL.md") << "---\nname: format\nversion: 2.0.0\n---\nFormat the code.\n";
  // Recorded while the hooks were in, then taken out, so the project can also be forgotten.
  ASSERT_TRUE(sm::save(root, hook_mode_test::one_project(root, id, folder, false, false)));

  ASSERT_NO_FATAL_FAILURE(start({source}));
  step("the timeline lists both events");
  ASSERT_NO_FATAL_FAILURE(until("two events listed", [&] { return entries(bus()) == 2; }));
  ASSERT_NO_FATAL_FAILURE(check_view("workspace with events"));

  ASSERT_NO_FATAL_FAILURE(press_when_ready("Project settings"));
  ASSERT_NO_FATAL_FAILURE(press_when_ready("Clear history…"));
  ASSERT_NO_FATAL_FAILURE(press_when_ready("Forget project…"));
  ASSERT_NO_FATAL_FAILURE(shows("Keep project"));
  ASSERT_NO_FATAL_FAILURE(shows("Keep history"));
  ASSERT_NO_FATAL_FAILURE(check_view("settings with both confirmations"));
  ASSERT_NO_FATAL_FAILURE(press_when_ready("Keep project"));
  ASSERT_NO_FATAL_FAILURE(press_when_ready("Keep history"));

  ASSERT_NO_FATAL_FAILURE(press_when_ready("Set up Claude hooks"));
  ASSERT_NO_FATAL_FAILURE(shows("Install project hooks"));
  ASSERT_NO_FATAL_FAILURE(check_view("hook review"));
  ASSERT_NO_FATAL_FAILURE(press_when_ready("Cancel"));
  ASSERT_NO_FATAL_FAILURE(press_when_ready("Project settings"));

  ASSERT_NO_FATAL_FAILURE(press_when_ready("Manage skills"));
  ASSERT_NO_FATAL_FAILURE(press_when_ready("Choose skill folder"));
  ASSERT_NO_FATAL_FAILURE(shows("Confirm install"));
  ASSERT_NO_FATAL_FAILURE(press_when_ready("Instrument a skill"));
  ASSERT_NO_FATAL_FAILURE(shows("Report explicit skill progress"));
  ASSERT_NO_FATAL_FAILURE(check_view("packages with a preview and a report preview"));
  ASSERT_NO_FATAL_FAILURE(press_when_ready("Manage skills"));

  ASSERT_NO_FATAL_FAILURE(press_when_ready("Cloud history"));
  ASSERT_NO_FATAL_FAILURE(shows("Share drovane with your studio"));
  ASSERT_NO_FATAL_FAILURE(check_view("cloud panel"));
  // Without a saved connection the games cannot be loaded: the backend's text shows in the alert banner.
  ASSERT_NO_FATAL_FAILURE(press_when_ready("Load my games"));
  step("the alert banner shows");
  const Deadline alert;
  ASSERT_NO_FATAL_FAILURE(until("an alert", [&] {
    return window_->evaluate("return document.querySelector('[role=alert]') !== null;", alert) == true;
  }, alert));
  ASSERT_NO_FATAL_FAILURE(check_view("cloud panel with an error"));
}

// The dialog reads the saved connection from the session's secret store (an empty one here), so it settles
// on the sign-in form; the second mode adds the key field.
TEST_F(PageTextTest, AccountDialogInBothModes) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(press_when_ready("Account connection"));
  step("the dialog settles on the sign-in form");
  ASSERT_NO_FATAL_FAILURE(until("the sign-in form", [&] {
    return static_cast<bool>(by_role_and_name(bus(), ATSPI_ROLE_RADIO_BUTTON, "Sign in to Tollerwick"));
  }));
  ASSERT_NO_FATAL_FAILURE(check_view("account dialog, sign-in"));
  ASSERT_TRUE(activate(bus(), ATSPI_ROLE_RADIO_BUTTON, "Tollerwick account API key"));
  ASSERT_NO_FATAL_FAILURE(shows("Save connection"));
  ASSERT_NO_FATAL_FAILURE(check_view("account dialog, API key"));
}

}  // namespace
