// Approved projects in a temporary data folder, a saved connection in an in-memory secret store, and the
// loopback stand-in of the service, for the cloud suites.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "account/connection.hpp"
#include "fake_service.hpp"
#include "fake_store.hpp"
#include "skill_monitor/cloud/state.hpp"
#include "skill_monitor/projects.hpp"
#include "skill_monitor_testing/fake_app_handle.hpp"
#include "test_support.hpp"

namespace cloud_test {

namespace fs = std::filesystem;
namespace sm = skill_monitor;
namespace cloud = skill_monitor::cloud;
using nlohmann::json;

inline constexpr std::int64_t NOW = 1'750'000'000'000;
inline constexpr std::string_view TOKEN = "tvk_live_s3cret-token-value";
inline constexpr std::string_view GAME = "game_1";

// A command's error text, or "(ok)", for failure messages of assertions.
std::string message(const auto& result) { return result ? std::string("(ok)") : result.error().message; }

// The state the service's capabilities document must show for consent, with the given rate version.
inline json capabilities(std::string_view rate = "r1") {
  return {{"enabled", true},          {"schemaVersion", 1},           {"retentionDays", 7},
          {"rateVersion", rate},      {"eventUnitsPerRecord", 1000},  {"maxBatchEvents", 100}};
}

class CloudFixture : public ::testing::Test {
 protected:
  CloudFixture() : app(tmp / "data") {
    app.clock = NOW;
    env.app = &app;
    env.store = &store;
    connect();
  }

  // Saves a desktop connection to the fake service; every field may be replaced.
  void connect(std::string token = std::string(TOKEN), std::string mode = "key", std::string base = "") {
    account::Config c{base.empty() ? service.origin() : base, "https://dashboard.example.com", mode, token, "", "", ""};
    store.item = account::stored_text(c);
  }

  account::Config saved() const {
    auto c = account::config(const_cast<fake::FakeStore*>(&store));
    EXPECT_TRUE(c);
    return c ? *c : account::Config{};
  }

  // Approves a new folder tmp/work/<name> and returns the project's id.
  std::string approve(const std::string& name = "proj") {
    fs::create_directories(tmp / "work" / name);
    app.folder_answers.push_back(sm::DialogAnswer::chosen(tmp / "work" / name));
    auto state = sm::monitor_pick_project(app);
    EXPECT_TRUE(state) << message(state);
    return state ? std::string((*state)["selectedProjectId"]) : std::string();
  }

  fs::path root() const { return tmp / "data/skill-monitor"; }
  fs::path dir(const std::string& id) const { return root() / id; }
  fs::path state_file(const std::string& id) const { return dir(id) / cloud::STATE_FILE; }

  std::string game_path(std::string_view game = GAME) const {
    return "/api/v1/desktop/games/" + std::string(game) + "/drovane";
  }

  // Answers the capabilities request of a game with this document.
  void offer(const json& document, std::string_view game = GAME) {
    service.on("GET", game_path(game) + "/capabilities", fake::Reply{200, document.dump()});
  }

  test_support::TempDir tmp;
  sm::FakeAppHandle app;
  fake::FakeStore store;
  fake::FakeService service;
  cloud::CloudEnv env;
};

}  // namespace cloud_test
