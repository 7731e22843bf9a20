/*
 * Tests the telemetry Event: validate's ordered field rules, the one-line summary for each
 * activity kind, and the two serialised forms. to_record writes keys in declared order and
 * from_record reads them back; from_record must give the same result as support::json::parse
 * followed by from_json. to_json gives a composed form whose printed keys come in byte order.
 * skill_event and session_event build a valid base that each case changes in one place.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/strict_json.hpp"
#include "telemetry_core/event.hpp"

using namespace telemetry_core;

namespace {

// Each id is 64 hex characters, the length validate accepts; a distinct letter per field makes a
// swapped field visible in the record text.
const std::string HEX_A(64, 'a');
const std::string HEX_B(64, 'b');
const std::string HEX_C(64, 'c');
const std::string HEX_D(64, 'd');

// Stage and outcome reports get Reported evidence and every other kind Observed, so the base
// passes validate's evidence check for any activity passed in.
Event skill_event(Activity activity = Activity::of(ActivityKind::Invoked)) {
  Event e;
  e.event_id = HEX_A;
  e.project_id = HEX_B;
  e.session_id = HEX_C;
  e.invocation_id = HEX_D;
  e.skill = "lint";
  e.source_version = "0.1.0-rc.1";
  // 1700000000000 exceeds the 32-bit range, so received_ms must travel as a 64-bit integer.
  e.received_ms = 1700000000000;
  e.activity = activity;
  const bool reported =
      activity.kind == ActivityKind::StageReported || activity.kind == ActivityKind::OutcomeReported;
  e.evidence = reported ? Evidence::Reported : Evidence::Observed;
  return e;
}

// Session kinds carry neither invocation id nor skill; validate refuses a session event that keeps
// its skill.
Event session_event(ActivityKind kind) {
  Event e = skill_event(Activity::of(kind));
  e.invocation_id.reset();
  e.skill.reset();
  return e;
}

struct ValidateCase {
  const char* name;
  std::function<void(Event&)> change;
  std::optional<Error::Kind> expected;  // nullopt: valid
};

TEST(EventValidate, ChecksInOrder) {
  const ValidateCase cases[] = {
      {"valid", [](Event&) {}, std::nullopt},
      {"schema first",
       [](Event& e) {
         // Every other field is broken as well, so getting UnsupportedSchema shows the schema is
         // checked before any of them.
         e.schema_version = 2;
         e.event_id = "x";
         e.received_ms = -5;
         e.skill = "";
       },
       Error::Kind::UnsupportedSchema},
      {"upper-case ids pass", [](Event& e) { e.event_id = std::string(64, 'F'); }, std::nullopt},
      {"63 chars", [](Event& e) { e.project_id = std::string(63, 'a'); }, Error::Kind::Invalid},
      {"65 chars", [](Event& e) { e.session_id = std::string(65, 'a'); }, Error::Kind::Invalid},
      {"a g", [](Event& e) { e.event_id = std::string(63, 'a') + "g"; }, Error::Kind::Invalid},
      {"received 0", [](Event& e) { e.received_ms = 0; }, std::nullopt},
      {"received -1", [](Event& e) { e.received_ms = -1; }, Error::Kind::Invalid},
      {"skill 128", [](Event& e) { e.skill = std::string(128, 'k'); }, std::nullopt},
      {"skill 129", [](Event& e) { e.skill = std::string(129, 'k'); }, Error::Kind::Invalid},
      {"empty skill", [](Event& e) { e.skill = ""; }, Error::Kind::Invalid},
      {"empty source", [](Event& e) { e.source_version = ""; }, Error::Kind::Invalid},
      {"blank in name", [](Event& e) { e.skill = "a b"; }, Error::Kind::Invalid},
      {"slash in name", [](Event& e) { e.skill = "a/b"; }, Error::Kind::Invalid},
      {"non-ascii name", [](Event& e) { e.skill = "caf\xc3\xa9"; }, Error::Kind::Invalid},
      {"bad invocation id", [](Event& e) { e.invocation_id = "abc"; }, Error::Kind::Invalid},
      {"skill kind without invocation", [](Event& e) { e.invocation_id.reset(); }, Error::Kind::Invalid},
      {"skill kind without skill", [](Event& e) { e.skill.reset(); }, Error::Kind::Invalid},
      {"invoked reported", [](Event& e) { e.evidence = Evidence::Reported; }, Error::Kind::Invalid},
      {"stage observed",
       [](Event& e) {
         e.activity = Activity::stage_reported(Stage::Checking);
         e.evidence = Evidence::Observed;
       },
       Error::Kind::Invalid},
      {"session with skill",
       [](Event& e) {
         e.activity = Activity::of(ActivityKind::SessionStarted);
         e.invocation_id.reset();
       },
       Error::Kind::Invalid},
  };
  // Each case starts from a fresh valid skill event, so only its own change decides the result.
  for (const auto& c : cases) {
    Event e = skill_event();
    c.change(e);
    auto r = e.validate();
    if (!c.expected) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, *c.expected) << c.name;
    }
  }
  // A session event with both optionals reset passes, the counterpart of the session-with-skill
  // refusal.
  EXPECT_TRUE(session_event(ActivityKind::SessionEnded).validate().has_value());
}

TEST(EventSummary, TextsPerKind) {
  EXPECT_EQ(session_event(ActivityKind::SessionEnded).summary(),
            "Session: ended; unreported outcomes remain unknown (observed)");
  EXPECT_EQ(session_event(ActivityKind::SessionStarted).summary(),
            "Session: started or resumed; prior outcomes unchanged (observed)");
  // The counts 3 and 1 appear in the text as passed and failed, in that order.
  EXPECT_EQ(skill_event(Activity::outcome_reported(Outcome::Failed, 3, 1)).summary(),
            "lint: outcome Failed: 3 checks passed, 1 failed (reported)");
  EXPECT_EQ(skill_event(Activity::stage_reported(Stage::Checking)).summary(), "lint: stage Checking (reported)");
  EXPECT_EQ(skill_event().summary(), "lint: invoked (observed)");
  EXPECT_EQ(skill_event(Activity::of(ActivityKind::InstructionsLoaded)).summary(),
            "lint: instructions loaded; outcome unknown (observed)");
  EXPECT_EQ(skill_event(Activity::of(ActivityKind::InvocationFailed)).summary(), "lint: invocation failed (observed)");
}

TEST(EventRecord, DeclaredOrderAndRoundTrip) {
  // 4294967295 is the largest 32-bit unsigned value, the top of the checks range; the
  // checks-too-big refusal below uses one more.
  Event e = skill_event(Activity::outcome_reported(Outcome::Passed, 4294967295u, 0));
  const std::string text = e.to_record();
  // The record keeps declared field order, schema_version first and activity last, with type
  // leading inside activity.
  EXPECT_EQ(text, "{\"schema_version\":1,\"event_id\":\"" + HEX_A + "\",\"project_id\":\"" + HEX_B +
                      "\",\"session_id\":\"" + HEX_C + "\",\"invocation_id\":\"" + HEX_D +
                      "\",\"skill\":\"lint\",\"source_version\":\"0.1.0-rc.1\",\"received_ms\":1700000000000,"
                      "\"evidence\":\"reported\",\"activity\":{\"type\":\"outcome_reported\",\"outcome\":\"passed\","
                      "\"checks_passed\":4294967295,\"checks_failed\":0}}");
  auto back = Event::from_record(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
  // Writing the read-back event reproduces the original text byte for byte.
  EXPECT_EQ(back->to_record(), text);

  // The composed form carries the same content; printed, its keys come in byte order.
  EXPECT_TRUE(e.to_json().dump().starts_with("{\"activity\":{\"checks_failed\":0,\"checks_passed\":4294967295,"));
  auto from_composed = Event::from_json(e.to_json());
  ASSERT_TRUE(from_composed.has_value());
  EXPECT_EQ(*from_composed, e);
}

TEST(EventRecord, AbsentAndNullReadAlikeAndWriteNull) {
  Event e = session_event(ActivityKind::SessionStarted);
  nlohmann::json v = e.to_json();
  v.erase("invocation_id");
  auto missing = Event::from_json(v);
  v["invocation_id"] = nullptr;
  auto null = Event::from_json(v);
  ASSERT_TRUE(missing.has_value());
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(*missing, *null);
  // Absent optionals are written as explicit null rather than left out.
  EXPECT_NE(missing->to_record().find("\"invocation_id\":null,\"skill\":null"), std::string::npos);
}

TEST(EventRecord, ReaderRefusals) {
  const std::string base = skill_event().to_record();
  // Replaces the first occurrence of from in the valid base text; the EXPECT_NE flags a pattern
  // missing from that text.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = base;
    auto pos = t.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    t.replace(pos, from.size(), to);
    return t;
  };
  // Each text differs from a valid record by one edit, so each refusal comes from that edit alone,
  // and all must fail as Json, meaning the reader rejects form and types before any validation.
  const std::pair<const char*, std::string> refused[] = {
      {"extra key", with("{\"schema_version\"", "{\"extra\":1,\"schema_version\"")},
      {"repeated skill", with("\"skill\":\"lint\"", "\"skill\":\"lint\",\"skill\":\"lint\"")},
      {"float schema", with("\"schema_version\":1", "\"schema_version\":1.0")},
      {"negative schema", with("\"schema_version\":1", "\"schema_version\":-1")},
      {"schema too big", with("\"schema_version\":1", "\"schema_version\":4294967296")},
      {"received fraction", with("\"received_ms\":1700000000000", "\"received_ms\":1.5")},
      {"received exponent", with("\"received_ms\":1700000000000", "\"received_ms\":1e3")},
      {"received too big", with("\"received_ms\":1700000000000", "\"received_ms\":9223372036854775808")},
      {"missing session", with("\"session_id\":\"" + HEX_C + "\",", "")},
      {"id not text", with("\"event_id\":\"" + HEX_A + "\"", "\"event_id\":5")},
      {"upper evidence", with("\"observed\"", "\"Observed\"")},
      {"unknown type", with("\"invoked\"", "\"invented\"")},
      {"missing type", with("{\"type\":\"invoked\"}", "{}")},
      {"activity not object", with("{\"type\":\"invoked\"}", "\"invoked\"")},
      {"stage extra key", with("{\"type\":\"invoked\"}", "{\"type\":\"stage_reported\",\"stage\":\"started\",\"x\":1}")},
      {"stage missing", with("{\"type\":\"invoked\"}", "{\"type\":\"stage_reported\"}")},
      {"checks too big",
       with("{\"type\":\"invoked\"}",
            "{\"type\":\"outcome_reported\",\"outcome\":\"passed\",\"checks_passed\":4294967296,\"checks_failed\":0}")},
      {"repeated type", with("{\"type\":\"invoked\"}", "{\"type\":\"invoked\",\"type\":\"invoked\"}")},
      {"not an object", "[1,2]"},
      {"array event", "[]"},
      {"NUL after the object", base + std::string("\0", 1)},
      {"text behind a NUL", base + std::string("\0{}", 3)},
  };
  for (const auto& [name, text] : refused) {
    auto r = Event::from_record(text);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind, Error::Kind::Json) << name;
  }
  // Data keys of a kind without data are read and ignored.
  auto lenient = Event::from_record(with("{\"type\":\"invoked\"}", "{\"type\":\"invoked\",\"stage\":\"started\"}"));
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->activity.kind, ActivityKind::Invoked);
  // Reading does not validate.
  auto unvalidated = Event::from_record(with("\"schema_version\":1", "\"schema_version\":7"));
  ASSERT_TRUE(unvalidated.has_value());
  EXPECT_EQ(unvalidated->validate().error().kind, Error::Kind::UnsupportedSchema);
}

TEST(EventRecord, EscapesLikeTheComposedPrinter) {
  Event e = skill_event();
  // The source version mixes a quote, a backslash, a newline, a control byte, a slash and
  // non-ASCII bytes so the writer's escaping of each is exercised.
  e.source_version = std::string("q\"\\\n\x01/\xc3\xa9");
  auto back = Event::from_record(e.to_record());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->source_version, e.source_version);
  // ordered_json keeps insertion order, so reparsing and dumping must reproduce the record
  // exactly, which shows the record escapes as the library's printer does.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(e.to_record());
  EXPECT_EQ(ordered.dump(), e.to_record());

  for (const Event& each : {e, skill_event(Activity::outcome_reported(Outcome::Failed, 3, 1)),
                            skill_event(Activity::stage_reported(Stage::Started)),
                            session_event(ActivityKind::SessionStarted)}) {
    // append_composed must produce exactly to_json().dump() for plain, outcome, stage and session
    // events.
    std::string composed;
    each.append_composed(composed);
    EXPECT_EQ(composed, each.to_json().dump());
  }
}

}  // namespace

namespace {

// The record reader has a quick road for the exact form the writer produces; it must agree with the strict
// reader on everything, including texts that differ from that form by a byte.
TEST(EventRecord, QuickRoadAgreesWithTheStrictReader) {
  // Outcome Unknown with counts 7 and 9 gives checks_passed and checks_failed distinct values for
  // the edits below to target.
  const std::string base = skill_event(Activity::outcome_reported(Outcome::Unknown, 7, 9)).to_record();
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Each text is the writer's form or one small step off it: non-ASCII or invalid bytes, an
  // escaped letter, leading zeros, negative zero, a wrong outcome, trailing space or junk, and a
  // missing final brace.
  const std::string texts[] = {
      base,
      session_event(ActivityKind::SessionEnded).to_record(),
      skill_event(Activity::stage_reported(Stage::Finished)).to_record(),
      with("\"lint\"", "\"caf\xc3\xa9\""),
      with("\"lint\"", "\"\xff\xfe\""),
      with("\"lint\"", "\"li\\u006et\""),
      with("\"schema_version\":1", "\"schema_version\":01"),
      with("\"received_ms\":1700000000000", "\"received_ms\":-0"),
      with("\"received_ms\":1700000000000", "\"received_ms\":-12"),
      with("\"received_ms\":1700000000000", "\"received_ms\":0"),
      with("\"received_ms\":1700000000000", "\"received_ms\":-01"),
      with("\"checks_failed\":9", "\"checks_failed\":0"),
      with("\"checks_failed\":9", "\"checks_failed\":00"),
      with("\"checks_passed\":7", "\"checks_passed\":4294967296"),
      with("\"unknown\"", "\"sometimes\""),
      base + " ",
      base + "x",
      base.substr(0, base.size() - 1),
  };
  for (const auto& text : texts) {
    auto quick = Event::from_record(text);
    auto parsed = support::json::parse(text);
    // The strict result parses the whole text and then applies from_json; a parse failure becomes
    // a Json error so both paths yield the same expected type.
    std::expected<Event, Error> strict =
        parsed ? Event::from_json(*parsed) : std::unexpected(Error::json(parsed.error().detail));
    // Both paths must agree on success, and when both succeed the events must be equal; error
    // details may differ.
    ASSERT_EQ(quick.has_value(), strict.has_value()) << text;
    if (quick) {
      EXPECT_EQ(*quick, *strict) << text;
    }
  }
}

}  // namespace
