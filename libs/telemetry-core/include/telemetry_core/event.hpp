// The skill event: what happened to a skill or an agent session, in its one stored and exchanged form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "telemetry_core/error.hpp"

namespace telemetry_core {

enum class Stage { Started, Checking, Finished };
enum class Outcome { Passed, Failed, Unknown };
enum class Evidence { Observed, Reported };

enum class ActivityKind {
  Invoked,
  InstructionsLoaded,
  InvocationFailed,
  StageReported,
  OutcomeReported,
  SessionStarted,
  SessionEnded,
};

// The kind of an event; `stage` belongs to StageReported, `outcome` and the counts to OutcomeReported.
struct Activity {
  ActivityKind kind = ActivityKind::Invoked;
  Stage stage = Stage::Started;
  Outcome outcome = Outcome::Unknown;
  std::uint32_t checks_passed = 0;
  std::uint32_t checks_failed = 0;

  static Activity of(ActivityKind kind) { return Activity{kind}; }
  static Activity stage_reported(Stage stage) { return Activity{ActivityKind::StageReported, stage}; }
  static Activity outcome_reported(Outcome outcome, std::uint32_t passed, std::uint32_t failed) {
    return Activity{ActivityKind::OutcomeReported, Stage::Started, outcome, passed, failed};
  }

  // Terminal kinds close an invocation or a session; the store evicts them last.
  bool terminal() const;
  bool is_session_kind() const;

  bool operator==(const Activity&) const = default;
};

std::string_view type_text(ActivityKind kind);
std::string_view stage_text(Stage stage);
std::string_view outcome_text(Outcome outcome);
std::string_view evidence_text(Evidence evidence);

// 1 to 128 bytes of ASCII letters, digits, ".", "_", ":" and "-".
bool valid_name(std::string_view text);

// Fields are read in RecordScanner::scan, EVENT_KEYS and from_json, printed in to_record, to_json and
// append_composed, checked in validate (all in event.cpp), and made in claude_adapter::Adapter::observe and report.
struct Event {
  std::uint32_t schema_version = 1;
  std::string event_id;
  std::string project_id;
  std::string session_id;
  std::optional<std::string> invocation_id;
  std::optional<std::string> skill;
  std::string source_version;
  std::int64_t received_ms = 0;
  Evidence evidence = Evidence::Observed;
  Activity activity;

  // The single gate for every event that is stored, queued, replayed, exported, uploaded or received.
  std::expected<void, Error> validate() const;

  // One line of English for the feed.
  std::string summary() const;

  // Compact JSON with the keys in declared order: the form of store rows, queue entries and export lines.
  std::string to_record() const;

  // The same content as a composed value (keys in byte order when printed).
  nlohmann::json to_json() const;

  // `to_json().dump()` written directly, for answers that carry thousands of events.
  void append_composed(std::string& out) const;

  // Readers refuse unknown or repeated keys and mistyped values; they do not validate.
  static std::expected<Event, Error> from_record(std::string_view text);
  static std::expected<Event, Error> from_json(const nlohmann::json& value);

  bool operator==(const Event&) const = default;
};

}  // namespace telemetry_core
