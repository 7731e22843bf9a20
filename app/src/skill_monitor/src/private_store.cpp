#include "skill_monitor/private_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "skill_monitor/uuid.hpp"
#include "support/dirfd.hpp"
#include "support/files.hpp"
#include "support/posix.hpp"
#include "support/random.hpp"
#include "support/try.hpp"

namespace skill_monitor {
namespace {

namespace fs = std::filesystem;
using support::UniqueFd;

bool stat_follow(const fs::path& p, struct stat& st) { return !support::files::has_nul(p.native()) && ::stat(p.c_str(), &st) == 0; }
bool stat_here(const fs::path& p, struct stat& st) { return !support::files::has_nul(p.native()) && ::lstat(p.c_str(), &st) == 0; }

// Walks down from the root one folder descriptor at a time, each folder made relative to the one above it.
// A folder made here is entered without following links, so one swapped for a link is refused; a folder
// that was already there is taken as the path names it, as the user may have linked it elsewhere.
bool make_dirs(const fs::path& path) {
  UniqueFd dir(::open(path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  for (const auto& part : path) {
    if (part == path.root_path() || part.empty()) continue;
    const std::string name = part.native();
    auto made = support::dirfd::make_dir(dir.get(), name, 0700);
    if (made) {
      auto inside = support::files::open_search_directory_at(dir.get(), name);
      if (!inside) return false;
      dir = std::move(*inside);
      continue;
    }
    // Something already there counts only when it is a directory: a link that points nowhere blocks the
    // creation, and that is a failure to create, not a link refused later.
    if (made.error().value() != EEXIST) return false;
    UniqueFd inside(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!inside) return false;
    dir = std::move(inside);
  }
  return true;
}

constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";

// The target's name without its extension; a leading dot is no extension.
std::string_view temporary_stem(std::string_view target_name) {
  const auto dot = target_name.rfind('.');
  return (dot == std::string_view::npos || dot == 0) ? target_name : target_name.substr(0, dot);
}

// The stem, ".", a fresh UUID, ".tmp": private_temporary_stem reads exactly this form back.
std::string temporary_name(std::string_view target_name, std::string_view uuid) {
  return std::string(temporary_stem(target_name)) + "." + std::string(uuid) + std::string(TEMPORARY_SUFFIX);
}

struct Target {
  UniqueFd dir;
  std::string name;
};

Result<Target> open_target(const fs::path& target) {
  if (support::files::has_nul(target.native()) || !target.has_filename()) return std::unexpected(err());
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(err());
  return Target{std::move(dir), target.filename().native()};
}

// Creates, fills and flushes the temporary sibling; returns its name with the file still open. A write that
// fails (a full disk, a file-size limit) takes its temporary file away again: a caller that retries would
// otherwise leave one more behind each time.
Result<std::pair<std::string, UniqueFd>> write_temporary(const Target& t, std::string_view bytes) {
  DROVANE_TRY(uuid, uuid::random_v4_text());
  std::string tmp = temporary_name(t.name, *uuid);
  auto fd = support::posix::open_nofollow_at(t.dir.get(), tmp, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return std::unexpected(err());
  if (!support::posix::write_all(fd->get(), bytes) || !support::posix::full_sync(fd->get())) {
    (void)::unlinkat(t.dir.get(), tmp.c_str(), 0);
    return std::unexpected(err());
  }
  return std::pair{std::move(tmp), std::move(*fd)};
}

Result<UniqueFd> open_private_read(const fs::path& path) {
  DROVANE_CHECK(regular(path));
  auto fd = support::files::open_regular(path.native());
  if (!fd) {
    // A link, or anything but a regular file, put there since the check.
    const int e = fd.error().value();
    if (e == ELOOP || e == EISDIR || e == EINVAL) return fail(text::UNSAFE_PATH);
    return std::unexpected(err());
  }
  return std::move(*fd);
}

// Publishes bytes at the target only if nothing is there yet. Returns false when another writer won.
Result<bool> publish_private(const fs::path& target, std::string_view bytes) {
  DROVANE_TRY(t, open_target(target));
  DROVANE_TRY(tmp, write_temporary(*t, bytes));
  const int dir = t->dir.get();
  if (auto moved = support::dirfd::move_noreplace(dir, tmp->first, dir, t->name); !moved) {
    // ENOENT: a run that found the winner's key already removed this temporary file as a leftover.
    const int e = moved.error().value();
    struct stat st{};
    const bool lost = e == EEXIST || (e == ENOENT && ::fstatat(dir, t->name.c_str(), &st, 0) == 0);
    // The losing key was never read by anyone; leaving a second secret beside the real one helps nobody.
    ::unlinkat(dir, tmp->first.c_str(), 0);
    if (!lost) return std::unexpected(err());
    return false;
  }
  return true;
}

// A run killed while publishing the key leaves its temporary file, a second copy of a secret. Once the key
// is published, every such file is dead: a writer still holding one loses the publication race anyway.
void remove_key_leftovers(const fs::path& dir) {
  auto fd = support::files::open_directory(dir.native());
  if (!fd) return;
  auto entries = support::files::list_directory(fd->get(), std::numeric_limits<std::size_t>::max());
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.error || !private_temporary_of(entry.name, KEY_FILE)) continue;
    auto st = support::files::status_at(fd->get(), entry.name);
    if (st && S_ISREG(st->st_mode)) (void)::unlinkat(fd->get(), entry.name.c_str(), 0);
  }
}

}  // namespace

Result<fs::path> base(const AppHandle& app) {
  auto data = app.data_dir();
  if (!data) return std::unexpected(err());
  fs::path root = *data / ROOT_NAME;
  DROVANE_CHECK(private_dir(root));
  return root;
}

Result<void> private_dir(const fs::path& path) {
  if (support::files::has_nul(path.native())) return std::unexpected(err());
  struct stat st{};
  if (!stat_follow(path, st) && !make_dirs(path)) return std::unexpected(err());
  DROVANE_CHECK(directory(path));
  if (!stat_follow(path, st)) return std::unexpected(err());
  if ((st.st_mode & 0077) != 0) return fail(text::NOT_PRIVATE);
  return {};
}

Result<fs::path> directory(const fs::path& path) {
  struct stat st{};
  if (!stat_here(path, st)) return std::unexpected(err());
  if (!S_ISDIR(st.st_mode)) return fail(text::SYMLINK);
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(path.c_str(), nullptr), &std::free);
  if (!canonical) return std::unexpected(err());
  fs::path result(canonical.get());
  if (result == result.root_path()) return fail(text::FILESYSTEM_ROOT);
  return result;
}

Result<void> regular(const fs::path& path) {
  struct stat st{};
  if (!stat_here(path, st)) return std::unexpected(err());
  if (!S_ISREG(st.st_mode)) return fail(text::UNSAFE_PATH);
  return {};
}

Result<void> write_private(const fs::path& target, std::string_view bytes) {
  struct stat st{};
  if (stat_follow(target, st)) {
    DROVANE_CHECK(regular(target));
  }
  DROVANE_TRY(t, open_target(target));
  DROVANE_TRY(tmp, write_temporary(*t, bytes));
  const int dir = t->dir.get();
  if (::renameat(dir, tmp->first.c_str(), dir, t->name.c_str()) != 0) {
    (void)::unlinkat(dir, tmp->first.c_str(), 0);
    return std::unexpected(err());
  }
  // Without this the rename itself may not survive a power loss.
  if (!support::posix::full_sync(dir)) return std::unexpected(err());
  return {};
}

std::optional<std::string_view> private_temporary_stem(std::string_view name) {
  constexpr std::size_t UUID_TEXT = 36;
  // At least one character of stem: no target name leaves an empty one.
  if (name.size() < 1 + 1 + UUID_TEXT + TEMPORARY_SUFFIX.size() || !name.ends_with(TEMPORARY_SUFFIX)) {
    return std::nullopt;
  }
  const std::size_t at = name.size() - TEMPORARY_SUFFIX.size() - UUID_TEXT;
  if (name[at - 1] != '.' || !uuid::random_v4_form(name.substr(at, UUID_TEXT))) return std::nullopt;
  return name.substr(0, at - 1);
}

bool private_temporary_of(std::string_view name, std::string_view target_name) {
  const auto stem = private_temporary_stem(name);
  return stem && *stem == temporary_stem(target_name);
}

Result<std::string> read_private(const fs::path& path) {
  DROVANE_TRY(fd, open_private_read(path));
  auto bytes = support::files::read_at_most(fd->get(), std::numeric_limits<std::size_t>::max());
  if (!bytes) return std::unexpected(err());
  return std::move(*bytes);
}

Result<fs::path> journal(const fs::path& root, std::string_view id) {
  if (!uuid::parse(id)) return fail(text::INVALID_PROJECT_ID);
  fs::path dir = root / fs::path(std::string(id));
  DROVANE_CHECK(private_dir(dir));
  return dir;
}

Result<telemetry_core::Identity::Key> identity(const fs::path& dir) {
  using Key = telemetry_core::Identity::Key;
  const fs::path file = dir / KEY_FILE;
  struct stat st{};
  if (!stat_follow(file, st)) {
    Key fresh{};
    if (!support::fill_random(fresh)) return std::unexpected(err());
    const std::string_view bytes(reinterpret_cast<const char*>(fresh.data()), fresh.size());
    auto published = publish_private(file, bytes);
    fresh.fill(0);
    DROVANE_CHECK(published);
  }
  // Judged before opening: a key its owner cannot read but others can is unsafe, not merely unreadable.
  DROVANE_CHECK(regular(file));
  if (!stat_follow(file, st)) return std::unexpected(err());
  if ((st.st_mode & 0077) != 0) return fail(text::UNSAFE_KEY_PERMISSIONS);
  DROVANE_TRY(fd, open_private_read(file));
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(err());
  if ((st.st_mode & 0077) != 0) return fail(text::UNSAFE_KEY_PERMISSIONS);
  // One byte more than a key, so that a longer file shows.
  auto bytes = support::files::read_at_most(fd->get(), Key{}.size() + 1);
  if (!bytes) return std::unexpected(err());
  if (bytes->size() != Key{}.size()) return fail(text::INVALID_KEY);
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>((*bytes)[i]);
  std::fill(bytes->begin(), bytes->end(), '\0');
  remove_key_leftovers(dir);
  return key;
}

Result<UniqueFd> lock_file(const fs::path& file) {
  struct stat st{};
  if (stat_follow(file, st)) {
    DROVANE_CHECK(regular(file));
  }
  if (support::files::has_nul(file.native())) return std::unexpected(err());
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(err());
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(err());
  if (!S_ISREG(st.st_mode)) return fail(text::UNSAFE_PATH);
  return fd;
}

Result<UniqueFd> exclusive_lock(const fs::path& file) {
  DROVANE_TRY(fd, lock_file(file));
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return fail(text::BUSY, ErrorKind::Busy);
  return fd;
}

Result<UniqueFd> project_operation_lock(const fs::path& dir) { return exclusive_lock(dir / OPERATION_LOCK_FILE); }

std::int64_t millis_since_epoch(const std::timespec& ts) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  if (ts.tv_sec < 0) return 0;
  const std::int64_t ms = static_cast<std::int64_t>(ts.tv_nsec) / 1'000'000;
  const std::int64_t sec = static_cast<std::int64_t>(ts.tv_sec);
  if (sec > (MAX - ms) / 1000) return MAX;
  return sec * 1000 + ms;
}

std::int64_t now() {
  std::timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return millis_since_epoch(ts);
}

}  // namespace skill_monitor
