// Changing a folder tree through descriptors of opened folders, so that a folder swapped for a symbolic link
// half-way never sends a creation, a move or a deletion elsewhere. Walking and reading go through files.hpp
// (status_at, open_directory_at, open_regular_at, list_directory, read_at_most); this adds the writing side.
// Failures are errno values in std::system_category; a name holding a NUL byte is refused with EINVAL.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "support/files.hpp"

namespace support::dirfd {

using files::Result;

// mkdirat(2): a new folder; anything already there (a link included) fails with EEXIST.
Result<void> make_dir(int dirfd, const std::string& name, mode_t mode);

// renameat2(2) with RENAME_NOREPLACE: anything at the new name fails with EEXIST. Both folders are flushed
// afterwards, so the move survives a power loss.
Result<void> move_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// unlinkat(2) of a file or a link (never followed), then a flush of the folder.
Result<void> remove_file(int dirfd, const std::string& name);

// unlinkat(2) with AT_REMOVEDIR, then a flush of the folder: only an empty folder goes, so whatever was put at
// the name since it was last looked at loses nothing.
Result<void> remove_empty_dir(int dirfd, const std::string& name);

// Removes the entry and, when it is a real folder, everything in it, without following any link: a link
// inside is removed as a link. A failure half-way leaves what was not yet removed.
Result<void> remove_tree(int dirfd, const std::string& name);

// open_regular_at, then read_at_most: at most `limit` bytes, counted as read, of a regular file named
// relative to an open folder; a FIFO or device put there fails at once instead of blocking.
Result<std::string> read_regular_at(int dirfd, const std::string& name, std::size_t limit);

}  // namespace support::dirfd
