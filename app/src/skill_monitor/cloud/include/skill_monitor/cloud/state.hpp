// A project's cloud sharing state: the record, its private file "cloud.json", the status the page gets,
// and the lookup from a project id to its private directory and remote id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/credential_store.hpp"
#include "skill_monitor/app_handle.hpp"
#include "skill_monitor/cloud/removal.hpp"
#include "skill_monitor/command_lock.hpp"
#include "skill_monitor/error.hpp"

namespace skill_monitor::cloud {

namespace text {
inline constexpr std::string_view STATE_TOO_LARGE = "Cloud state exceeds limit";
}  // namespace text

inline constexpr std::string_view STATE_FILE = "cloud.json";
inline constexpr std::uintmax_t STATE_MAX_BYTES = 2'000'000;

// What every cloud command runs against: the data folder and clock, and the saved connection's store.
struct CloudEnv {
  const AppHandle* app = nullptr;
  platform::CredentialStore* store = nullptr;  // null: no store could be formed
};

// Field order is the file's order. The default value is the state of a project that never shared.
struct Mapping {
  bool enabled = false;
  bool automatic = false;
  bool allowBalance = false;
  std::string rateVersion;
  std::int64_t nextAttempt = 0;
  std::uint32_t failures = 0;
  std::string gameId;
  std::string remoteProjectId;
  std::string fingerprint;
  std::set<std::string> acknowledged;
  std::optional<std::int64_t> lastSync;
  bool needsConsent = false;
  std::optional<std::string> reason;

  bool operator==(const Mapping&) const = default;
};

// The default state when there is no such file; any other failure to read it is an error, never the
// default (forgetting a project relies on it).
Result<Mapping> mapping(const std::filesystem::path& dir);
Result<void> save_mapping(const std::filesystem::path& dir, const Mapping& state);

// The page's CloudStatus: ten keys; failures, fingerprint and acknowledged stay private.
nlohmann::json status(const Mapping& state);

struct Context {
  std::filesystem::path dir;      // the project's private directory
  std::string remote_project_id;  // the project id its hook events carry
};

// Takes the command lock for the lookup only; the caller holds CLOUD_LOCK.
Result<Context> context(const AppHandle& app, std::string_view project_id);

struct ProjectState {
  Context context;
  Mapping state;
};

// The lookup and then the project's cloud state, as most commands begin; the caller holds CLOUD_LOCK.
Result<ProjectState> project_state(const AppHandle& app, std::string_view project_id);

// Runs a cloud command's body holding CLOUD_LOCK for all of it, network waits included. A body that
// throws answers with the generic text and gives the lock back: every save replaces "cloud.json" whole, so
// no half-changed state is left for the next command.
template <class F>
auto cloud_locked(F&& body) -> std::invoke_result_t<F&> {
  return contained([&]() -> std::invoke_result_t<F&> {
    const std::lock_guard guard(CLOUD_LOCK);
    return body();
  });
}

Result<nlohmann::json> monitor_cloud_status(const CloudEnv& env, std::string_view project_id);

}  // namespace skill_monitor::cloud
