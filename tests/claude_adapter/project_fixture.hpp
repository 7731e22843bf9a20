// A real project folder in a temporary directory, with the neighbours that path checks must tell apart.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "claude_adapter/adapter.hpp"

namespace claude_adapter_test {

inline telemetry_core::Identity::Key test_key(std::uint8_t seed = 7) {
  telemetry_core::Identity::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 13);
  return key;
}

// base/
//   proj/         the project root (sub/ inside, file.txt inside)
//   proj-other/   a sibling whose name begins with the root's name
//   link-in ->    proj/sub
//   link-out ->   proj-other
//   root-link ->  proj
class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "drovane-ca-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The temporary directory itself may sit behind a symbolic link; every expectation uses its real path.
    base = std::filesystem::canonical(pattern).string();
    root = base + "/proj";
    std::filesystem::create_directories(root + "/sub");
    std::filesystem::create_directories(base + "/proj-other");
    std::ofstream(root + "/file.txt") << "x";
    std::filesystem::create_directory_symlink(root + "/sub", base + "/link-in");
    std::filesystem::create_directory_symlink(base + "/proj-other", base + "/link-out");
    std::filesystem::create_directory_symlink(root, base + "/root-link");
    auto made = claude_adapter::Adapter::create(base + "/root-link", identity, "unknown");
    ASSERT_TRUE(made.has_value());
    adapter.emplace(std::move(*made));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }

  // Replaces @ROOT@ and @BASE@ in a JSON text with the JSON-escaped paths (without their quotes).
  std::string fill(std::string text) const {
    const std::map<std::string, std::string> values{{"@ROOT@", root}, {"@BASE@", base}};
    for (const auto& [mark, path] : values) {
      const std::string escaped = nlohmann::json(path).dump();
      const std::string inner = escaped.substr(1, escaped.size() - 2);
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + inner.size()))
        text.replace(at, mark.size(), inner);
    }
    return text;
  }

  std::string project_id() const { return identity.id("project", {root}); }
  std::string session_id(std::string_view session) const {
    return identity.id("session", {project_id(), session});
  }

  telemetry_core::Identity identity{test_key()};
  std::string base;
  std::string root;
  std::optional<claude_adapter::Adapter> adapter;
};

inline const char* kind_name(claude_adapter::AdapterError::Kind kind) {
  using K = claude_adapter::AdapterError::Kind;
  switch (kind) {
    case K::InputTooLarge: return "InputTooLarge";
    case K::InvalidInput: return "InvalidInput";
    case K::OutsideProject: return "OutsideProject";
    case K::Io: return "Io";
  }
  return "?";
}

}  // namespace claude_adapter_test
