// Reading standard input with its cap, and the JSON shapes of hook payloads and skill reports.
#include <array>
#include <cstdint>
#include <limits>

#include "claude_adapter/adapter.hpp"
#include "support/files.hpp"
#include "support/json_fields.hpp"
#include "support/strict_json.hpp"
#include "support/try.hpp"

namespace claude_adapter {
namespace {

using nlohmann::json;

// These are the JSON keys of hook payloads and reports, plus the two values of the result's type
// key that select the result's shape.
const char* const KEY_HOOK_EVENT_NAME = "hook_event_name";
const char* const KEY_SESSION_ID = "session_id";
const char* const KEY_CWD = "cwd";
const char* const KEY_TOOL_NAME = "tool_name";
const char* const KEY_AGENT_ID = "agent_id";
const char* const KEY_TOOL_USE_ID = "tool_use_id";
const char* const KEY_TOOL_INPUT = "tool_input";
const char* const KEY_SKILL = "skill";
const char* const KEY_INVOCATION_ID = "invocation_id";
const char* const KEY_REPORT_ID = "report_id";
const char* const KEY_RESULT = "result";
const char* const KEY_TYPE = "type";
const char* const KEY_STAGE = "stage";
const char* const KEY_OUTCOME = "outcome";
const char* const KEY_CHECKS_PASSED = "checks_passed";
const char* const KEY_CHECKS_FAILED = "checks_failed";
const char* const TYPE_STAGE = "stage";
const char* const TYPE_OUTCOME = "outcome";

std::unexpected<AdapterError> invalid() { return std::unexpected(AdapterError::invalid_input()); }

// The declaration is built once on first use; it lists the seven top-level hook keys and declares
// tool_input as an object whose only declared key is skill.
const support::json::Declared& hook_keys() {
  static const support::json::Declared declared{
      {KEY_HOOK_EVENT_NAME, {}}, {KEY_SESSION_ID, {}},   {KEY_CWD, {}},
      {KEY_TOOL_NAME, {}},       {KEY_AGENT_ID, {}},     {KEY_TOOL_USE_ID, {}},
      {KEY_TOOL_INPUT, support::json::Declared{{KEY_SKILL, {}}}},
  };
  return declared;
}

// Returns true when every key of object appears in allowed, and an empty object passes; each key
// is compared with the whole list.
bool only_keys(const json& object, std::initializer_list<const char*> allowed) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (const char* key : allowed) known = known || it.key() == key;
    if (!known) return false;
  }
  return true;
}

// A JSON integer from 0 to 4,294,967,295; a number with a fraction or exponent is refused.
std::optional<std::uint32_t> take_u32(const json& object, const char* key) {
  auto it = object.find(key);
  // A missing key gives nothing, just as an out-of-range or fractional value does, so callers
  // refuse both alike.
  if (it == object.end()) return std::nullopt;
  return support::json::as_u32(*it);
}

// Returns the value whose text(v) equals the key's string; a missing key, a non-string value or a
// text matching none of the values gives nothing, so only the listed values can come out.
template <class E, std::size_t N>
std::optional<E> take_enum(const json& object, const char* key, const std::array<E, N>& values,
                           std::string_view (*text)(E)) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  for (E v : values) {
    if (text(v) == s) return v;
  }
  return std::nullopt;
}

// The result must be an object whose string type picks a shape, and each shape refuses keys
// outside its own set, so a stage result that also carries checks_passed is invalid.
Result<ReportResult> take_result(const json& object) {
  auto it = object.find(KEY_RESULT);
  if (it == object.end() || !it->is_object()) return invalid();
  const json& r = *it;
  auto type = r.find(KEY_TYPE);
  if (type == r.end() || !type->is_string()) return invalid();
  if (*type == TYPE_STAGE) {
    using telemetry_core::Stage;
    if (!only_keys(r, {KEY_TYPE, KEY_STAGE})) return invalid();
    auto stage = take_enum(r, KEY_STAGE, std::array{Stage::Started, Stage::Checking, Stage::Finished},
                           &telemetry_core::stage_text);
    if (!stage) return invalid();
    return ReportResult{ReportResult::Stage{*stage}};
  }
  if (*type == TYPE_OUTCOME) {
    using telemetry_core::Outcome;
    if (!only_keys(r, {KEY_TYPE, KEY_OUTCOME, KEY_CHECKS_PASSED, KEY_CHECKS_FAILED})) return invalid();
    auto outcome = take_enum(r, KEY_OUTCOME, std::array{Outcome::Passed, Outcome::Failed, Outcome::Unknown},
                             &telemetry_core::outcome_text);
    auto passed = take_u32(r, KEY_CHECKS_PASSED);
    auto failed = take_u32(r, KEY_CHECKS_FAILED);
    // All three outcome fields are required: a missing count is refused, not taken as zero.
    if (!outcome || !passed || !failed) return invalid();
    return ReportResult{ReportResult::Outcome{*outcome, *passed, *failed}};
  }
  // A type that is a string but is neither stage nor outcome is invalid.
  return invalid();
}

Result<Hook> read_hook_unguarded(std::string_view bytes) {
  // Undeclared keys are dropped during the parse, so unlike a report, a hook with extra fields is
  // still read; the top level must still be an object.
  auto parsed = support::json::parse_declared(bytes, hook_keys());
  if (!parsed || !parsed->is_object()) return invalid();
  const json& o = *parsed;
  Hook hook;
  // hook_event_name, session_id and cwd must be present as strings, but their emptiness and length
  // are left to Adapter::observe.
  if (!support::json::read_string(o, KEY_HOOK_EVENT_NAME, hook.hook_event_name) ||
      !support::json::read_string(o, KEY_SESSION_ID, hook.session_id) || !support::json::read_string(o, KEY_CWD, hook.cwd) ||
      !support::json::read_optional_string(o, KEY_TOOL_NAME, hook.tool_name) || !support::json::read_optional_string(o, KEY_AGENT_ID, hook.agent_id) ||
      !support::json::read_optional_string(o, KEY_TOOL_USE_ID, hook.tool_use_id)) {
    return invalid();
  }
  auto input = o.find(KEY_TOOL_INPUT);
  // A null tool_input counts as absent, like a missing one, but any other non-object value, such
  // as a string, is refused.
  if (input != o.end() && !input->is_null()) {
    if (!input->is_object()) return invalid();
    SkillInput skill_input;
    if (!support::json::read_optional_string(*input, KEY_SKILL, skill_input.skill)) return invalid();
    hook.tool_input = std::move(skill_input);
  }
  return hook;
}

Result<Report> read_report_unguarded(std::string_view bytes) {
  // A report is parsed without a declaration, and only_keys below refuses any unknown top-level
  // key, so one extra field makes the whole report invalid.
  auto parsed = support::json::parse(bytes);
  if (!parsed || !parsed->is_object()) return invalid();
  const json& o = *parsed;
  if (!only_keys(o, {KEY_SESSION_ID, KEY_CWD, KEY_INVOCATION_ID, KEY_REPORT_ID, KEY_AGENT_ID, KEY_SKILL,
                     KEY_RESULT})) {
    return invalid();
  }
  Report report;
  if (!support::json::read_string(o, KEY_SESSION_ID, report.session_id) || !support::json::read_string(o, KEY_CWD, report.cwd) ||
      !support::json::read_string(o, KEY_INVOCATION_ID, report.invocation_id) ||
      !support::json::read_string(o, KEY_REPORT_ID, report.report_id) || !support::json::read_optional_string(o, KEY_AGENT_ID, report.agent_id) ||
      !support::json::read_string(o, KEY_SKILL, report.skill)) {
    return invalid();
  }
  DROVANE_TRY(result, take_result(o));
  // The variant moved in here decides, in Adapter::report, whether a stage or an outcome activity
  // is built.
  report.result = std::move(*result);
  return report;
}

}  // namespace

Result<std::string> bounded_input(int fd) {
  auto bytes = support::files::read_at_most(fd, READ_LIMIT_BYTES);
  if (!bytes) return std::unexpected(AdapterError::io(bytes.error()));
  // read_at_most stops at READ_LIMIT_BYTES, one past the cap: 262,144 bytes come back whole, while
  // reaching 262,145 means at least one byte too many, and the rest stays unread in fd.
  if (bytes->size() >= READ_LIMIT_BYTES) return std::unexpected(AdapterError::input_too_large());
  return std::move(*bytes);
}

// The JSON library reports misuse by throwing; nothing of it may leave the adapter.
Result<Hook> read_hook(std::string_view bytes) {
  try {
    return read_hook_unguarded(bytes);
  } catch (const std::exception&) {
    return invalid();
  }
}

Result<Report> read_report(std::string_view bytes) {
  // Both public readers wrap their unguarded forms the same way, so callers such as
  // Adapter::report see only Result values.
  try {
    return read_report_unguarded(bytes);
  } catch (const std::exception&) {
    return invalid();
  }
}

}  // namespace claude_adapter
