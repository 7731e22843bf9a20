// Crash points between the steps of a package operation, for the interruption tests; a build without
// DROVANE_FAULT_POINTS (every release build) compiles them to nothing.
#pragma once

#include <string_view>

#ifdef DROVANE_FAULT_POINTS
namespace skill_monitor::packages::testing {
// Called with the step just finished ("stage", "backup", "record", "old renamed", "stage renamed",
// "manifest", and while a tree is deleted "moved aside" and "part removed"); a test sets it to end the
// process there. Each rename of a checked folder also calls it with its own step name right after the
// rename, and with "before " and that name between its last look at the folder and the rename.
extern void (*fault_hook)(std::string_view step);
inline void fault_point(std::string_view step) {
  if (fault_hook != nullptr) fault_hook(step);
}
}  // namespace skill_monitor::packages::testing
#define DROVANE_PACKAGE_FAULT_POINT(step) ::skill_monitor::packages::testing::fault_point(step)
#else
#define DROVANE_PACKAGE_FAULT_POINT(step) ((void)0)
#endif
