/*
 * Tests the strict JSON reader in two modes. parse builds the whole document and refuses repeated
 * keys, a byte-order mark, trailing text, bad UTF-8, embedded NUL and nesting past 512 levels.
 * parse_declared builds only the keys named in a Declared tree and scans everything else for
 * syntax without judging repeats, depth, surrogates or number range there. Refusals are checked by
 * ReadErrorKind, so each case fails for the expected reason and not just any. The last test covers
 * strict_equal, which keeps integers and floats apart but ignores object key order.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/strict_json.hpp"

using support::json::Declared;
using support::json::parse;
using support::json::parse_declared;
using support::json::ReadErrorKind;

namespace {

// One refusal case: a label printed on failure, the input text, and the error kind it must
// produce.
struct Refusal {
  const char* name;
  std::string text;
  ReadErrorKind kind;
};

TEST(StrictJson, RefusesWhatTheLaxParserWouldTake) {
  // The NUL cases use the length constructor so the bytes after the NUL reach the parser; refusal
  // shows it reads the full length instead of stopping at the NUL.
  const Refusal cases[] = {
      {"repeat at top", R"({"a":1,"a":1})", ReadErrorKind::RepeatedKey},
      {"repeat nested", R"({"a":{"b":1,"b":2}})", ReadErrorKind::RepeatedKey},
      {"repeat inside array", R"([{"x":1},{"x":1,"x":1}])", ReadErrorKind::RepeatedKey},
      {"byte-order mark", "\xEF\xBB\xBF{}", ReadErrorKind::ByteOrderMark},
      {"trailing text", R"({} x)", ReadErrorKind::Syntax},
      {"two documents", R"({}{})", ReadErrorKind::Syntax},
      {"bad utf-8", "\"\xff\"", ReadErrorKind::Syntax},
      {"empty", "", ReadErrorKind::Syntax},
      {"text after a NUL", std::string("{}\0{\"a\"", 6), ReadErrorKind::Syntax},
      {"NUL inside a string", std::string("[\"a\0b\"]", 7), ReadErrorKind::Syntax},
      {"deep", std::string(513, '[') + std::string(513, ']'), ReadErrorKind::TooDeep},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
}

TEST(StrictJson, AcceptsNestingUpToTheCap) {
  // Exactly 512 opening brackets is accepted; with the 513-bracket TooDeep case above, this pins
  // the cap to one level.
  auto r = parse(std::string(512, '[') + std::string(512, ']'));
  ASSERT_TRUE(r.has_value());
}

TEST(StrictJson, KeepsNumberKinds) {
  // 18446744073709551615 is the largest 64-bit unsigned value, so it must land in the unsigned
  // kind, while 1.0 and 1e2 stay floats even though their values are whole.
  auto r = parse(R"({"i":-3,"u":18446744073709551615,"f":1.0,"e":1e2})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)["i"].is_number_integer());
  EXPECT_TRUE((*r)["u"].is_number_unsigned());
  EXPECT_TRUE((*r)["f"].is_number_float());
  EXPECT_TRUE((*r)["e"].is_number_float());
}

TEST(StrictJson, DeclaredKeysOnlyAreBuiltAndChecked) {
  // An empty Declared marks a value that is built whole; input nests its own Declared, so within
  // it only skill is built.
  const Declared declared{{"name", {}}, {"input", Declared{{"skill", {}}}}};
  // Repeats and depth inside undeclared subtrees are not ours to judge; repeats of declared keys are.
  std::string deep = std::string(2000, '[') + std::string(2000, ']');
  // 2000 levels under the undeclared key deep would break parse's 512 cap, and the repeated k and
  // z keys would be RepeatedKey, yet both are skipped here.
  auto ok = parse_declared(R"({"name":"x","other":{"k":1,"k":2},"deep":)" + deep +
                               R"(,"input":{"skill":"s","extra":{"z":0,"z":0}}})",
                           declared);
  ASSERT_TRUE(ok.has_value()) << ok.error().detail;
  // Only declared keys appear, and dump prints object keys in byte order, so input comes before
  // name.
  EXPECT_EQ(ok->dump(), R"({"input":{"skill":"s"},"name":"x"})");

  auto repeated = parse_declared(R"({"name":"x","name":"y"})", declared);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().kind, ReadErrorKind::RepeatedKey);

  auto nested_repeat = parse_declared(R"({"input":{"skill":"a","skill":"b"}})", declared);
  ASSERT_FALSE(nested_repeat.has_value());

  // Skipping does not relax the syntax: the broken undeclared array is still scanned and reported
  // as Syntax.
  auto broken_skipped = parse_declared(R"({"name":"x","other":[1,}")", declared);
  ASSERT_FALSE(broken_skipped.has_value());
  EXPECT_EQ(broken_skipped.error().kind, ReadErrorKind::Syntax);
}

// Node writes an emoji cut in half as a lone surrogate escape, and numbers beyond double range are valid JSON
// text: inside skipped parts they must not cost the payload. Declared values and the syntax stay strict.
TEST(StrictJson, SkippedPartsAreNotJudged) {
  const Declared declared{{"name", {}}, {"input", Declared{{"skill", {}}}}};
  const char* const accepted[] = {
      R"({"name":"x","other":"\ud83d"})",
      R"({"name":"x","other":{"text":"cut \udc00 here","pair":"\ude00\ud83d"}})",
      R"({"name":"x","other":[1e400,-1e400,1E+999999,123456789012345678901234567890]})",
      R"({"name":"x","input":{"skill":"s","extra":"\ud83d","big":1e400}})",
      R"({"\ud83d":1,"name":"x","\ud83d":2})",
  };
  // Each accepted text has a lone surrogate escape, an out-of-range number or a repeated
  // undeclared key only in a skipped part, including extras under the declared input.
  for (const char* text : accepted) {
    auto r = parse_declared(text, declared);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().detail;
    EXPECT_EQ((*r)["name"], "x") << text;
  }
  // extra sits under the declared input but is not declared itself, so its lone surrogate is
  // skipped and extra is dropped from the result.
  auto kept = parse_declared(R"({"name":"x","input":{"skill":"s","extra":"\ud83d"}})", declared);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->dump(), R"({"input":{"skill":"s"},"name":"x"})");

  const Refusal refused[] = {
      {"lone surrogate in a declared value", R"({"name":"\ud83d"})", ReadErrorKind::Syntax},
      {"lone surrogate in a nested declared value", R"({"input":{"skill":"\udc00"}})", ReadErrorKind::Syntax},
      {"declared number out of range", R"({"name":1e400})", ReadErrorKind::Syntax},
      {"declared key spelled with escapes, repeated", R"({"name":"x","na\u006de":"y"})",
       ReadErrorKind::RepeatedKey},
      {"bad escape when skipped", R"({"other":"\x"})", ReadErrorKind::Syntax},
      {"short unicode escape when skipped", R"({"other":"\ud8"})", ReadErrorKind::Syntax},
      {"raw control byte when skipped", "{\"other\":\"a\tb\"}", ReadErrorKind::Syntax},
      {"bad utf-8 when skipped", "{\"other\":\"\xff\"}", ReadErrorKind::Syntax},
      {"leading zero when skipped", R"({"other":01})", ReadErrorKind::Syntax},
      {"bare fraction when skipped", R"({"other":1.})", ReadErrorKind::Syntax},
      {"bad literal when skipped", R"({"other":nul})", ReadErrorKind::Syntax},
      {"trailing comma when skipped", R"({"other":[1,]})", ReadErrorKind::Syntax},
      {"unclosed when skipped", R"({"other":{"a":1})", ReadErrorKind::Syntax},
      {"text after the document", R"({"name":"x"} 1)", ReadErrorKind::Syntax},
      {"deep declared nesting", R"({"name":)" + std::string(513, '[') + std::string(513, ']') + "}",
       ReadErrorKind::TooDeep},
  };
  for (const auto& c : refused) {
    auto r = parse_declared(c.text, declared);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
}

TEST(StrictJson, StrictEqualSeparatesIntegersFromFloats) {
  using nlohmann::json;
  // 5 and 5.0 compare unequal, even nested inside an array, while signed 5 and unsigned 5u compare
  // equal.
  EXPECT_FALSE(support::json::strict_equal(json(5), json(5.0)));
  EXPECT_FALSE(support::json::strict_equal(json{{"a", {1, 2}}}, json{{"a", {1, 2.0}}}));
  EXPECT_TRUE(support::json::strict_equal(json(5), json(5u)));
  // Key order does not matter, but an extra key on one side does.
  EXPECT_TRUE(support::json::strict_equal(json{{"a", {1, "x"}}, {"b", nullptr}}, json{{"b", nullptr}, {"a", {1, "x"}}}));
  EXPECT_FALSE(support::json::strict_equal(json{{"a", 1}}, json{{"a", 1}, {"b", 1}}));
}

}  // namespace
