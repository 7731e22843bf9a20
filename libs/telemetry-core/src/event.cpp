/*
 * Gives the event its text forms and content checks. Fixed tables map each enum value to its
 * lower-case wire text, and the same tables serve both writing and reading. to_record prints keys
 * in declared order; append_composed prints the same content with keys in byte order; to_json
 * builds a composed value. from_record first tries RecordScanner, which accepts only to_record's
 * exact layout, and otherwise passes the text to the strict parser and from_json. validate applies
 * the content rules separately, because the readers do not.
 */
#include "telemetry_core/event.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "support/ascii.hpp"
#include "support/hex.hpp"
#include "support/json_fields.hpp"
#include "support/json_text.hpp"
#include "support/strict_json.hpp"
#include "support/try.hpp"

namespace telemetry_core {
namespace {

using nlohmann::json;
using support::json::append_quoted;
using support::json::append_quoted_or_null;

// Indexed by the ActivityKind value, so the order must match the enum's declaration; readers cast
// a found index back to the enum.
constexpr std::array<std::string_view, 7> TYPE_TEXTS = {
    "invoked",         "instructions_loaded", "invocation_failed", "stage_reported",
    "outcome_reported", "session_started",     "session_ended",
};
constexpr std::array<std::string_view, 3> STAGE_TEXTS = {"started", "checking", "finished"};
// Capitalised forms used only by summary; the lower-case tables are the wire texts.
constexpr std::array<std::string_view, 3> STAGE_NAMES = {"Started", "Checking", "Finished"};
constexpr std::array<std::string_view, 3> OUTCOME_TEXTS = {"passed", "failed", "unknown"};
constexpr std::array<std::string_view, 3> OUTCOME_NAMES = {"Passed", "Failed", "Unknown"};
constexpr std::array<std::string_view, 2> EVIDENCE_TEXTS = {"observed", "reported"};

// Identifiers are checked by support::hex_text with a length of 64, the length of Identity::id's
// output.
bool is_hex_id(std::string_view s) { return support::hex_text(s, 64); }

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& texts, const json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == s) return i;
  }
  return std::nullopt;
}

Error refused(std::string what) { return Error::json(std::move(what)); }

std::expected<std::string, Error> read_text(const json& v, const char* key) {
  if (!v.is_string()) return std::unexpected(refused(std::string(key) + " must be text"));
  return v.get<std::string>();
}

// Used for invocation_id and skill, the two keys from_json does not require. read_optional_string
// decides what absence and null leave in out.
std::expected<std::optional<std::string>, Error> read_optional_text(const json& obj, const char* key) {
  std::optional<std::string> out;
  if (!support::json::read_optional_string(obj, key, out)) {
    return std::unexpected(refused(std::string(key) + " must be text"));
  }
  return out;
}

std::expected<std::uint32_t, Error> read_u32(const json& v, const char* key) {
  if (auto n = support::json::as_u32(v)) return *n;
  return std::unexpected(refused(std::string(key) + " must be an unsigned 32-bit integer"));
}

std::expected<std::int64_t, Error> read_i64(const json& v, const char* key) {
  // A non-negative integer is read as unsigned, so it is taken only up to INT64_MAX;
  // 9223372036854775808 falls through to the refusal. Floats and text fail as well.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
  } else if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  return std::unexpected(refused(std::string(key) + " must be a signed 64-bit integer"));
}

std::expected<Activity, Error> read_activity(const json& v) {
  if (!v.is_object()) return std::unexpected(refused("activity must be an object"));
  auto type_it = v.find("type");
  if (type_it == v.end()) return std::unexpected(refused("activity without type"));
  auto index = index_of(TYPE_TEXTS, *type_it);
  if (!index) return std::unexpected(refused("unknown activity type"));
  const auto kind = static_cast<ActivityKind>(*index);
  Activity activity = Activity::of(kind);
  if (kind == ActivityKind::StageReported) {
    // A stage_reported activity has exactly type and stage: a size of 2 plus contains rules out
    // any other key.
    if (v.size() != 2 || !v.contains("stage")) return std::unexpected(refused("stage_reported keys"));
    auto stage = index_of(STAGE_TEXTS, v["stage"]);
    if (!stage) return std::unexpected(refused("unknown stage"));
    activity.stage = static_cast<Stage>(*stage);
  } else if (kind == ActivityKind::OutcomeReported) {
    // outcome_reported needs exactly these four keys, type included.
    if (v.size() != 4 || !v.contains("outcome") || !v.contains("checks_passed") || !v.contains("checks_failed")) {
      return std::unexpected(refused("outcome_reported keys"));
    }
    auto outcome = index_of(OUTCOME_TEXTS, v["outcome"]);
    if (!outcome) return std::unexpected(refused("unknown outcome"));
    DROVANE_TRY(passed, read_u32(v["checks_passed"], "checks_passed"));
    DROVANE_TRY(failed, read_u32(v["checks_failed"], "checks_failed"));
    // Built with outcome_reported, so stage keeps its default Started, the same value the
    // scanner's path leaves.
    activity = Activity::outcome_reported(static_cast<Outcome>(*outcome), *passed, *failed);
  }
  return activity;
}

// The allowed keys of from_json. All of them except invocation_id and skill are also required.
constexpr std::array<std::string_view, 10> EVENT_KEYS = {
    "schema_version", "event_id", "project_id", "session_id", "invocation_id",
    "skill",          "source_version", "received_ms", "evidence", "activity",
};

// Reads exactly the text that `to_record` writes and nothing else: fixed keys and punctuation, plain ASCII
// strings, canonical integers. Store rows and queue entries are almost
// always in that form, and the strict reader costs several microseconds per event; anything this scanner
// does not recognise goes to the strict reader, so every refusal stays the strict reader's.
class RecordScanner {
 public:
  // Holds only a view and a cursor. The text must outlive scan, and pos_ is never reset, so each
  // scanner serves one scan.
  explicit RecordScanner(std::string_view text) : text_(text) {}

  // Matches every key in to_record's order, one literal at a time. Any mismatch returns nullopt
  // rather than an error, which sends from_record to the strict reader.
  std::optional<Event> scan() {
    Event e;
    std::optional<std::string_view> s;
    if (!literal("{\"schema_version\":") || !unsigned32(e.schema_version)) return std::nullopt;
    if (!literal(",\"event_id\":") || !(s = string())) return std::nullopt;
    e.event_id = *s;
    if (!literal(",\"project_id\":") || !(s = string())) return std::nullopt;
    e.project_id = *s;
    if (!literal(",\"session_id\":") || !(s = string())) return std::nullopt;
    e.session_id = *s;
    if (!literal(",\"invocation_id\":") || !optional_string(e.invocation_id)) return std::nullopt;
    if (!literal(",\"skill\":") || !optional_string(e.skill)) return std::nullopt;
    if (!literal(",\"source_version\":") || !(s = string())) return std::nullopt;
    e.source_version = *s;
    if (!literal(",\"received_ms\":") || !signed64(e.received_ms)) return std::nullopt;
    if (!literal(",\"evidence\":") || !(s = string())) return std::nullopt;
    auto evidence = find(EVIDENCE_TEXTS, *s);
    if (!evidence) return std::nullopt;
    e.evidence = static_cast<Evidence>(*evidence);
    // The activity's opening brace and its type key are matched as one literal, since to_record
    // writes them together.
    if (!literal(",\"activity\":{\"type\":") || !(s = string())) return std::nullopt;
    auto kind = find(TYPE_TEXTS, *s);
    if (!kind) return std::nullopt;
    e.activity = Activity::of(static_cast<ActivityKind>(*kind));
    if (e.activity.kind == ActivityKind::StageReported) {
      if (!literal(",\"stage\":") || !(s = string())) return std::nullopt;
      auto stage = find(STAGE_TEXTS, *s);
      if (!stage) return std::nullopt;
      e.activity.stage = static_cast<Stage>(*stage);
    } else if (e.activity.kind == ActivityKind::OutcomeReported) {
      if (!literal(",\"outcome\":") || !(s = string())) return std::nullopt;
      auto outcome = find(OUTCOME_TEXTS, *s);
      if (!outcome) return std::nullopt;
      e.activity.outcome = static_cast<Outcome>(*outcome);
      if (!literal(",\"checks_passed\":") || !unsigned32(e.activity.checks_passed)) return std::nullopt;
      if (!literal(",\"checks_failed\":") || !unsigned32(e.activity.checks_failed)) return std::nullopt;
    }
    // pos_ must reach the end: trailing white space or further text sends the record to the strict
    // reader.
    if (!literal("}}") || pos_ != text_.size()) return std::nullopt;
    return e;
  }

 private:
  template <std::size_t N>
  static std::optional<std::size_t> find(const std::array<std::string_view, N>& texts, std::string_view s) {
    for (std::size_t i = 0; i < N; ++i) {
      if (texts[i] == s) return i;
    }
    return std::nullopt;
  }

  // pos_ only advances over matched text, so it never passes the end; a short remainder makes
  // substr return a shorter view, which compares unequal.
  bool literal(std::string_view l) {
    if (text_.substr(pos_, l.size()) != l) return false;
    pos_ += l.size();
    return true;
  }

  // Plain ASCII only: escapes and other bytes (whose UTF-8 the strict reader checks) take the slow road.
  std::optional<std::string_view> string() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
    const std::size_t start = ++pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      // pos_++ - start is the length before the closing quote is stepped over; "abc" yields abc
      // with pos_ just after the second quote.
      if (c == '"') return text_.substr(start, pos_++ - start);
      if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
      ++pos_;
    }
    return std::nullopt;
  }

  bool optional_string(std::optional<std::string>& out) {
    // null stands for an absent optional, as append_quoted_or_null writes it.
    if (literal("null")) return true;
    auto s = string();
    if (!s) return false;
    out = std::string(*s);
    return true;
  }

  // Only the writer's own decimal form: no leading zeros and no "-0", which from_chars would take.
  template <class T>
  bool number(T& out) {
    const char* first = text_.data() + pos_;
    const char* last = text_.data() + text_.size();
    const char* digits = (first < last && *first == '-') ? first + 1 : first;
    // A zero followed by another digit is refused: "007" fails, while "0" and "0," pass.
    if (digits < last && *digits == '0' && (digits + 1 < last && digits[1] >= '0' && digits[1] <= '9')) return false;
    // After a minus sign any leading zero is refused, so "-0" and "-05" go to the strict reader.
    if (digits != first && digits < last && *digits == '0') return false;
    // from_chars reports overflow as an error, so 4294967296 in a 32-bit field fails here; for an
    // unsigned type, a leading minus fails too.
    auto [end, ec] = std::from_chars(first, last, out);
    if (ec != std::errc() || end == first) return false;
    pos_ += static_cast<std::size_t>(end - first);
    return true;
  }
  bool unsigned32(std::uint32_t& out) { return number(out); }
  bool signed64(std::int64_t& out) { return number(out); }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// These lookups index the tables by enum value and rely on the tables following declaration order.
std::string_view type_text(ActivityKind kind) { return TYPE_TEXTS[static_cast<std::size_t>(kind)]; }
std::string_view stage_text(Stage stage) { return STAGE_TEXTS[static_cast<std::size_t>(stage)]; }
std::string_view outcome_text(Outcome outcome) { return OUTCOME_TEXTS[static_cast<std::size_t>(outcome)]; }
std::string_view evidence_text(Evidence evidence) { return EVIDENCE_TEXTS[static_cast<std::size_t>(evidence)]; }

bool Activity::terminal() const {
  return kind == ActivityKind::InvocationFailed || kind == ActivityKind::OutcomeReported ||
         kind == ActivityKind::SessionEnded;
}

bool Activity::is_session_kind() const {
  return kind == ActivityKind::SessionStarted || kind == ActivityKind::SessionEnded;
}

bool valid_name(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = support::ascii::alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Checks run in order: the schema (UnsupportedSchema), then field shapes, then the kind-dependent
// rules, all Invalid. Session kinds must lack invocation_id and skill, and every other kind must
// have both. Evidence must be Reported exactly for stage_reported and outcome_reported. For
// example, an invoked event marked Reported is refused.
std::expected<void, Error> Event::validate() const {
  if (schema_version != 1) return std::unexpected(Error::unsupported_schema());
  const bool ok = is_hex_id(event_id) && is_hex_id(project_id) && is_hex_id(session_id) && received_ms >= 0 &&
                  valid_name(source_version) && (!invocation_id || is_hex_id(*invocation_id)) &&
                  (!skill || valid_name(*skill));
  if (!ok) return std::unexpected(Error::invalid());
  if (activity.is_session_kind()) {
    if (invocation_id || skill) return std::unexpected(Error::invalid());
  } else if (!invocation_id || !skill) {
    return std::unexpected(Error::invalid());
  }
  const bool reported =
      activity.kind == ActivityKind::StageReported || activity.kind == ActivityKind::OutcomeReported;
  if (evidence != (reported ? Evidence::Reported : Evidence::Observed)) return std::unexpected(Error::invalid());
  return {};
}

std::string Event::summary() const {
  // Without a skill, as validate requires of session kinds, the line begins with Session.
  std::string out = skill ? *skill : std::string("Session");
  out += ": ";
  switch (activity.kind) {
    case ActivityKind::Invoked: out += "invoked (observed)"; break;
    case ActivityKind::InstructionsLoaded: out += "instructions loaded; outcome unknown (observed)"; break;
    case ActivityKind::InvocationFailed: out += "invocation failed (observed)"; break;
    case ActivityKind::StageReported:
      out += "stage ";
      out += STAGE_NAMES[static_cast<std::size_t>(activity.stage)];
      out += " (reported)";
      break;
    case ActivityKind::OutcomeReported:
      out += "outcome ";
      out += OUTCOME_NAMES[static_cast<std::size_t>(activity.outcome)];
      out += ": " + std::to_string(activity.checks_passed) + " checks passed, " +
             std::to_string(activity.checks_failed) + " failed (reported)";
      break;
    case ActivityKind::SessionStarted: out += "started or resumed; prior outcomes unchanged (observed)"; break;
    case ActivityKind::SessionEnded: out += "ended; unreported outcomes remain unknown (observed)"; break;
  }
  return out;
}

// Writes exactly the layout RecordScanner expects. A change here must be matched in the scanner,
// or every stored row will take the slower strict reader.
std::string Event::to_record() const {
  std::string out;
  out.reserve(384);
  out += "{\"schema_version\":" + std::to_string(schema_version);
  out += ",\"event_id\":";
  append_quoted(out, event_id);
  out += ",\"project_id\":";
  append_quoted(out, project_id);
  out += ",\"session_id\":";
  append_quoted(out, session_id);
  out += ",\"invocation_id\":";
  append_quoted_or_null(out, invocation_id);
  out += ",\"skill\":";
  append_quoted_or_null(out, skill);
  out += ",\"source_version\":";
  append_quoted(out, source_version);
  out += ",\"received_ms\":" + std::to_string(received_ms);
  out += ",\"evidence\":";
  append_quoted(out, evidence_text(evidence));
  out += ",\"activity\":{\"type\":";
  append_quoted(out, type_text(activity.kind));
  if (activity.kind == ActivityKind::StageReported) {
    out += ",\"stage\":";
    append_quoted(out, stage_text(activity.stage));
  } else if (activity.kind == ActivityKind::OutcomeReported) {
    out += ",\"outcome\":";
    append_quoted(out, outcome_text(activity.outcome));
    out += ",\"checks_passed\":" + std::to_string(activity.checks_passed);
    out += ",\"checks_failed\":" + std::to_string(activity.checks_failed);
  }
  out += "}}";
  return out;
}

json Event::to_json() const {
  json act = json::object();
  act["type"] = type_text(activity.kind);
  if (activity.kind == ActivityKind::StageReported) {
    act["stage"] = stage_text(activity.stage);
  } else if (activity.kind == ActivityKind::OutcomeReported) {
    act["outcome"] = outcome_text(activity.outcome);
    act["checks_passed"] = activity.checks_passed;
    act["checks_failed"] = activity.checks_failed;
  }
  json out = json::object();
  out["schema_version"] = schema_version;
  out["event_id"] = event_id;
  out["project_id"] = project_id;
  out["session_id"] = session_id;
  out["invocation_id"] = invocation_id ? json(*invocation_id) : json(nullptr);
  out["skill"] = skill ? json(*skill) : json(nullptr);
  out["source_version"] = source_version;
  out["received_ms"] = received_ms;
  out["evidence"] = evidence_text(evidence);
  out["activity"] = std::move(act);
  return out;
}

// Keys are written in byte order at each level, so the output matches to_json().dump() byte for
// byte. At the top, activity comes first and source_version last. Inside activity the order is
// checks_failed, checks_passed, outcome, type; stage, when present, comes before type.
void Event::append_composed(std::string& out) const {
  out += "{\"activity\":{";
  if (activity.kind == ActivityKind::OutcomeReported) {
    out += "\"checks_failed\":" + std::to_string(activity.checks_failed);
    out += ",\"checks_passed\":" + std::to_string(activity.checks_passed);
    out += ",\"outcome\":";
    append_quoted(out, outcome_text(activity.outcome));
    out += ',';
  } else if (activity.kind == ActivityKind::StageReported) {
    out += "\"stage\":";
    append_quoted(out, stage_text(activity.stage));
    out += ',';
  }
  out += "\"type\":";
  append_quoted(out, type_text(activity.kind));
  out += "},\"event_id\":";
  append_quoted(out, event_id);
  out += ",\"evidence\":";
  append_quoted(out, evidence_text(evidence));
  out += ",\"invocation_id\":";
  append_quoted_or_null(out, invocation_id);
  out += ",\"project_id\":";
  append_quoted(out, project_id);
  out += ",\"received_ms\":" + std::to_string(received_ms);
  out += ",\"schema_version\":" + std::to_string(schema_version);
  out += ",\"session_id\":";
  append_quoted(out, session_id);
  out += ",\"skill\":";
  append_quoted_or_null(out, skill);
  out += ",\"source_version\":";
  append_quoted(out, source_version);
  out += '}';
}

std::expected<Event, Error> Event::from_record(std::string_view text) {
  // A record the scanner recognises returns at once. Anything else, including every malformed
  // text, is judged by the strict parser and from_json, so the reported error is always theirs.
  if (auto fast = RecordScanner(text).scan()) return std::move(*fast);
  auto parsed = support::json::parse(text);
  if (!parsed) return std::unexpected(Error::json(parsed.error().detail));
  return from_json(*parsed);
}

std::expected<Event, Error> Event::from_json(const json& value) {
  if (!value.is_object()) return std::unexpected(refused("event must be an object"));
  // Every key must be in EVENT_KEYS; the refusal names the first unknown key met.
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool known = false;
    for (auto k : EVENT_KEYS) known = known || k == it.key();
    if (!known) return std::unexpected(refused("unknown event key \"" + it.key() + "\""));
  }
  for (auto k : EVENT_KEYS) {
    // invocation_id and skill may be missing; every other key must be present.
    if (k == "invocation_id" || k == "skill") continue;
    if (!value.contains(k)) return std::unexpected(refused("missing event key \"" + std::string(k) + "\""));
  }
  Event e;
  DROVANE_TRY(schema, read_u32(value["schema_version"], "schema_version"));
  e.schema_version = *schema;
  // All four text fields are read before any is checked; the first failure, in this order, is the
  // one returned.
  auto event_id = read_text(value["event_id"], "event_id");
  auto project_id = read_text(value["project_id"], "project_id");
  auto session_id = read_text(value["session_id"], "session_id");
  auto source_version = read_text(value["source_version"], "source_version");
  for (auto* r : {&event_id, &project_id, &session_id, &source_version}) {
    if (!*r) return std::unexpected(r->error());
  }
  e.event_id = std::move(*event_id);
  e.project_id = std::move(*project_id);
  e.session_id = std::move(*session_id);
  e.source_version = std::move(*source_version);
  DROVANE_TRY(invocation_id, read_optional_text(value, "invocation_id"));
  e.invocation_id = std::move(*invocation_id);
  DROVANE_TRY(skill, read_optional_text(value, "skill"));
  e.skill = std::move(*skill);
  DROVANE_TRY(received, read_i64(value["received_ms"], "received_ms"));
  e.received_ms = *received;
  // Evidence must be one of the known lower-case texts; anything else, including a non-string, is
  // refused.
  auto evidence = index_of(EVIDENCE_TEXTS, value["evidence"]);
  if (!evidence) return std::unexpected(refused("unknown evidence"));
  e.evidence = static_cast<Evidence>(*evidence);
  DROVANE_TRY(activity, read_activity(value["activity"]));
  e.activity = *activity;
  return e;
}

}  // namespace telemetry_core
