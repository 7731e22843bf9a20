/*
 * Drives the adapter's observe, scope and create entry points with hook payloads and paths in and
 * around a temporary project. It checks which payloads become events, which are read but ignored,
 * and which are refused with which error kind. Each payload carries @ROOT@ or @BASE@ markers, and
 * the fixture's fill swaps them for the real escaped paths before observe sees the text. Observe
 * returns an expected whose value is itself optional: an error means the payload was refused, an
 * empty optional means it was read but nothing was recorded, and a present event is what was
 * recorded. Expected ids are rebuilt from the fixture's own Identity, so the tests check
 * namespaces and parts, not fixed strings.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "claude_adapter/adapter.hpp"
#include "project_fixture.hpp"

using claude_adapter::Adapter;
using claude_adapter::AdapterError;
using claude_adapter_test::kind_name;
using telemetry_core::ActivityKind;
using telemetry_core::Evidence;
using Kind = AdapterError::Kind;

namespace {

// Fixed receive time handed to observe as its clock; every recorded event must carry it back
// unchanged as received_ms.
constexpr std::int64_t NOW = 1'760'000'000'123;

// Payloads in the shape Claude Code sends them, undeclared keys and all.
const char* const SESSION_START =
    R"({"session_id":"9f1c2d3e-aaaa-4bbb-8ccc-0123456789ab","transcript_path":"/home/u/.claude/projects/p/9f1c.jsonl",)"
    R"("cwd":"@ROOT@","hook_event_name":"SessionStart","source":"startup"})";
// Same session and hook as SESSION_START but from the sub folder and with another source, so its
// event id must equal the first start's.
const char* const SESSION_RESUME =
    R"({"session_id":"9f1c2d3e-aaaa-4bbb-8ccc-0123456789ab","transcript_path":"/home/u/.claude/projects/p/9f1c.jsonl",)"
    R"("cwd":"@ROOT@/sub","hook_event_name":"SessionStart","source":"resume"})";
// Its tool_use_id is shared with POST_SKILL and FAILED_SKILL, so all three must land on one
// invocation id.
const char* const PRE_SKILL =
    R"({"session_id":"9f1c2d3e-aaaa-4bbb-8ccc-0123456789ab","transcript_path":"/home/u/.claude/projects/p/9f1c.jsonl",)"
    R"("cwd":"@ROOT@","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Skill",)"
    R"("tool_input":{"skill":"pdf-tools","args":"--fast"},"tool_use_id":"toolu_01AbCdEf"})";
// Expected to map to InstructionsLoaded; tool_response is carried along but not needed for the
// event.
const char* const POST_SKILL =
    R"({"session_id":"9f1c2d3e-aaaa-4bbb-8ccc-0123456789ab","transcript_path":"/home/u/.claude/projects/p/9f1c.jsonl",)"
    R"("cwd":"@ROOT@","permission_mode":"default","hook_event_name":"PostToolUse","tool_name":"Skill",)"
    R"("tool_input":{"skill":"pdf-tools"},"tool_response":{"success":true,"commandName":"pdf-tools"},)"
    R"("tool_use_id":"toolu_01AbCdEf"})";
// Expected to map to InvocationFailed; error and is_interrupt are extra keys the adapter must
// tolerate.
const char* const FAILED_SKILL =
    R"({"session_id":"9f1c2d3e-aaaa-4bbb-8ccc-0123456789ab","transcript_path":"/home/u/.claude/projects/p/9f1c.jsonl",)"
    R"("cwd":"@ROOT@","permission_mode":"default","hook_event_name":"PostToolUseFailure","tool_name":"Skill",)"
    R"("tool_input":{"skill":"pdf-tools"},"tool_use_id":"toolu_01AbCdEf","error":"Unknown skill",)"
    R"("is_interrupt":false})";
// agent_id moves this call into the agent-invocation namespace, so its invocation id differs from
// PRE_SKILL's even though the tool_use_id is the same.
const char* const SUBAGENT_PRE_SKILL =
    R"({"session_id":"9f1c2d3e-aaaa-4bbb-8ccc-0123456789ab","transcript_path":"/home/u/.claude/projects/p/9f1c.jsonl",)"
    R"("cwd":"@ROOT@","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Skill",)"
    R"("tool_input":{"skill":"pdf-tools"},"tool_use_id":"toolu_01AbCdEf","agent_id":"a1b2c3d4",)"
    R"("agent_type":"general-purpose"})";
const char* const SESSION_END =
    R"({"session_id":"9f1c2d3e-aaaa-4bbb-8ccc-0123456789ab","transcript_path":"/home/u/.claude/projects/p/9f1c.jsonl",)"
    R"("cwd":"@ROOT@","hook_event_name":"SessionEnd","reason":"prompt_input_exit"})";
// A tool other than Skill: read without error but recorded as nothing.
const char* const PRE_BASH =
    R"({"session_id":"9f1c2d3e-aaaa-4bbb-8ccc-0123456789ab","cwd":"@ROOT@","hook_event_name":"PreToolUse",)"
    R"("tool_name":"Bash","tool_input":{"command":"ls","description":"List"},"tool_use_id":"toolu_02"})";
// A hook kind that is read without error but never recorded.
const char* const PROMPT =
    R"({"session_id":"9f1c2d3e-aaaa-4bbb-8ccc-0123456789ab","cwd":"@ROOT@","hook_event_name":"UserPromptSubmit",)"
    R"("prompt":"use the pdf skill"})";

// Raw session id of every sample payload; tests pass it through session_id() before comparing,
// since events carry the hashed form.
const char* const SESSION = "9f1c2d3e-aaaa-4bbb-8ccc-0123456789ab";
// tool_use_id of the skill samples and one part of the expected invocation id.
const char* const TOOL_USE = "toolu_01AbCdEf";

class Observe : public claude_adapter_test::ProjectTest {
 protected:
  // Runs observe on the filled payload and unwraps both layers of the result. A refusal or an
  // empty result is reported as a test failure, and a default Event is returned, so the caller's
  // own comparisons then fail instead of dereferencing nothing.
  telemetry_core::Event recorded(const char* payload) {
    auto r = adapter->observe(fill(payload), NOW);
    // kind_name is only evaluated when r holds an error, because otherwise the ternary picks the
    // empty string.
    EXPECT_TRUE(r.has_value()) << (r ? "" : kind_name(r.error().kind));
    if (!r || !r->has_value()) {
      ADD_FAILURE() << "nothing recorded for " << payload;
      return {};
    }
    // The first * unwraps the expected, the second the optional event.
    return **r;
  }
};

// Each sample must become an Observed event scoped to the fixture's project and hashed session,
// carrying the version given to create. Only the four Skill tool cases carry a skill name and an
// invocation id; the session start and end events carry neither.
TEST_F(Observe, ClaudeCodeSamplesBecomeObservedEvents) {
  struct Case {
    const char* name;
    const char* payload;
    ActivityKind kind;
    bool skill_event;
  };
  const Case cases[] = {
      {"session start", SESSION_START, ActivityKind::SessionStarted, false},
      {"skill pre", PRE_SKILL, ActivityKind::Invoked, true},
      {"skill post", POST_SKILL, ActivityKind::InstructionsLoaded, true},
      {"skill failure", FAILED_SKILL, ActivityKind::InvocationFailed, true},
      {"subagent skill pre", SUBAGENT_PRE_SKILL, ActivityKind::Invoked, true},
      {"session end", SESSION_END, ActivityKind::SessionEnded, false},
  };
  // Session ids are keyed by project id plus raw session id, so the same raw id under another
  // project gives another value.
  const std::string sid = session_id(SESSION);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = recorded(c.payload);
    EXPECT_EQ(e.activity.kind, c.kind);
    EXPECT_EQ(e.evidence, Evidence::Observed);
    EXPECT_EQ(e.project_id, project_id());
    EXPECT_EQ(e.session_id, sid);
    // "unknown" is the version string the fixture passes to create.
    EXPECT_EQ(e.source_version, "unknown");
    EXPECT_EQ(e.received_ms, NOW);
    EXPECT_EQ(e.skill.has_value(), c.skill_event);
    if (c.skill_event) {
      EXPECT_EQ(*e.skill, "pdf-tools");
    }
    EXPECT_EQ(e.invocation_id.has_value(), c.skill_event);
    // Every recorded event must already pass Event's own validation.
    EXPECT_TRUE(e.validate().has_value());
  }
}

// Invocation ids hash the session with the tool_use_id, adding agent_id under a separate
// namespace. Event ids hash the session, the invocation and the hook name. Replays must collapse
// to the same id.
TEST_F(Observe, IdsFollowTheirNamespacesAndParts) {
  const std::string sid = session_id(SESSION);
  const std::string inv = identity.id("invocation", {sid, TOOL_USE});
  const std::string agent_inv = identity.id("agent-invocation", {sid, "a1b2c3d4", TOOL_USE});

  const auto pre = recorded(PRE_SKILL);
  const auto post = recorded(POST_SKILL);
  const auto failed = recorded(FAILED_SKILL);
  const auto sub = recorded(SUBAGENT_PRE_SKILL);
  const auto start = recorded(SESSION_START);
  const auto end = recorded(SESSION_END);

  EXPECT_EQ(pre.invocation_id, inv);
  EXPECT_EQ(post.invocation_id, inv);
  EXPECT_EQ(failed.invocation_id, inv);
  EXPECT_EQ(sub.invocation_id, agent_inv);
  EXPECT_EQ(pre.event_id, identity.id("hook-event", {sid, inv, "PreToolUse"}));
  // Session events have no invocation, so their middle part is the empty string and the hook name
  // alone tells start from end.
  EXPECT_EQ(start.event_id, identity.id("hook-event", {sid, "", "SessionStart"}));
  EXPECT_EQ(end.event_id, identity.id("hook-event", {sid, "", "SessionEnd"}));
  const std::set<std::string> ids{pre.event_id, post.event_id, failed.event_id, sub.event_id, start.event_id,
                                  end.event_id};
  // Six distinct ids: the four tool events differ by hook name or by invocation, and the two
  // session events differ by hook name.
  EXPECT_EQ(ids.size(), 6u);

  // A resumed session starts again from another folder of the project: same event, so the store keeps one.
  EXPECT_EQ(recorded(SESSION_RESUME).event_id, start.event_id);
  // A payload delivered twice is the same event.
  EXPECT_EQ(recorded(PRE_SKILL), pre);

  // Another project key gives unrelated ids for the same payload.
  auto other = Adapter::create(root, telemetry_core::Identity(claude_adapter_test::test_key(99)), "unknown");
  // The second adapter uses the same root but the key from test_key(99), so only the key separates
  // its ids from the first adapter's.
  ASSERT_TRUE(other.has_value());
  auto again = other->observe(fill(PRE_SKILL), NOW);
  ASSERT_TRUE(again && again->has_value());
  // The key alters both the event id and the project id the events hang from.
  EXPECT_NE((*again)->event_id, pre.event_id);
  EXPECT_NE((*again)->project_id, pre.project_id);
}

// Payloads that are read without error but record nothing.
TEST_F(Observe, UnrecordedHooksYieldNothing) {
  // Each case is well formed and in scope but names a hook that is not recorded, spells a hook or
  // tool name in another case, or lacks or nulls tool_name, so observe must succeed with an empty
  // result. The last case shows that an empty tool_use_id is refused only when the tool is Skill.
  const std::string cases[] = {
      PRE_BASH,
      PROMPT,
      R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"Stop","stop_hook_active":false})",
      R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"sessionstart"})",
      R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"PreToolUse","tool_name":"skill",)"
      R"("tool_input":{"skill":"pdf"},"tool_use_id":"t"})",
      R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"PreToolUse","tool_input":{"skill":"pdf"},)"
      R"("tool_use_id":"t"})",
      R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"PostToolUse","tool_name":null,"tool_use_id":"t"})",
      // A tool event of another tool is not checked further.
      R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"PreToolUse","tool_name":"Read","tool_use_id":""})",
  };
  for (const auto& payload : cases) {
    auto r = adapter->observe(fill(payload), NOW);
    // ASSERT stops at the first refused payload and prints its error kind.
    ASSERT_TRUE(r.has_value()) << payload << ": " << kind_name(r.error().kind);
    EXPECT_FALSE(r->has_value()) << payload;
  }
}

// These payloads must be recorded despite duplicate, oddly typed or deeply nested keys outside the
// read set, null optionals, ids at the 256-byte limit, a skill name at the 128-byte limit, and
// lone surrogates or out-of-range numbers in fields the adapter never reads.
TEST_F(Observe, ReadsOnlyDeclaredKeys) {
  const std::string cases[] = {
      // Undeclared keys repeated, deeply nested, or of any type, at the top and inside tool_input.
      R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"PreToolUse","tool_name":"Skill",)"
      R"("tool_input":{"skill":"pdf","x":1,"x":[{"y":1,"y":2}]},"tool_use_id":"t",)"
      R"("tool_response":{"a":1,"a":2},"source":null,"reason":7,"transcript_path":{"deep":[[[[[[]]]]]]}})",
      // Null optional values count as absent.
      R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"PreToolUse","tool_name":"Skill",)"
      R"("tool_input":{"skill":"pdf"},"tool_use_id":"t","agent_id":null})",
      // A tool_use_id of 256 bytes.
      R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"PostToolUse","tool_name":"Skill",)"
      R"("tool_input":{"skill":"pdf"},"tool_use_id":")" +
          std::string(256, 't') + R"("})",
      // A session id of 256 bytes and a skill name of 128.
      R"({"session_id":")" + std::string(256, 's') + R"(","cwd":"@ROOT@","hook_event_name":"PreToolUse",)"
      R"("tool_name":"Skill","tool_input":{"skill":")" +
          std::string(128, 'k') + R"("},"tool_use_id":"t"})",
      // An emoji cut in half by the tool's output, and numbers beyond double range, in parts nobody reads.
      R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"PostToolUse","tool_name":"Skill",)"
      R"("tool_input":{"skill":"pdf","args":"\ud83d"},"tool_use_id":"t",)"
      R"("tool_response":{"output":"done \ud83d","size":1e400,"ratio":-1e400}})",
  };
  for (const auto& payload : cases) {
    auto r = adapter->observe(fill(payload), NOW);
    ASSERT_TRUE(r.has_value()) << payload << ": " << kind_name(r.error().kind);
    EXPECT_TRUE(r->has_value()) << payload;
  }
  // A null agent_id must hash like a plain invocation of session s and tool use t, not as an agent
  // invocation.
  auto with_null_agent = adapter->observe(fill(cases[1]), NOW);
  EXPECT_EQ((*with_null_agent)->invocation_id, identity.id("invocation", {session_id("s"), "t"}));
}

// Every case must be refused, not read as recording nothing, and with its own kind. Shape is
// checked for every payload, session and folder even for unrecorded hooks like Stop, and the Skill
// fields only when the tool is Skill.
TEST_F(Observe, RefusesBadPayloads) {
  struct Case {
    std::string payload;
    Kind kind;
  };
  // Shared opening of a Skill PreToolUse payload, left open so each case appends tool_input,
  // tool_use_id and agent_id.
  const std::string skill_head = R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"PreToolUse",)"
                                 R"("tool_name":"Skill",)";
  // Limits are probed one byte past the accepted maximum, for example a 257-byte id against the
  // 256 that ReadsOnlyDeclaredKeys accepts, and a 129-byte skill name against 128. Lone surrogates
  // are refused here in read fields but accepted in unread ones. A leading byte order mark, a
  // second value after the object and a skill name containing .. are refused as well.
  const Case cases[] = {
      // Shape, checked for every payload before its event name is looked at.
      {R"([])", Kind::InvalidInput},
      {R"("SessionStart")", Kind::InvalidInput},
      {"", Kind::InvalidInput},
      {R"({"session_id":"s","cwd":"@ROOT@"})", Kind::InvalidInput},
      {R"({"session_id":"s","hook_event_name":"Stop"})", Kind::InvalidInput},
      {R"({"session_id":null,"cwd":"@ROOT@","hook_event_name":"Stop"})", Kind::InvalidInput},
      {R"({"session_id":"s","cwd":5,"hook_event_name":"Stop"})", Kind::InvalidInput},
      {R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"Stop","tool_name":3})", Kind::InvalidInput},
      {R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"Stop","tool_input":"x"})", Kind::InvalidInput},
      {R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"Stop","tool_input":[{"skill":"a"}]})",
       Kind::InvalidInput},
      {R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"Stop","tool_input":{"skill":5}})",
       Kind::InvalidInput},
      {R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"Stop","agent_id":{}})", Kind::InvalidInput},
      {R"({"session_id":"s","session_id":"s","cwd":"@ROOT@","hook_event_name":"Stop"})", Kind::InvalidInput},
      {R"({"session_id":"\ud83d","cwd":"@ROOT@","hook_event_name":"Stop"})", Kind::InvalidInput},
      {skill_head + R"("tool_input":{"skill":"pdf"},"tool_use_id":"t\udc00"})", Kind::InvalidInput},
      {skill_head + R"("tool_input":{"skill":"a","skill":"b"},"tool_use_id":"t"})", Kind::InvalidInput},
      {R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"Stop"} {})", Kind::InvalidInput},
      // A NUL byte ends the text for the JSON library; what follows one must not go unread.
      {R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"SessionStart"})" + std::string("\0", 1),
       Kind::InvalidInput},
      {R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"SessionStart"} )" + std::string("\0{\"x\":", 6),
       Kind::InvalidInput},
      {R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"Stop")", Kind::InvalidInput},
      {"\xEF\xBB\xBF" R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"Stop"})", Kind::InvalidInput},
      // Session and folder, also for hooks that are not recorded.
      {R"({"session_id":"","cwd":"@ROOT@","hook_event_name":"Stop"})", Kind::InvalidInput},
      {R"({"session_id":")" + std::string(257, 's') + R"(","cwd":"@ROOT@","hook_event_name":"Stop"})",
       Kind::InvalidInput},
      {R"({"session_id":"s","cwd":"@BASE@/proj-other","hook_event_name":"Stop"})", Kind::OutsideProject},
      {R"({"session_id":"s","cwd":"@ROOT@/missing","hook_event_name":"Stop"})", Kind::Io},
      {R"({"session_id":"s","cwd":"@ROOT@\u0000/etc","hook_event_name":"SessionStart"})", Kind::InvalidInput},
      {R"({"session_id":"s","cwd":"@ROOT@/file.txt","hook_event_name":"SessionStart"})", Kind::InvalidInput},
      // The Skill tool's own fields.
      {skill_head + R"("tool_use_id":"t"})", Kind::InvalidInput},
      {skill_head + R"("tool_input":null,"tool_use_id":"t"})", Kind::InvalidInput},
      {skill_head + R"("tool_input":{},"tool_use_id":"t"})", Kind::InvalidInput},
      {skill_head + R"("tool_input":{"skill":null},"tool_use_id":"t"})", Kind::InvalidInput},
      {skill_head + R"("tool_input":{"skill":")" + std::string(129, 'k') + R"("},"tool_use_id":"t"})",
       Kind::InvalidInput},
      {skill_head + R"("tool_input":{"skill":"../pdf"},"tool_use_id":"t"})", Kind::InvalidInput},
      {skill_head + R"("tool_input":{"skill":"pdf"}})", Kind::InvalidInput},
      {skill_head + R"("tool_input":{"skill":"pdf"},"tool_use_id":""})", Kind::InvalidInput},
      {skill_head + R"("tool_input":{"skill":"pdf"},"tool_use_id":")" + std::string(257, 't') + R"("})",
       Kind::InvalidInput},
      {skill_head + R"("tool_input":{"skill":"pdf"},"tool_use_id":"t","agent_id":""})", Kind::InvalidInput},
      {skill_head + R"("tool_input":{"skill":"pdf"},"tool_use_id":"t","agent_id":")" + std::string(257, 'a') +
           R"("})",
       Kind::InvalidInput},
  };
  for (const auto& c : cases) {
    auto r = adapter->observe(fill(c.payload), NOW);
    ASSERT_FALSE(r.has_value()) << c.payload;
    // Kinds are compared through kind_name so a mismatch prints names, not enum values.
    EXPECT_EQ(kind_name(r.error().kind), kind_name(c.kind)) << c.payload;
  }
  // Only a clock before the epoch makes an otherwise good event fail validation.
  auto before_epoch = adapter->observe(fill(SESSION_START), -1);
  // The payload is a good session start and only the clock is -1, so the InvalidInput comes from
  // the event's own validation.
  ASSERT_FALSE(before_epoch.has_value());
  EXPECT_EQ(before_epoch.error().kind, Kind::InvalidInput);
}

// scope resolves the folder through symbolic links and compares whole path components with the
// canonical root.
TEST_F(Observe, ScopeChecksTheFolderByWholeComponents) {
  struct Case {
    std::string cwd;
    std::optional<Kind> error;
  };
  // Trailing slash, .. back into the root, and links that land inside all pass. proj-other, which
  // only shares the root's name as a prefix, a link to it, the parent base and / are outside. A
  // folder that does not exist, or an empty path, is Io.
  const Case cases[] = {
      {root, std::nullopt},
      {root + "/", std::nullopt},
      {root + "/sub/..", std::nullopt},
      {root + "/sub", std::nullopt},
      {base + "/link-in", std::nullopt},  // counts by its target
      {base + "/root-link/sub", std::nullopt},
      {base + "/proj-other", Kind::OutsideProject},
      {base + "/link-out", Kind::OutsideProject},
      {root + "/../proj-other", Kind::OutsideProject},
      {base, Kind::OutsideProject},
      {"/", Kind::OutsideProject},
      {root + "/nope", Kind::Io},
      {"", Kind::Io},
  };
  for (const auto& c : cases) {
    auto r = adapter->scope(c.cwd, "s");
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.cwd << ": " << kind_name(r.error().kind);
      EXPECT_EQ(r->project_id, project_id());
      EXPECT_EQ(r->session_id, session_id("s"));
    } else {
      ASSERT_FALSE(r.has_value()) << c.cwd;
      EXPECT_EQ(kind_name(r.error().kind), kind_name(*c.error)) << c.cwd;
    }
  }
  auto missing = adapter->scope(root + "/nope", "s");
  // The Io error keeps the system error code, here ENOENT for the missing folder.
  EXPECT_EQ(missing.error().error, std::error_code(ENOENT, std::system_category()));
  // The session is checked before the folder.
  EXPECT_EQ(adapter->scope(base + "/proj-other", "").error().kind, Kind::InvalidInput);
}

TEST_F(Observe, CreateCanonicalisesTheRootAndChecksItsInputs) {
  // The fixture creates the adapter through root-link, yet root() must report the real path.
  EXPECT_EQ(adapter->root(), root);
  EXPECT_EQ(adapter->source_version(), "unknown");
  // create as called by the fixture sets no run id.
  EXPECT_FALSE(adapter->run_id().has_value());

  struct Case {
    std::string root;
    std::string version;
    Kind kind;
  };
  // The root must be an existing directory with no NUL byte. The version must be non-empty and
  // contain no space, and 129 bytes is already too long.
  const Case cases[] = {
      {root + "/file.txt", "unknown", Kind::InvalidInput},
      {root + "/missing", "unknown", Kind::Io},
      {root + std::string("\0/x", 3), "unknown", Kind::InvalidInput},
      {root, "", Kind::InvalidInput},
      {root, "1.0 beta", Kind::InvalidInput},
      {root, std::string(129, 'v'), Kind::InvalidInput},
  };
  for (const auto& c : cases) {
    auto r = Adapter::create(c.root, identity, c.version);
    ASSERT_FALSE(r.has_value()) << c.root << " " << c.version;
    EXPECT_EQ(kind_name(r.error().kind), kind_name(c.kind)) << c.root << " " << c.version;
  }
}

// A root whose name is not valid UTF-8 is still accepted, and its project id hashes the path with
// the bad bytes replaced.
TEST_F(Observe, ProjectIdReadsANonUtf8RootLossily) {
  const std::string odd = base + "/caf\xE9-\xE2\x82";
  std::filesystem::create_directory(odd);
  auto a = Adapter::create(odd, identity, "unknown");
  ASSERT_TRUE(a.has_value());
  // scope on the same path must succeed so that its project_id can be read.
  auto s = a->scope(odd, "s");
  ASSERT_TRUE(s.has_value());
  // One replacement for the lone byte, one for the cut-short three-byte sequence.
  EXPECT_EQ(s->project_id, identity.id("project", {base + "/caf\xEF\xBF\xBD-\xEF\xBF\xBD"}));
}

}  // namespace
