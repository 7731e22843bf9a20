/*
 * Read-side file helpers: status queries, path checks, opens of directories and regular files,
 * bounded reads and directory listing. The open functions go through open_retrying, which repeats
 * openat after EINTR, with flag sets that never follow a final symbolic link and mark the
 * descriptor close-on-exec. Most failures come back as errno values in std::system_category
 * through last_error, code and fail. list_directory collects entries from visit_directory, which
 * reads a private copy of the directory descriptor so the caller's descriptor stays usable.
 */
#include "support/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include "support/try.hpp"

namespace support::files {
namespace {

std::error_code code(int e) { return std::error_code(e, std::system_category()); }

std::unexpected<std::error_code> fail(int e) { return std::unexpected(code(e)); }

// Opens a directory for reading its entries; O_NOFOLLOW turns a final symbolic link into an error
// instead of listing what it points to.
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_PATH gives a descriptor meant as the base of later *at calls, not for reading.
constexpr int SEARCH_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps the open from waiting on a FIFO or device; checked_regular then refuses
// anything that is not a regular file.
constexpr int FILE_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Takes ownership of the open's result first, so the descriptor is closed on every refusal; a
// directory gives EISDIR, any other non-regular file EINVAL.
Result<UniqueFd> checked_regular(int fd) {
  if (fd < 0) return std::unexpected(last_error());
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  return owned;
}

int open_retrying(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::error_code last_error() { return code(errno); }

// Adds a separator only when `dir` lacks a trailing one: "a" and "a/" joined with "b" both give
// "a/b", and an empty dir gives "/b".
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Result<struct stat> status_nofollow(const std::string& path) {
  if (has_nul(path)) return fail(EINVAL);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return st;
}

Result<struct stat> status_follow(const std::string& path) {
  if (has_nul(path)) return fail(EINVAL);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return st;
}

Result<struct stat> status_at(int dirfd, const std::string& name) {
  if (has_nul(name)) return fail(EINVAL);
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports a symbolic link itself rather than its target.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return st;
}

bool exists_follow(const std::string& path) { return status_follow(path).has_value(); }

Result<std::string> canonical(const std::string& path) {
  if (has_nul(path)) return fail(EINVAL);
  // realpath allocates the result when given a null buffer; the unique_ptr hands it back to free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(last_error());
  return std::string(resolved.get());
}

// A prefix test on the text alone, by whole components and with no file system access: root
// "/a/b/" is trimmed to "/a/b", then "/a/b" and "/a/b/c" are within it but "/a/bc" is not; root
// "/" holds any path that starts with a slash.
bool is_within(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (path.substr(0, root.size()) != root) return false;
  if (path.size() == root.size()) return true;
  return root == "/" || path[root.size()] == '/';
}

Result<UniqueFd> open_directory(const std::string& path) { return open_directory_at(AT_FDCWD, path); }

Result<UniqueFd> open_directory_at(int dirfd, const std::string& name) {
  if (has_nul(name)) return fail(EINVAL);
  const int fd = open_retrying(dirfd, name.c_str(), DIR_FLAGS);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

Result<UniqueFd> open_search_directory_at(int dirfd, const std::string& name) {
  if (has_nul(name)) return fail(EINVAL);
  const int fd = open_retrying(dirfd, name.c_str(), SEARCH_FLAGS);
  if (fd < 0) return std::unexpected(last_error());
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return std::unexpected(last_error());
  // Confirms after the open that the descriptor names a directory.
  if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
  return owned;
}

Result<UniqueFd> open_regular(const std::string& path) { return open_regular_at(AT_FDCWD, path); }

Result<UniqueFd> open_regular_at(int dirfd, const std::string& name) {
  if (has_nul(name)) return fail(EINVAL);
  return checked_regular(open_retrying(dirfd, name.c_str(), FILE_FLAGS));
}

// Reads until end of file or until `limit` bytes, at most 64 KiB per read; the string grows before
// each read and shrinks back to what arrived, so it never holds unread bytes. A limit of 0 returns
// an empty string without reading.
Result<std::string> read_at_most(int fd, std::size_t limit) {
  std::string out;
  constexpr std::size_t CHUNK = 65536;
  while (out.size() < limit) {
    const std::size_t want = std::min(CHUNK, limit - out.size());
    const std::size_t old = out.size();
    out.resize(old + want);
    const ssize_t got = ::read(fd, out.data() + old, want);
    if (got < 0) {
      out.resize(old);
      // The buffer is already back to its old size, so a retry after EINTR starts from the same
      // place.
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    out.resize(old + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return out;
}

Result<std::string> read_regular(const std::string& path, std::size_t limit) {
  DROVANE_TRY(fd, open_regular(path));
  return read_at_most(fd->get(), limit);
}

// Refuses by the size fstat reports, then reads one byte beyond the cap to catch a file that grew
// meanwhile: with cap 10, eleven bytes read still gives file_too_large.
Result<std::string> read_capped(int fd, std::size_t cap) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (static_cast<std::uintmax_t>(st.st_size) > cap) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  DROVANE_TRY(bytes, read_at_most(fd, cap + 1));
  if (bytes->size() > cap) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  return bytes;
}

Result<void> visit_directory(int dirfd, const std::function<bool(const Entry&)>& visit) {
  // Reads through a duplicate so that closedir closes the copy and the caller's descriptor stays
  // open.
  const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_error());
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  if (!dir) {
    const std::error_code e = last_error();
    ::close(copy);
    return std::unexpected(e);
  }
  ::rewinddir(dir.get());
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      // A read failure reaches the visitor once, as an entry with an empty name and the error; the
      // listing itself then ends without an error.
      if (errno != 0) (void)visit(Entry{{}, EntryType::Other, last_error()});
      return {};
    }
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name), EntryType::Other, {}};
    switch (d->d_type) {
      case DT_REG: entry.type = EntryType::Regular; break;
      case DT_DIR: entry.type = EntryType::Directory; break;
      case DT_LNK: entry.type = EntryType::Symlink; break;
      // The file system gave no type, so it is read with fstatat without following links; a
      // failure is kept in the entry instead of ending the listing.
      case DT_UNKNOWN: {
        auto st = status_at(::dirfd(dir.get()), entry.name);
        if (st) {
          entry.type = type_of_mode(st->st_mode);
        } else {
          entry.error = st.error();
        }
        break;
      }
      default: entry.type = EntryType::Other; break;
    }
    // The visitor returns false to stop early.
    if (!visit(entry)) return {};
  }
}

Result<std::vector<Entry>> list_directory(int dirfd, std::size_t limit) {
  std::vector<Entry> entries;
  // A limit of 0 returns nothing without reading the directory.
  if (limit == 0) return entries;
  auto visited = visit_directory(dirfd, [&](const Entry& e) {
    entries.push_back(e);
    // Each entry, a failure entry included, is kept; the walk stops at `limit` entries or after
    // the failure entry that ends a listing.
    return entries.size() < limit && !(e.error && e.name.empty());
  });
  if (!visited) return std::unexpected(visited.error());
  return entries;
}

}  // namespace support::files
