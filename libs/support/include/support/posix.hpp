// Write-side POSIX helpers for private files: opens that never follow a final symbolic link, full flushes, and
// replacing a file through an exclusively created temporary sibling. Every descriptor is close-on-exec.
// Failures are errno values in std::system_category; a name holding a NUL byte is refused with EINVAL.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "support/fd.hpp"

namespace support::posix {

template <class T>
using Result = std::expected<T, std::error_code>;

// openat(2) with O_NOFOLLOW | O_CLOEXEC | O_NOCTTY added to `flags`, EINTR retried: a final symbolic link fails
// with ELOOP. `dirfd` may be AT_FDCWD.
Result<UniqueFd> open_nofollow_at(int dirfd, const std::string& name, int flags, mode_t mode = 0600);

// Writes every byte, continuing after short writes and EINTR.
Result<void> write_all(int fd, std::string_view bytes);

// fsync(2) with EINTR retried: the full flush to stable storage of a file, or of a directory after a rename.
Result<void> full_sync(int fd);

// Replaces `target` in the open directory `dirfd` with `bytes`: creates `temp` there exclusively (O_EXCL, so a
// leftover temporary file fails with EEXIST rather than being written through) with `mode`, writes and flushes
// it, renames it over `target` and flushes the directory. A failure before the rename leaves `target` as it
// was and the temporary file where it is.
Result<void> replace_at(int dirfd, const std::string& temp, const std::string& target, std::string_view bytes,
                        mode_t mode = 0600);

}  // namespace support::posix
