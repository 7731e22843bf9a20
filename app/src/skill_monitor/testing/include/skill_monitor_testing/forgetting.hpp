// The guards of forgetting for a test whose project shares nothing and manages no skill packages.
#pragma once

#include <filesystem>
#include <string_view>

#include "skill_monitor/app_handle.hpp"
#include "skill_monitor/error.hpp"
#include "support/fd.hpp"

namespace skill_monitor {

inline Result<support::UniqueFd> no_managed_skills(const std::filesystem::path&) { return support::UniqueFd(); }

}  // namespace skill_monitor

namespace skill_monitor::cloud {

inline Result<void> nothing_shared(const AppHandle&, std::string_view) { return {}; }

}  // namespace skill_monitor::cloud
