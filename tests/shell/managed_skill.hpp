// A skill folder installed into an approved project through the backend, as an earlier session of the app
// would have left it, for the page tests to find in the packages panel.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "skill_monitor/packages/install.hpp"
#include "skill_monitor_testing/fake_app_handle.hpp"

namespace a11y_test {

// Writes a one-file skill `name` at `version` below `downloads` and installs it into project `id`.
inline void install_managed_skill(const std::filesystem::path& data, const std::string& id,
                                  const std::filesystem::path& downloads, const std::string& name,
                                  const std::string& version, const std::string& body) {
  const std::filesystem::path source = downloads / name;
  std::filesystem::create_directories(source);
  std::ofstream(source / "SKILL.md") << "---\nname: " << name << "\nversion: " << version << "\n---\n" << body
                                     << "\n";
  skill_monitor::FakeAppHandle installer(data / "io.tollerwick.drovane");
  installer.folder_answers.push_back(skill_monitor::DialogAnswer::chosen(source));
  auto preview = skill_monitor::packages::monitor_skill_package_preview(installer, id);
  ASSERT_TRUE(preview && preview->is_object()) << (preview ? preview->dump() : preview.error().message);
  auto installed =
      skill_monitor::packages::monitor_skill_package_install(installer, id, (*preview)["previewId"].get<std::string>());
  ASSERT_TRUE(installed) << installed.error().message;
}

}  // namespace a11y_test
