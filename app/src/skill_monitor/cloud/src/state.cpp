/*
 * Reads and writes the project's "cloud.json" and turns the record into the page's status. mapping
 * reads at most STATE_MAX_BYTES and treats only a missing file as the default state. It parses
 * either an object keyed by field name or a 13-element array in FIELDS order, through one table of
 * readers. save_mapping always writes the object form in that same order. context resolves a
 * project id under the command lock to its directory and a remote id derived from the project's
 * identity key and path, and project_state chains context and mapping.
 */
#include "skill_monitor/cloud/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "claude_adapter/adapter.hpp"
#include "skill_monitor/cloud/removal.hpp"
#include "skill_monitor/command_lock.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/projects.hpp"
#include "support/files.hpp"
#include "support/json_fields.hpp"
#include "support/strict_json.hpp"
#include "support/try.hpp"

namespace skill_monitor::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// One field of the record: its key, whether a file may leave it out, and how its value is read.
struct Field {
  const char* key;
  bool required;
  // Returns false on a wrong type and writes only its own member of out.
  bool (*read)(const json& value, Mapping& out);
};

bool read_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_i64(const json& v, std::int64_t& out) {
  auto n = support::json::as_i64(v);
  // On failure out keeps its earlier value.
  if (n) out = *n;
  return n.has_value();
}

// Order must match Mapping and save_mapping, since the array form relies on it: element 0 is
// enabled, element 6 gameId.
constexpr std::array<Field, 13> FIELDS = {{
    {"enabled", true, [](const json& v, Mapping& m) { return read_bool(v, m.enabled); }},
    {"automatic", false, [](const json& v, Mapping& m) { return read_bool(v, m.automatic); }},
    {"allowBalance", false, [](const json& v, Mapping& m) { return read_bool(v, m.allowBalance); }},
    {"rateVersion", false, [](const json& v, Mapping& m) { return read_text(v, m.rateVersion); }},
    {"nextAttempt", false, [](const json& v, Mapping& m) { return read_i64(v, m.nextAttempt); }},
    {"failures", false,
     [](const json& v, Mapping& m) {
       auto n = support::json::as_u32(v);
       if (n) m.failures = *n;
       return n.has_value();
     }},
    {"gameId", true, [](const json& v, Mapping& m) { return read_text(v, m.gameId); }},
    {"remoteProjectId", true, [](const json& v, Mapping& m) { return read_text(v, m.remoteProjectId); }},
    {"fingerprint", true, [](const json& v, Mapping& m) { return read_text(v, m.fingerprint); }},
    {"acknowledged", true,
     [](const json& v, Mapping& m) {
       // One non-string element fails the whole file; duplicate ids collapse in the set.
       if (!v.is_array()) return false;
       for (const json& id : v) {
         if (!id.is_string()) return false;
         m.acknowledged.insert(id.get<std::string>());
       }
       return true;
     }},
    {"lastSync", false,
     [](const json& v, Mapping& m) {
       // Null reads as "never synced", the same as a missing key.
       if (v.is_null()) return true;
       std::int64_t at = 0;
       if (!read_i64(v, at)) return false;
       m.lastSync = at;
       return true;
     }},
    {"needsConsent", true, [](const json& v, Mapping& m) { return read_bool(v, m.needsConsent); }},
    {"reason", false,
     [](const json& v, Mapping& m) {
       if (v.is_null()) return true;
       std::string text;
       if (!read_text(v, text)) return false;
       m.reason = std::move(text);
       return true;
     }},
}};

// The object form may leave out the fields that have a default; the array form holds all thirteen.
std::optional<Mapping> parse(std::string_view bytes) {
  auto doc = support::json::parse(bytes);
  if (!doc) return std::nullopt;
  Mapping state;
  if (doc->is_array()) {
    // The array form must hold exactly 13 elements.
    if (doc->size() != FIELDS.size()) return std::nullopt;
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
      if (!FIELDS[i].read((*doc)[i], state)) return std::nullopt;
    }
    return state;
  }
  if (!doc->is_object()) return std::nullopt;
  // Required keys: enabled, gameId, remoteProjectId, fingerprint, acknowledged and needsConsent.
  // Others keep their defaults when absent, and keys not in FIELDS are ignored.
  for (const Field& f : FIELDS) {
    auto it = doc->find(f.key);
    if (it == doc->end()) {
      if (f.required) return std::nullopt;
      continue;
    }
    if (!f.read(*it, state)) return std::nullopt;
  }
  return state;
}

template <class J>
J optional_value(const auto& v) {
  return v ? J(*v) : J(nullptr);
}

// The page sees null for an empty game or remote id, while rateVersion stays a string even when
// empty.
json text_or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

}  // namespace

Result<Mapping> mapping(const fs::path& dir) {
  const fs::path file = dir / STATE_FILE;
  if (support::files::has_nul(file.native())) return std::unexpected(err());
  // Only a file that is not there (a dangling link included) is a project that never shared; a state that
  // cannot be examined must not read as "nothing shared", or forgetting the project would be allowed.
  auto followed = support::files::status_follow(file.native());
  if (!followed) {
    if (followed.error().value() == ENOENT) return Mapping{};
    return std::unexpected(err());
  }
  DROVANE_CHECK(regular(file));
  auto fd = support::files::open_regular(file.native());
  if (!fd) {
    const int e = fd.error().value();
    // A symlink loop, a directory or an invalid path is reported as an unsafe path, not as a
    // generic error.
    if (e == ELOOP || e == EISDIR || e == EINVAL) return fail(skill_monitor::text::UNSAFE_PATH);
    return std::unexpected(err());
  }
  auto bytes = support::files::read_capped(fd->get(), STATE_MAX_BYTES);
  if (!bytes) {
    // A file over 2,000,000 bytes gets its own text with the TooLarge kind.
    if (bytes.error() == std::errc::file_too_large) return fail(text::STATE_TOO_LARGE, ErrorKind::TooLarge);
    return std::unexpected(err());
  }
  auto state = parse(*bytes);
  // A file that does not parse is an error, not the default state.
  if (!state) return std::unexpected(err());
  return std::move(*state);
}

Result<void> save_mapping(const fs::path& dir, const Mapping& state) {
  std::string bytes;
  try {
    ordered_json out = ordered_json::object();
    out["enabled"] = state.enabled;
    out["automatic"] = state.automatic;
    out["allowBalance"] = state.allowBalance;
    out["rateVersion"] = state.rateVersion;
    out["nextAttempt"] = state.nextAttempt;
    out["failures"] = state.failures;
    out["gameId"] = state.gameId;
    out["remoteProjectId"] = state.remoteProjectId;
    out["fingerprint"] = state.fingerprint;
    out["acknowledged"] = ordered_json::array();
    // The set is ordered, so ids are written sorted and a save of the same state yields the same
    // bytes.
    for (const auto& id : state.acknowledged) out["acknowledged"].push_back(id);
    out["lastSync"] = optional_value<ordered_json>(state.lastSync);
    out["needsConsent"] = state.needsConsent;
    out["reason"] = optional_value<ordered_json>(state.reason);
    bytes = out.dump();
  } catch (...) {
    return std::unexpected(err());  // a text that is not UTF-8
  }
  return write_private(dir / STATE_FILE, bytes);
}

// Keys are set alphabetically; failures, fingerprint and acknowledged ids never reach the page.
json status(const Mapping& state) {
  json out = json::object();
  out["allowBalance"] = state.allowBalance;
  out["automatic"] = state.automatic;
  out["enabled"] = state.enabled;
  out["gameId"] = text_or_null(state.gameId);
  out["lastSync"] = optional_value<json>(state.lastSync);
  out["needsConsent"] = state.needsConsent;
  out["nextAttempt"] = state.nextAttempt;
  out["rateVersion"] = state.rateVersion;
  out["reason"] = optional_value<json>(state.reason);
  out["remoteProjectId"] = text_or_null(state.remoteProjectId);
  return out;
}

Result<Context> context(const AppHandle& app, std::string_view project_id) {
  // locked holds the command lock only while the project is looked up.
  return locked([&]() -> Result<Context> {
    DROVANE_TRY(folder, project_folder(app, project_id));
    DROVANE_TRY(key, identity(folder->dir));
    Context out;
    out.remote_project_id =
        claude_adapter::project_id(telemetry_core::Identity(*key), folder->listed.project().path.native());
    out.dir = std::move(folder->dir);
    return out;
  });
}

Result<ProjectState> project_state(const AppHandle& app, std::string_view project_id) {
  DROVANE_TRY(ctx, context(app, project_id));
  DROVANE_TRY(state, mapping(ctx->dir));
  return ProjectState{std::move(*ctx), std::move(*state)};
}

Result<json> monitor_cloud_status(const CloudEnv& env, std::string_view project_id) {
  return cloud_locked([&]() -> Result<json> {
    DROVANE_TRY(found, project_state(*env.app, project_id));
    return status(found->state);
  });
}

}  // namespace skill_monitor::cloud
