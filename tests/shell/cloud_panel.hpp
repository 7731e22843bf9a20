// The cloud panel driven as a person drives it: a game chosen from the loaded list, its rate read, consent
// given and sharing enabled.
#pragma once

#include "a11y_support.hpp"

namespace a11y_test {

// The cloud panel, once it is open.
inline Node cloud_panel(AtspiAccessible* app) {
  return find(app, [](AtspiAccessible* a) { return name_of(a) == "Cloud history settings"; });
}

// The game's entry in the selector, chosen as a person picks it from the list.
inline bool choose_game(AtspiAccessible* app, const std::string& label) {
  Node combo = by_role_and_name(app, ATSPI_ROLE_COMBO_BOX, "Destination game");
  if (!combo || !enabled(combo.p)) return false;
  Node option = find(combo.p, [&](AtspiAccessible* a) {
    return atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_MENU_ITEM && name_of(a) == label;
  });
  if (!option) return false;
  GObjectRef<AtspiAction> action(atspi_accessible_get_action_iface(option.p));
  return action && atspi_action_do_action(action.p, 0, nullptr);
}

// From the loaded games list to sharing on: the game chosen, its rate quoted, consent given, sharing enabled.
inline void enable_sharing(const Node& window, const std::string& game) {
  step("choose the game");
  ASSERT_TRUE(waited(window.p, Deadline(), "the game chosen", [&] { return choose_game(window.p, game); }));
  step("the rate is quoted");
  ASSERT_TRUE(waited(window.p, Deadline(), "the quoted rate",
                     [&] { return any_text(window.p, "weighted events per new record"); }));
  step("give consent");
  const std::string consent = "I agree to share this project’s filtered activity with the selected game’s studio.";
  const auto consented = [&] {
    Node box = by_role_and_name(window.p, ATSPI_ROLE_CHECK_BOX, consent);
    return box && checked(box.p);
  };
  const Deadline consenting;
  ASSERT_TRUE(waited(window.p, consenting, "the consent box checked", [&] {
    return consented() || (activate(window.p, ATSPI_ROLE_CHECK_BOX, consent) &&
                           eventually(consenting.within(SETTLE), consented));
  }));
  step("enable cloud sharing");
  ASSERT_TRUE(pressed(window.p, Deadline(), "Enable cloud sharing",
                      [&] { return shows(window.p, ATSPI_ROLE_PUSH_BUTTON, "Sync now"); }));
}

}  // namespace a11y_test
