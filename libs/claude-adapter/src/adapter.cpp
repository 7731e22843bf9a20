// The adapter proper: project scope, the recorded hook kinds and the keyed ids of each event.
#include <sys/stat.h>

#include "claude_adapter/adapter.hpp"
#include "support/files.hpp"
#include "support/try.hpp"
#include "support/utf8.hpp"

namespace claude_adapter {
namespace {

using telemetry_core::Event;
using telemetry_core::Evidence;

// Each id kind is derived under its own label, so the project, session, invocation and event ids
// stay apart even when their other inputs match.
const char* const NS_PROJECT = "project";
const char* const NS_SESSION = "session";
const char* const NS_SESSION_RUN = "session-run";
const char* const NS_INVOCATION = "invocation";
const char* const NS_AGENT_INVOCATION = "agent-invocation";
const char* const NS_HOOK_EVENT = "hook-event";
const char* const NS_PRODUCER_EVENT = "producer-event";

std::unexpected<AdapterError> invalid() { return std::unexpected(AdapterError::invalid_input()); }

// An id field must hold 1 to MAX_ID_BYTES bytes: 256 passes, while 257 or an empty text is
// refused.
bool id_length_ok(std::string_view text) { return !text.empty() && text.size() <= MAX_ID_BYTES; }

// Allocation failure is the only thing left that can throw; it must not cross the library's edge.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  // The wrapper returns the body's own Result type, and the unexpected from invalid() converts
  // into it, so any std::exception caught here becomes InvalidInput.
  try {
    return body();
  } catch (const std::exception&) {
    return invalid();
  }
}

}  // namespace

std::string project_id(const telemetry_core::Identity& identity, std::string_view root) {
  // Only the root text, after support::utf8::lossy, goes in under NS_PROJECT, so the id depends on
  // the key and the root alone; scope() passes the canonical root_ here for every event.
  return identity.id(NS_PROJECT, {support::utf8::lossy(root)});
}

Result<Adapter> Adapter::create(const std::string& root, telemetry_core::Identity identity,
                                std::string source_version) {
  // The NUL check runs before any system call, and the directory test runs on the resolved
  // canonical path, so a root given as a link to a folder is accepted by its target.
  return guarded([&]() -> Result<Adapter> {
    // A NUL byte would silently cut the path short at the system call.
    if (support::files::has_nul(root)) return invalid();
    auto canonical = support::files::canonical(root);
    if (!canonical) return std::unexpected(AdapterError::io(canonical.error()));
    auto st = support::files::status_follow(*canonical);
    if (!st) return std::unexpected(AdapterError::io(st.error()));
    // A root that is a file and a source version refused by telemetry_core::valid_name give the
    // same InvalidInput.
    if (!S_ISDIR(st->st_mode) || !telemetry_core::valid_name(source_version)) return invalid();
    return Adapter(std::move(*canonical), std::move(source_version), identity);
  });
}

Result<Scope> Adapter::scope(std::string_view cwd, std::string_view session) const {
  return guarded([&]() -> Result<Scope> {
    // The session text is checked before any filesystem access, so an empty or over-long session
    // id never reaches the disk.
    if (!id_length_ok(session)) return invalid();
    if (support::files::has_nul(cwd)) return invalid();
    auto canonical = support::files::canonical(std::string(cwd));
    if (!canonical) return std::unexpected(AdapterError::io(canonical.error()));
    // Containment is judged on the canonical cwd, so a cwd that leads out through a link or ".."
    // is OutsideProject; a root of "/" contains every existing path.
    if (!support::files::is_within(root_, *canonical)) return std::unexpected(AdapterError::outside_project());
    auto st = support::files::status_follow(*canonical);
    if (!st) return std::unexpected(AdapterError::io(st.error()));
    // A cwd inside the project that names a file rather than a folder is InvalidInput, not
    // OutsideProject.
    if (!S_ISDIR(st->st_mode)) return invalid();
    Scope out;
    out.project_id = project_id(identity_, root_);
    // With a run id, that id is a third input, so the same session text gives a different session
    // id in each run; without one, only the project id and session text are used.
    out.session_id = run_id_ ? identity_.id(NS_SESSION_RUN, {out.project_id, session, *run_id_})
                             : identity_.id(NS_SESSION, {out.project_id, session});
    return out;
  });
}

std::string Adapter::invocation_id(const Scope& scope, const std::optional<std::string>& agent_id,
                                   std::string_view tool_use_id) const {
  // A subagent's invocation adds its agent id under a separate label, so equal tool_use_ids from
  // the main agent and from a subagent are kept apart within one session.
  if (agent_id) return identity_.id(NS_AGENT_INVOCATION, {scope.session_id, *agent_id, tool_use_id});
  return identity_.id(NS_INVOCATION, {scope.session_id, tool_use_id});
}

Result<std::optional<Event>> Adapter::observe(std::string_view payload, std::int64_t now) const {
  return guarded([&]() -> Result<std::optional<Event>> {
    // The cap matches bounded_input: a 262,144-byte payload is taken, and one of 262,145 or more
    // is refused before parsing.
    if (payload.size() >= READ_LIMIT_BYTES) return std::unexpected(AdapterError::input_too_large());
    DROVANE_TRY(hook, read_hook(payload));
    // Scope runs before the hook name is looked up, so even an unrecorded hook with a bad session
    // or cwd returns an error instead of nothing.
    DROVANE_TRY(sc, scope(hook->cwd, hook->session_id));

    const HookEvent* found = hook_event(hook->hook_event_name);
    if (found == nullptr) return std::nullopt;

    Event event;
    if (found->tool_event) {
      // A tool hook for any other tool, or with no tool_name, gives nothing; only once the tool is
      // Skill do a missing skill or tool_use_id become errors.
      if (hook->tool_name != SKILL_TOOL) return std::nullopt;
      if (!hook->tool_input || !hook->tool_input->skill || !telemetry_core::valid_name(*hook->tool_input->skill))
        return invalid();
      if (!hook->tool_use_id || !id_length_ok(*hook->tool_use_id)) return invalid();
      if (hook->agent_id && !id_length_ok(*hook->agent_id)) return invalid();
      event.invocation_id = invocation_id(*sc, hook->agent_id, *hook->tool_use_id);
      event.skill = *hook->tool_input->skill;
    }
    event.event_id =
        identity_.id(NS_HOOK_EVENT, {sc->session_id, event.invocation_id.value_or(""), hook->hook_event_name});
    event.project_id = std::move(sc->project_id);
    event.session_id = std::move(sc->session_id);
    event.source_version = source_version_;
    event.received_ms = now;
    event.evidence = Evidence::Observed;
    event.activity = telemetry_core::Activity::of(found->kind);
    // An event that fails its own validate() is reported as InvalidInput and is not returned.
    if (!event.validate()) return invalid();
    return event;
  });
}

Result<Event> Adapter::report(std::string_view payload, std::int64_t now) const {
  return guarded([&]() -> Result<Event> {
    if (payload.size() >= READ_LIMIT_BYTES) return std::unexpected(AdapterError::input_too_large());
    DROVANE_TRY(report, read_report(payload));
    // The names and the invocation id are checked before scope, so a malformed report is refused
    // without touching the filesystem.
    if (!telemetry_core::valid_name(report->skill) || !telemetry_core::valid_name(report->report_id) ||
        !id_length_ok(report->invocation_id)) {
      return invalid();
    }
    DROVANE_TRY(sc, scope(report->cwd, report->session_id));
    if (report->agent_id && !id_length_ok(*report->agent_id)) return invalid();

    Event event;
    // The report's own invocation_id takes the place of a hook's tool_use_id in the same
    // derivation that observe uses.
    event.invocation_id = invocation_id(*sc, report->agent_id, report->invocation_id);
    // Combining the invocation id with report_id lets one invocation send several reports, each
    // with a distinct event id.
    event.event_id = identity_.id(NS_PRODUCER_EVENT, {*event.invocation_id, report->report_id});
    event.project_id = std::move(sc->project_id);
    event.session_id = std::move(sc->session_id);
    event.skill = std::move(report->skill);
    event.source_version = source_version_;
    event.received_ms = now;
    event.evidence = Evidence::Reported;
    if (const auto* stage = std::get_if<ReportResult::Stage>(&report->result.value)) {
      event.activity = telemetry_core::Activity::stage_reported(stage->stage);
    } else {
      // The variant holds exactly one alternative, so when it is not a Stage this get of an
      // Outcome cannot throw.
      const auto& outcome = std::get<ReportResult::Outcome>(report->result.value);
      event.activity = telemetry_core::Activity::outcome_reported(outcome.outcome, outcome.checks_passed,
                                                                  outcome.checks_failed);
    }
    if (!event.validate()) return invalid();
    return event;
  });
}

}  // namespace claude_adapter
