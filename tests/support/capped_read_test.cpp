#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "support/files.hpp"
#include "test_support.hpp"

namespace {

namespace files = support::files;
using test_support::spit;
using test_support::TempDir;

constexpr std::size_t CAP = 8;

TEST(CappedRead, TakesAFileUpToTheCapAndRefusesOneByteMore) {
  const struct {
    const char* name;
    std::string content;
    bool over;
  } cases[] = {
      {"empty", "", false},
      {"below the cap", "1234567", false},
      {"at the cap", "12345678", false},
      {"one byte over", "123456789", true},
      {"far over", std::string(100'000, 'x'), true},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(tmp / "f", c.content);
    auto fd = files::open_regular((tmp / "f").native());
    ASSERT_TRUE(fd);
    auto bytes = files::read_capped(fd->get(), CAP);
    if (c.over) {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error(), std::errc::file_too_large);
    } else {
      ASSERT_TRUE(bytes);
      EXPECT_EQ(*bytes, c.content);
    }
  }
}

// The kernel reports a size of 0 for this file and then gives far more: only the check after the read sees it,
// as it would see a file that grew between the size and the read.
TEST(CappedRead, CatchesAFileLargerThanItsReportedSize) {
  auto fd = files::open_regular("/proc/self/status");
  ASSERT_TRUE(fd);
  auto bytes = files::read_capped(fd->get(), CAP);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), std::errc::file_too_large);
}

// A folder's size is that of its entry table; the cap is set above it, so the read itself fails.
TEST(CappedRead, AFailureOfTheSystemIsNotTheCap) {
  TempDir tmp;
  auto dir = files::open_directory(tmp.path().native());
  ASSERT_TRUE(dir);
  auto bytes = files::read_capped(dir->get(), std::size_t{1} << 30);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), std::errc::is_a_directory);
  EXPECT_NE(bytes.error(), std::errc::file_too_large);
}

}  // namespace
