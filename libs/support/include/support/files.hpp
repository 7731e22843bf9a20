// Read-side POSIX helpers for files and folders that come from users or cloned repositories: no symbolic link
// is followed unless the name says so, no open blocks on a FIFO or device, every descriptor is close-on-exec.
// Failures are errno values in std::system_category; a path holding a NUL byte is refused with EINVAL.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/fd.hpp"

namespace support::files {

template <class T>
using Result = std::expected<T, std::error_code>;

// Error code of the current errno value.
std::error_code last_error();

// `dir` and `name` with one "/" between them ("" and "a" give "/a").
std::string join(const std::string& dir, std::string_view name);

// Whether the path holds a NUL byte (no POSIX call can carry one; every helper below refuses such a path).
bool has_nul(std::string_view path);

// lstat(2): the status of the path itself, a final symbolic link not followed.
Result<struct stat> status_nofollow(const std::string& path);

// stat(2): the status with symbolic links followed; a dangling link or a loop fails (ENOENT, ELOOP).
Result<struct stat> status_follow(const std::string& path);

// fstatat(2) of a name relative to an open directory, a final symbolic link not followed.
Result<struct stat> status_at(int dirfd, const std::string& name);

// Whether something exists at the path with symbolic links followed (a dangling link does not count).
bool exists_follow(const std::string& path);

// realpath(3): the absolute path with every symbolic link, "." and ".." resolved; the path must exist.
Result<std::string> canonical(const std::string& path);

// Whether `path` equals `root` or lies below it, compared component by component ("/a/bc" is not in "/a/b").
bool is_within(std::string_view root, std::string_view path);

// Opens a directory O_RDONLY|O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC: a final symbolic link fails (ENOTDIR on Linux,
// ELOOP elsewhere), so does a non-directory (ENOTDIR).
Result<UniqueFd> open_directory(const std::string& path);

// Same as open_directory for a name relative to an open directory (openat(2)); the name may hold "/".
Result<UniqueFd> open_directory_at(int dirfd, const std::string& name);

// Opens a directory only to reach the names inside it (O_PATH|O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC), re-checked
// with fstat: a folder that may be searched but not listed (mode 0111) opens too. The descriptor serves the
// *at calls below and status_at; it cannot be listed.
Result<UniqueFd> open_search_directory_at(int dirfd, const std::string& name);

// Opens a user file O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_NOCTTY|O_CLOEXEC and re-checks with fstat that it is a
// regular file: a final symbolic link fails with ELOOP, a directory with EISDIR, any other kind with EINVAL.
Result<UniqueFd> open_regular(const std::string& path);

// Same as open_regular for a name relative to an open directory (openat(2)).
Result<UniqueFd> open_regular_at(int dirfd, const std::string& name);

// Reads from the descriptor until end of file or until `limit` bytes have been read, whichever comes first
// (EINTR is retried; any other read failure, EAGAIN included, is returned).
Result<std::string> read_at_most(int fd, std::size_t limit);

// open_regular, then read_at_most(limit): at most `limit` bytes of a regular file.
Result<std::string> read_regular(const std::string& path, std::size_t limit);

// The whole of an open regular file of at most `cap` bytes. A larger file fails with std::errc::file_too_large,
// which neither fstat nor read gives, so callers can tell it from a failure of the system; the size is checked
// both before and after the read, so a file that grows meanwhile is caught too.
Result<std::string> read_capped(int fd, std::size_t cap);

// The type of a directory entry as the file system stores it.
enum class EntryType { Regular, Directory, Symlink, Other };

// One directory entry. `error` is set when the entry or its type could not be read; `name` is then empty when
// reading the directory itself failed (such an entry ends the list).
struct Entry {
  std::string name;  // raw bytes, not necessarily UTF-8; never "." or ".."
  EntryType type = EntryType::Other;
  std::error_code error;
};

// Lists at most `limit` entries of an open directory from its start, in the order the file system gives them,
// "." and ".." left out; each type is the stored one, or fstatat without following links where none is stored.
// The directory is read through a duplicate of `dirfd`. Failure to start reading is returned as an error.
Result<std::vector<Entry>> list_directory(int dirfd, std::size_t limit);

// The same entries, handed one at a time to `visit` until it returns false: a caller looking for a few
// names in a large folder stops reading it once they are found.
Result<void> visit_directory(int dirfd, const std::function<bool(const Entry&)>& visit);

}  // namespace support::files
