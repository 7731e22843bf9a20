/*
 * Write-side POSIX calls for private files, each retrying after EINTR and returning errno as a
 * std::error_code. replace_at runs the others in a fixed order: exclusive create of the temporary
 * file, write_all, a flush of the file, the rename over the target, then a flush of the directory.
 * The file's data is flushed before the rename, so the name is switched only after the new bytes
 * have reached stable storage.
 */
#include "support/posix.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "support/files.hpp"
#include "support/try.hpp"

namespace support::posix {
namespace {

std::unexpected<std::error_code> fail(int e) { return std::unexpected(std::error_code(e, std::system_category())); }

}  // namespace

Result<UniqueFd> open_nofollow_at(int dirfd, const std::string& name, int flags, mode_t mode) {
  if (files::has_nul(name)) return fail(EINVAL);
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  return UniqueFd(fd);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write only advances the view; the loop sends the rest.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  return {};
}

Result<void> replace_at(int dirfd, const std::string& temp, const std::string& target, std::string_view bytes,
                        mode_t mode) {
  // `temp` is checked for a NUL byte by open_nofollow_at.
  if (files::has_nul(target)) return fail(EINVAL);
  DROVANE_TRY(file, open_nofollow_at(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL, mode));
  DROVANE_CHECK(write_all(file->get(), bytes));
  DROVANE_CHECK(full_sync(file->get()));
  if (::renameat(dirfd, temp.c_str(), dirfd, target.c_str()) != 0) return fail(errno);
  // Without this the rename itself may not survive a power loss.
  return full_sync(dirfd);
}

}  // namespace support::posix
