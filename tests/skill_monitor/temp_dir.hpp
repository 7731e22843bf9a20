// The monitor's tests use the shared temporary directory and file helpers.
#pragma once

#include <string>

#include "test_support.hpp"

namespace skill_monitor_test {

using test_support::in_child;
using test_support::mode_of;
using test_support::slurp;
using test_support::spit;
using test_support::TempDir;

// A command's error text, or "(ok)", for failure messages of assertions.
std::string message(const auto& result) { return result ? std::string("(ok)") : result.error().message; }

}  // namespace skill_monitor_test
