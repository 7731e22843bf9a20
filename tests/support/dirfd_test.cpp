/*
 * Exercises the directory-descriptor helpers against a scratch directory. Each test opens the
 * temporary root once with files::open_directory and then names entries relative to that
 * descriptor. The checks cover refusals as much as successes: a move that would replace, a removal
 * that would follow a link or climb upward, a read of a FIFO or a link, and creating a directory
 * over a dangling link. After each refusal the test reads the files back to show nothing was
 * touched.
 */
#include "support/dirfd.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace dirfd = support::dirfd;
namespace files = support::files;
using test_support::slurp;
using test_support::spit;
using test_support::TempDir;

TEST(DirFd, MoveNeverReplaces) {
  TempDir tmp;
  spit(tmp / "a", "a");
  spit(tmp / "b", "b");
  auto dir = files::open_directory(tmp.path());
  ASSERT_TRUE(dir);
  // Both a and b exist, so the move must fail with file_exists rather than overwrite b, and b must
  // still hold its own content afterwards.
  auto refused = dirfd::move_noreplace(dir->get(), "a", dir->get(), "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::file_exists);
  EXPECT_EQ(slurp(tmp / "b"), "b");
  // With a free target the move succeeds and a is gone afterwards, so the entry is renamed, not
  // copied.
  ASSERT_TRUE(dirfd::move_noreplace(dir->get(), "a", dir->get(), "c"));
  EXPECT_EQ(slurp(tmp / "c"), "a");
  EXPECT_FALSE(fs::exists(tmp / "a"));
}

TEST(DirFd, TreeRemovalDoesNotFollowLinks) {
  TempDir tmp;
  fs::create_directories(tmp / "keep");
  spit(tmp / "keep" / "precious", "p");
  fs::create_directories(tmp / "tree" / "deep" / "er");
  spit(tmp / "tree" / "deep" / "er" / "f", "f");
  // The link inside the tree points at keep, so a removal that followed it would delete precious.
  fs::create_directory_symlink(tmp / "keep", tmp / "tree" / "deep" / "link");
  auto dir = files::open_directory(tmp.path());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dirfd::remove_tree(dir->get(), "tree"));
  // symlink_status is used so that a leftover link, even a dangling one, still counts as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tree")));
  EXPECT_EQ(slurp(tmp / "keep" / "precious"), "p");

  // A link given as the tree itself is removed as a link.
  fs::create_directory_symlink(tmp / "keep", tmp / "alias");
  ASSERT_TRUE(dirfd::remove_tree(dir->get(), "alias"));
  EXPECT_EQ(slurp(tmp / "keep" / "precious"), "p");
  // A name that climbs out of the given directory is refused.
  EXPECT_FALSE(dirfd::remove_tree(dir->get(), "../x"));
}

TEST(DirFd, EmptyFolderRemovalLeavesAFullOneAlone) {
  TempDir tmp;
  fs::create_directories(tmp / "full");
  spit(tmp / "full" / "f", "f");
  fs::create_directories(tmp / "empty");
  auto dir = files::open_directory(tmp.path());
  ASSERT_TRUE(dir);
  // remove_empty_dir does not recurse: a non-empty folder yields directory_not_empty and keeps its
  // file.
  auto refused = dirfd::remove_empty_dir(dir->get(), "full");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::directory_not_empty);
  EXPECT_EQ(slurp(tmp / "full" / "f"), "f");
  ASSERT_TRUE(dirfd::remove_empty_dir(dir->get(), "empty"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "empty")));
}

TEST(DirFd, ReadsAreBoundedAndNeverBlockOnAFifo) {
  TempDir tmp;
  spit(tmp / "f", "0123456789");
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  fs::create_symlink(tmp / "f", tmp / "link");
  auto dir = files::open_directory(tmp.path());
  ASSERT_TRUE(dir);
  // The limit of 4 caps the read, so the ten-byte file yields only its first four bytes.
  auto part = dirfd::read_regular_at(dir->get(), "f", 4);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, "0123");
  EXPECT_FALSE(dirfd::read_regular_at(dir->get(), "pipe", 4));  // returns at once: nobody writes the pipe
  // A link to a regular file is refused rather than followed.
  EXPECT_FALSE(dirfd::read_regular_at(dir->get(), "link", 4));
}

TEST(DirFd, MakeDirRefusesWhatIsThere) {
  TempDir tmp;
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  auto dir = files::open_directory(tmp.path());
  ASSERT_TRUE(dir);
  // The dangling link already occupies the name, so make_dir fails and its target nowhere is never
  // created.
  EXPECT_FALSE(dirfd::make_dir(dir->get(), "dangling", 0700));
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  ASSERT_TRUE(dirfd::make_dir(dir->get(), "new", 0700));
  EXPECT_TRUE(fs::is_directory(tmp / "new"));
}

}  // namespace
