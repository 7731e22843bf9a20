// An approved project in a temporary data folder, skill folders to install, and views of the trees.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "skill_monitor_testing/fake_app_handle.hpp"
#include "skill_monitor/packages/install.hpp"
#include "skill_monitor/packages/records.hpp"
#include "skill_monitor/packages/scan.hpp"
#include "skill_monitor/projects.hpp"
#include "test_support.hpp"

namespace packages_test {

namespace fs = std::filesystem;
namespace sm = skill_monitor;
namespace pk = skill_monitor::packages;
using nlohmann::json;
using test_support::mode_of;
using test_support::slurp;
using test_support::spit;
using test_support::TempDir;

template <class R>
std::string message(const R& result) {
  return result ? std::string("(ok)") : result.error().message;
}

inline std::string skill_md(const std::string& name, const std::string& version = "1") {
  return "---\nname: " + name + "\nversion: " + version + "\n---\nDo the thing.\n";
}

// Writes a file map as a folder (folders "x/", files with their bytes).
inline void write_folder(const fs::path& dir, const pk::FileMap& files) {
  fs::create_directories(dir);
  for (const auto& [key, bytes] : files) {
    if (key.ends_with('/')) {
      fs::create_directories(dir / key);
    } else {
      fs::create_directories((dir / key).parent_path());
      spit(dir / key, bytes, 0644);
    }
  }
}

// The folder as a file map, read with the standard library (nothing of the module under test).
inline std::optional<pk::FileMap> tree(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return std::nullopt;
  pk::FileMap out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = slurp(e.path());
    }
  }
  return out;
}

inline pk::Installed record_of(const std::string& name, const pk::FileMap& files,
                               std::optional<std::string> version = "1") {
  const auto h = pk::hashes(files);
  return pk::Installed{name, std::move(version), h, pk::package_digest(h)};
}

class PackagesTest : public ::testing::Test {
 protected:
  PackagesTest() : app(tmp / "data") {
    project = tmp / "work" / "proj";
    fs::create_directories(project);
    app.folder_answers.push_back(sm::DialogAnswer::chosen(project));
    auto state = sm::monitor_pick_project(app);
    EXPECT_TRUE(state) << message(state);
    if (state) id = (*state)["selectedProjectId"];
    priv = tmp / "data" / "skill-monitor" / id;
  }
  ~PackagesTest() override {
    if (auto list = pk::PACKAGE_PREVIEWS.lock()) (*list)->clear();
  }

  fs::path skills() const { return project / ".claude" / "skills"; }
  fs::path claude() const { return project / ".claude"; }

  // A skill folder to choose in the dialog, at tmp/src/<folder>.
  fs::path source(const std::string& folder, const pk::FileMap& files) {
    const fs::path dir = tmp / "src" / folder;
    fs::remove_all(dir);
    write_folder(dir, files);
    return dir;
  }

  sm::Result<json> preview(const fs::path& folder) {
    app.folder_answers.push_back(sm::DialogAnswer::chosen(folder));
    return pk::monitor_skill_package_preview(app, id);
  }

  sm::Result<json> install(const fs::path& folder) {
    auto p = preview(folder);
    if (!p) return p;
    return pk::monitor_skill_package_install(app, id, (*p)["previewId"].get<std::string>());
  }

  // Names in .claude that recovery folders use.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(claude(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".monitor-")) out.push_back(name);
    }
    return out;
  }

  std::size_t backups() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(priv / "skill-backups", ec)) {
      (void)e;
      ++n;
    }
    return n;
  }

  bool has_record() const { return fs::exists(fs::symlink_status(priv / pk::TRANSACTION_FILE)); }

  // The demo skill at version `v`, with a nested folder.
  fs::path version(const std::string& v) {
    return source("demo-" + v, {{"SKILL.md", skill_md("demo", v)}, {"docs/", ""}, {"docs/a.md", "docs " + v}});
  }

  // What the listing after an operation that settled must show: no record and no recovery folder left, and
  // `demo` at version `want`, listed unmodified, or no `demo` at all.
  void expect_settled(const json& listed, const std::optional<std::string>& want) {
    EXPECT_FALSE(has_record());
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    if (want) {
      EXPECT_EQ(tree(skills() / "demo"), tree(version(*want)));
      ASSERT_EQ(listed["installed"].size(), 1u);
      EXPECT_EQ(listed["installed"][0]["version"], *want);
      EXPECT_EQ(listed["installed"][0]["modified"], false);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(skills() / "demo")));
      EXPECT_EQ(listed["installed"], json::array());
    }
  }

  TempDir tmp;
  sm::FakeAppHandle app;
  std::string id;
  fs::path project;
  fs::path priv;
};

}  // namespace packages_test
