/*
 * Tests the uuid text parser and formatter. parse accepts 32 hex digits in either case, bare or
 * hyphenated 8-4-4-4-12, the hyphenated form in braces, or the hyphenated form after a urn:uuid:
 * prefix in any case, and refuses everything else. to_text gives back one canonical lowercase
 * form. random_v4_text must produce version-4 text that parse and to_text reproduce unchanged.
 */
#include "skill_monitor/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using skill_monitor::uuid::parse;
using skill_monitor::uuid::to_text;

// Every accepted spelling must come back through to_text as exactly this lowercase hyphenated
// text.
constexpr std::string_view CANONICAL = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(MonitorUuid, AcceptsEveryStandardForm) {
  const std::string_view forms[] = {
      "6ba7b8109dad11d180b400c04fd430c8",
      "6BA7B8109DAD11D180B400C04FD430C8",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9dad-11D1-80b4-00C04FD430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "Urn:Uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
  };
  for (auto form : forms) {
    auto bytes = parse(form);
    ASSERT_TRUE(bytes) << form;
    EXPECT_EQ(to_text(*bytes), CANONICAL) << form;
  }
  EXPECT_TRUE(parse("00000000-0000-0000-0000-000000000000"));  // any version, the nil one too
}

TEST(MonitorUuid, RefusesEverythingElse) {
  // Each entry breaks one rule of the accepted forms. The last is exactly 36 characters long, so
  // only the NUL standing in the final digit's place can make it fail, not its length.
  const std::string_view refused[] = {
      "",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c",    // one digit short
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",  // one digit long
      "6ba7b8109dad11d180b400c04fd430cg",        // not hex
      "6ba7b810-9dad11d1-80b4-00c04fd430c8-",   // hyphens misplaced
      "6ba7b810_9dad_11d1_80b4_00c04fd430c8",
      "{6ba7b8109dad11d180b400c04fd430c8}",      // braces hold the hyphenated form only
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",
      "urn:uuid:6ba7b8109dad11d180b400c04fd430c8",
      "uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "urn:uuid:{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      " 6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "../6ba7b810-9dad-11d1-80b4-00c04fd4",
      std::string_view("6ba7b810-9dad-11d1-80b4-00c04fd430c\0", 36),
  };
  for (auto text : refused) EXPECT_FALSE(parse(text)) << text;
}

TEST(MonitorUuid, RandomIsVersionFourLowerHyphenatedAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto text = skill_monitor::uuid::random_v4_text();
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 36u);
    // Index 14 is the first digit of the third group, which carries the version.
    EXPECT_EQ((*text)[14], '4');
    // Index 19 starts the fourth group. Its top two bits are fixed at binary 10, which leaves only
    // 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find((*text)[19]), std::string_view::npos);
    EXPECT_EQ(text->find_first_not_of("0123456789abcdef-"), std::string::npos);
    ASSERT_TRUE(parse(*text));
    // Parsing and re-formatting must give the same string back, so the generated text is already
    // in canonical form.
    EXPECT_EQ(to_text(*parse(*text)), *text);
    seen.insert(*text);
  }
  // A repeated value would shrink the set below 64, so every draw must be distinct.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
