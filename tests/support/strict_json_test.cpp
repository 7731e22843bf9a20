#include <gtest/gtest.h>

#include <string>

#include "support/strict_json.hpp"

using support::json::Declared;
using support::json::parse;
using support::json::parse_declared;
using support::json::ReadErrorKind;

namespace {

struct Refusal {
  const char* name;
  std::string text;
  ReadErrorKind kind;
};

TEST(StrictJson, RefusesWhatTheLaxParserWouldTake) {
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
  auto r = parse(std::string(512, '[') + std::string(512, ']'));
  ASSERT_TRUE(r.has_value());
}

TEST(StrictJson, KeepsNumberKinds) {
  auto r = parse(R"({"i":-3,"u":18446744073709551615,"f":1.0,"e":1e2})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)["i"].is_number_integer());
  EXPECT_TRUE((*r)["u"].is_number_unsigned());
  EXPECT_TRUE((*r)["f"].is_number_float());
  EXPECT_TRUE((*r)["e"].is_number_float());
}

TEST(StrictJson, DeclaredKeysOnlyAreBuiltAndChecked) {
  const Declared declared{{"name", {}}, {"input", Declared{{"skill", {}}}}};
  // Repeats and depth inside undeclared subtrees are not ours to judge; repeats of declared keys are.
  std::string deep = std::string(2000, '[') + std::string(2000, ']');
  auto ok = parse_declared(R"({"name":"x","other":{"k":1,"k":2},"deep":)" + deep +
                               R"(,"input":{"skill":"s","extra":{"z":0,"z":0}}})",
                           declared);
  ASSERT_TRUE(ok.has_value()) << ok.error().detail;
  EXPECT_EQ(ok->dump(), R"({"input":{"skill":"s"},"name":"x"})");

  auto repeated = parse_declared(R"({"name":"x","name":"y"})", declared);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().kind, ReadErrorKind::RepeatedKey);

  auto nested_repeat = parse_declared(R"({"input":{"skill":"a","skill":"b"}})", declared);
  ASSERT_FALSE(nested_repeat.has_value());

  auto broken_skipped = parse_declared(R"({"name":"x","other":[1,}")", declared);
  ASSERT_FALSE(broken_skipped.has_value());
  EXPECT_EQ(broken_skipped.error().kind, ReadErrorKind::Syntax);
}

TEST(StrictJson, StrictEqualSeparatesIntegersFromFloats) {
  using nlohmann::json;
  EXPECT_FALSE(support::json::strict_equal(json(5), json(5.0)));
  EXPECT_FALSE(support::json::strict_equal(json{{"a", {1, 2}}}, json{{"a", {1, 2.0}}}));
  EXPECT_TRUE(support::json::strict_equal(json(5), json(5u)));
  EXPECT_TRUE(support::json::strict_equal(json{{"a", {1, "x"}}, {"b", nullptr}}, json{{"b", nullptr}, {"a", {1, "x"}}}));
  EXPECT_FALSE(support::json::strict_equal(json{{"a", 1}}, json{{"a", 1}, {"b", 1}}));
}

}  // namespace
