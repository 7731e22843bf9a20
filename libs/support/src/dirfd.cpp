/*
 * Directory-relative file operations that name each target by an open directory descriptor plus
 * one name. The move and removal functions follow a successful change with an fsync of the
 * directory they changed, so the new state of the directory entry is flushed too; make_dir does
 * not. remove_tree empties a subtree through remove_tree_inside, which recurses once per level of
 * directories.
 */
#include "support/dirfd.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "support/posix.hpp"
#include "support/try.hpp"

namespace support::dirfd {
namespace {

std::unexpected<std::error_code> fail(int e) { return std::unexpected(std::error_code(e, std::system_category())); }

// fstatat does not follow links here, so a symbolic link is unlinked as a file and never entered;
// a directory is emptied depth-first, then removed.
Result<void> remove_tree_inside(int dirfd, const std::string& name) {
  DROVANE_TRY(st, files::status_at(dirfd, name));
  if (S_ISDIR(st->st_mode)) {
    DROVANE_TRY(dir, files::open_directory_at(dirfd, name));
    // Removing while listing can skip entries on some file systems; list again until the folder is empty.
    for (;;) {
      // Takes at most 4096 entries per pass; the loop ends only when a pass finds none.
      DROVANE_TRY(entries, files::list_directory(dir->get(), 4096));
      if (entries->empty()) break;
      for (const files::Entry& e : *entries) {
        // An entry whose type could not be read, or the entry that reports a failed directory
        // read, stops the removal with that error.
        if (e.error) return std::unexpected(e.error);
        DROVANE_CHECK(remove_tree_inside(dir->get(), e.name));
      }
    }
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(files::last_error());
    return {};
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) return std::unexpected(files::last_error());
  return {};
}

}  // namespace

Result<void> make_dir(int dirfd, const std::string& name, mode_t mode) {
  if (files::has_nul(name)) return fail(EINVAL);
  if (::mkdirat(dirfd, name.c_str(), mode) != 0) return std::unexpected(files::last_error());
  return {};
}

Result<void> move_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (files::has_nul(from) || files::has_nul(to)) return fail(EINVAL);
  // RENAME_NOREPLACE makes the move fail with EEXIST rather than overwrite an existing `to`.
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(files::last_error());
  }
  DROVANE_CHECK(posix::full_sync(to_dir));
  // Both directories changed, so both are flushed, the destination first.
  if (from_dir != to_dir) return posix::full_sync(from_dir);
  return {};
}

Result<void> remove_file(int dirfd, const std::string& name) {
  if (files::has_nul(name)) return fail(EINVAL);
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) return std::unexpected(files::last_error());
  return posix::full_sync(dirfd);
}

Result<void> remove_empty_dir(int dirfd, const std::string& name) {
  if (files::has_nul(name)) return fail(EINVAL);
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(files::last_error());
  return posix::full_sync(dirfd);
}

Result<void> remove_tree(int dirfd, const std::string& name) {
  // Only a single plain name is accepted, so the removal cannot reach the parent, the directory
  // itself or a deeper path.
  if (files::has_nul(name) || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    return fail(EINVAL);
  }
  DROVANE_CHECK(remove_tree_inside(dirfd, name));
  return posix::full_sync(dirfd);
}

Result<std::string> read_regular_at(int dirfd, const std::string& name, std::size_t limit) {
  // open_regular_at refuses a NUL byte in the name, a final symbolic link and anything but a
  // regular file.
  DROVANE_TRY(fd, files::open_regular_at(dirfd, name));
  return files::read_at_most(fd->get(), limit);
}

}  // namespace support::dirfd
