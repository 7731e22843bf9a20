// Turns a Claude Code hook payload or a skill's own report into a skill event with the project's keyed ids.
#pragma once

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "telemetry_core/event.hpp"
#include "telemetry_core/identity.hpp"

namespace claude_adapter {

// A Claude Code hook event the adapter records. A tool event counts only for uses of SKILL_TOOL, so the
// hook entry installed for it matches that tool alone.
struct HookEvent {
  std::string_view name;
  telemetry_core::ActivityKind kind;
  bool tool_event;
};

inline constexpr std::string_view SKILL_TOOL = "Skill";

// Every recorded hook event, in the order the hook setup writes them into a project's settings.
inline constexpr std::array<HookEvent, 5> HOOK_EVENTS = {{
    {"SessionStart", telemetry_core::ActivityKind::SessionStarted, false},
    {"PreToolUse", telemetry_core::ActivityKind::Invoked, true},
    {"PostToolUse", telemetry_core::ActivityKind::InstructionsLoaded, true},
    {"PostToolUseFailure", telemetry_core::ActivityKind::InvocationFailed, true},
    {"SessionEnd", telemetry_core::ActivityKind::SessionEnded, false},
}};

// The recorded hook event of that name; none for a hook that is not recorded.
constexpr const HookEvent* hook_event(std::string_view name) {
  for (const HookEvent& event : HOOK_EVENTS) {
    if (event.name == name) return &event;
  }
  return nullptr;
}

// The largest payload taken; one byte more is read to tell "exactly at the cap" from "over it".
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 262144;
inline constexpr std::size_t READ_LIMIT_BYTES = MAX_PAYLOAD_BYTES + 1;

// Session ids, tool use ids, agent ids and report invocation ids: 1 to this many bytes.
inline constexpr std::size_t MAX_ID_BYTES = 256;

struct AdapterError {
  enum class Kind { InputTooLarge, InvalidInput, OutsideProject, Io };

  Kind kind = Kind::InvalidInput;
  std::error_code error;  // the operating-system error of Io; empty otherwise

  static AdapterError input_too_large() { return {Kind::InputTooLarge, {}}; }
  static AdapterError invalid_input() { return {Kind::InvalidInput, {}}; }
  static AdapterError outside_project() { return {Kind::OutsideProject, {}}; }
  static AdapterError io(std::error_code error) { return {Kind::Io, error}; }

  bool operator==(const AdapterError&) const = default;
};

template <class T>
using Result = std::expected<T, AdapterError>;

// Reads `fd` (standard input by default) to its end but never more than READ_LIMIT_BYTES: the bytes when
// fewer were read, InputTooLarge when the limit was reached (the rest stays unread), Io when a read fails.
Result<std::string> bounded_input(int fd = STDIN_FILENO);

// The part of a hook's "tool_input" that is read.
struct SkillInput {
  std::optional<std::string> skill;
};

// A hook payload as read: only its declared keys, a null optional value read as absent.
struct Hook {
  std::string hook_event_name;
  std::string session_id;
  std::string cwd;
  std::optional<std::string> tool_name;
  std::optional<std::string> agent_id;
  std::optional<std::string> tool_use_id;
  std::optional<SkillInput> tool_input;
};

// What a skill reports about itself: a stage it reached or the outcome of its checks.
struct ReportStage {
  telemetry_core::Stage stage = telemetry_core::Stage::Started;
};
struct ReportOutcome {
  telemetry_core::Outcome outcome = telemetry_core::Outcome::Unknown;
  std::uint32_t checks_passed = 0;
  std::uint32_t checks_failed = 0;
};
struct ReportResult {
  using Stage = ReportStage;
  using Outcome = ReportOutcome;
  std::variant<Stage, Outcome> value;
};

struct Report {
  std::string session_id;
  std::string cwd;
  std::string invocation_id;
  std::string report_id;
  std::optional<std::string> agent_id;
  std::string skill;
  ReportResult result;
};

// Reads the JSON shape of a hook payload (undeclared keys ignored, declared keys once, types as declared).
// Length and name rules are not checked here: they belong to `Adapter::observe`. Failure: InvalidInput.
Result<Hook> read_hook(std::string_view bytes);

// Reads the JSON shape of a report (every undeclared key refused). Failure: InvalidInput.
Result<Report> read_report(std::string_view bytes);

// The project id and session id of one payload.
struct Scope {
  std::string project_id;
  std::string session_id;
};

// The project id every event of the project folder at `root` carries; the cloud's remote project id is
// this same value, which is how a sync recognises the project's own events.
std::string project_id(const telemetry_core::Identity& identity, std::string_view root);

// One approved project's adapter for one run; immutable once built.
class Adapter {
 public:
  // `root` is made canonical (Io on failure) and must be a directory; `source_version` must be a valid name.
  static Result<Adapter> create(const std::string& root, telemetry_core::Identity identity,
                                std::string source_version);

  const std::string& root() const { return root_; }
  const std::string& source_version() const { return source_version_; }
  const std::optional<std::string>& run_id() const { return run_id_; }

  // Checks the session text (1 to 256 bytes) and that `cwd` is a folder inside `root`, then derives the ids.
  Result<Scope> scope(std::string_view cwd, std::string_view session) const;

  // The observed event of a recorded hook, nothing for any other hook.
  Result<std::optional<telemetry_core::Event>> observe(std::string_view payload, std::int64_t now) const;

  // The reported event of a skill report.
  Result<telemetry_core::Event> report(std::string_view payload, std::int64_t now) const;

 private:
  Adapter(std::string root, std::string source_version, telemetry_core::Identity identity)
      : root_(std::move(root)), source_version_(std::move(source_version)), identity_(identity) {}

  std::string invocation_id(const Scope& scope, const std::optional<std::string>& agent_id,
                            std::string_view tool_use_id) const;

  std::string root_;
  std::string source_version_;
  std::optional<std::string> run_id_;
  telemetry_core::Identity identity_;
};

}  // namespace claude_adapter
