// The read-side POSIX helpers of support/files.hpp that discovery is built on.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "support/files.hpp"
#include "tree.hpp"

namespace files = support::files;
using test_support::HangGuard;
using test_support::Tree;

namespace {

TEST(Files, NulBytesRefused) {
  // The three-argument constructor keeps the byte after the NUL; a plain literal would end the
  // string at the NUL.
  EXPECT_TRUE(files::has_nul(std::string("a\0b", 3)));
  EXPECT_FALSE(files::has_nul("a/b"));
  // Seven bytes keep the text after the NUL, and every path-taking helper must refuse it with
  // invalid_argument rather than pass on a path the system would cut short at the NUL.
  const std::string nul("/tmp\0/x", 7);
  EXPECT_EQ(files::status_nofollow(nul).error(), std::errc::invalid_argument);
  EXPECT_EQ(files::status_follow(nul).error(), std::errc::invalid_argument);
  EXPECT_EQ(files::canonical(nul).error(), std::errc::invalid_argument);
  EXPECT_EQ(files::open_regular(nul).error(), std::errc::invalid_argument);
  EXPECT_EQ(files::open_directory(nul).error(), std::errc::invalid_argument);
  EXPECT_EQ(files::status_at(AT_FDCWD, nul).error(), std::errc::invalid_argument);
}

TEST(Files, IsWithinComparesComponents) {
  EXPECT_TRUE(files::is_within("/a/b", "/a/b"));
  EXPECT_TRUE(files::is_within("/a/b", "/a/b/c"));
  EXPECT_TRUE(files::is_within("/a/b/", "/a/b/c"));
  EXPECT_TRUE(files::is_within("/", "/x"));
  // Comparison is by whole component: /a/bc shares the text prefix /a/b but is not inside it, and
  // a trailing slash on the parent changes nothing.
  EXPECT_FALSE(files::is_within("/a/b", "/a/bc"));
  EXPECT_FALSE(files::is_within("/a/b", "/a"));
}

TEST(Files, OpenRegularChecksTheOpenedFile) {
  Tree t;
  const auto f = t.file("f", "content");
  const auto link = t.link("link", f);
  const auto fifo = t.fifo("fifo");
  HangGuard guard(20);
  auto ok = files::open_regular(f.string());
  ASSERT_TRUE(ok);
  const auto content = files::read_at_most(ok->get(), 100);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(*content, "content");
  // Each non-regular kind has its own error: a final link gives too_many_symbolic_link_levels, a
  // FIFO invalid_argument, a directory is_a_directory, a missing name no_such_file_or_directory.
  EXPECT_EQ(files::open_regular(link.string()).error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(files::open_regular(fifo.string()).error(), std::errc::invalid_argument);
  EXPECT_EQ(files::open_regular(t.root().string()).error(), std::errc::is_a_directory);
  EXPECT_EQ(files::open_regular((t / "none").string()).error(), std::errc::no_such_file_or_directory);
  // The returned descriptor carries FD_CLOEXEC, so it is closed in any program started by exec.
  const int flags = ::fcntl(ok->get(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST(Files, ReadAtMostStopsAtTheLimit) {
  Tree t;
  // The file holds 200,000 bytes: limits below that cut the read exactly, a larger limit returns
  // the whole file, and zero returns an empty string.
  const auto f = t.file("f", std::string(200'000, 'z'));
  EXPECT_EQ(files::read_regular(f.string(), 5)->size(), 5u);
  EXPECT_EQ(files::read_regular(f.string(), 150'000)->size(), 150'000u);
  EXPECT_EQ(files::read_regular(f.string(), 1'000'000)->size(), 200'000u);
  EXPECT_EQ(files::read_regular(f.string(), 0)->size(), 0u);
}

TEST(Files, OpenDirectoryDoesNotFollowALink) {
  Tree t;
  t.dir("d/sub");
  t.link("l", t / "d");
  t.file("f", "x");
  EXPECT_TRUE(files::open_directory((t / "d").string()));
  // Linux answers a final link under O_DIRECTORY|O_NOFOLLOW with ENOTDIR; other systems with ELOOP.
  const auto linked = files::open_directory((t / "l").string());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error() == std::errc::not_a_directory ||
              linked.error() == std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(files::open_directory((t / "f").string()).error(), std::errc::not_a_directory);
  auto d = files::open_directory((t / "d").string());
  // The _at helpers resolve names relative to the descriptor d, not the working directory.
  EXPECT_TRUE(files::open_directory_at(d->get(), "sub"));
  auto st = files::status_at(d->get(), "sub");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISDIR(st->st_mode));
}

TEST(Files, ASearchOnlyDirectoryReachesNamesButFollowsNoLink) {
  Tree t;
  t.file("d/SKILL.md", "x");
  t.link("l", t / "d");
  t.file("f", "x");
  auto top = files::open_directory(t.root().string());
  ASSERT_TRUE(top);
  // A search-only directory still lets status_at and open_regular_at reach the names inside it.
  auto d = files::open_search_directory_at(top->get(), "d");
  ASSERT_TRUE(d);
  EXPECT_TRUE(files::status_at(d->get(), "SKILL.md"));
  auto fd = files::open_regular_at(d->get(), "SKILL.md");
  ASSERT_TRUE(fd);
  const auto content = files::read_at_most(fd->get(), 10);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(*content, "x");
  // For the link the test accepts only not_a_directory here, unlike the either-or check on
  // open_directory above.
  EXPECT_EQ(files::open_search_directory_at(top->get(), "l").error(), std::errc::not_a_directory);
  EXPECT_EQ(files::open_search_directory_at(top->get(), "f").error(), std::errc::not_a_directory);
  EXPECT_EQ(files::open_search_directory_at(top->get(), "none").error(), std::errc::no_such_file_or_directory);
}

TEST(Files, ListDirectoryKeepsStoredTypes) {
  Tree t;
  t.dir("d/sub");
  t.file("d/file", "x");
  t.link("d/link", t / "d/sub");
  t.link("d/dangling", t / "nowhere");
  t.fifo("d/fifo");
  auto d = files::open_directory((t / "d").string());
  ASSERT_TRUE(d);
  // A limit of 100 exceeds the five entries, so all come back, each with its stored type: the live
  // and the dangling link both as Symlink, the FIFO as Other.
  auto all = files::list_directory(d->get(), 100);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  std::vector<std::string> order;
  for (const auto& e : *all) {
    EXPECT_FALSE(e.error);
    order.push_back(e.name);
    const files::EntryType expected = e.name == "sub"    ? files::EntryType::Directory
                                      : e.name == "file" ? files::EntryType::Regular
                                      : e.name == "fifo" ? files::EntryType::Other
                                                         : files::EntryType::Symlink;
    EXPECT_EQ(e.type, expected) << e.name;
  }
  // Entries keep the order the directory yields them, as given by listing_order, not a sorted
  // order.
  EXPECT_EQ(order, test_support::listing_order(t / "d"));
  // Read from the start again, and only as many as asked.
  auto two = files::list_directory(d->get(), 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  // Matching the first two names of the full list shows the earlier complete read left no position
  // behind on d.
  EXPECT_EQ((*two)[0].name, order[0]);
  EXPECT_EQ((*two)[1].name, order[1]);
}

TEST(Files, ListDirectoryOfAFileFails) {
  Tree t;
  const auto f = t.file("f", "x");
  auto fd = files::open_regular(f.string());
  ASSERT_TRUE(fd);
  // A descriptor of a regular file is refused with not_a_directory rather than read as an empty
  // listing.
  EXPECT_EQ(files::list_directory(fd->get(), 10).error(), std::errc::not_a_directory);
}

TEST(Files, ExistsFollowAndCanonical) {
  Tree t;
  t.dir("d");
  t.link("l", t / "d");
  t.link("dangling", t / "none");
  t.link("loop", t / "loop");
  // exists_follow resolves links: a link to a directory counts, while a dangling link and a
  // self-loop both count as absent.
  EXPECT_TRUE(files::exists_follow((t / "l").string()));
  EXPECT_FALSE(files::exists_follow((t / "dangling").string()));
  EXPECT_FALSE(files::exists_follow((t / "loop").string()));
  // canonical resolves the link and drops the dot and the trailing slash, ending at the directory
  // d.
  const auto through_link = files::canonical((t / "l/./").string());
  ASSERT_TRUE(through_link) << through_link.error().message();
  EXPECT_EQ(*through_link, (t / "d").string());
  // A link to itself ends in too_many_symbolic_link_levels instead of an endless resolution.
  EXPECT_EQ(files::canonical((t / "loop").string()).error(), std::errc::too_many_symbolic_link_levels);
}

}  // namespace
