#include "skill_monitor/hand_off.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "skill_monitor/private_store.hpp"
#include "skill_monitor/uuid.hpp"
#include "support/ascii.hpp"
#include "support/dirfd.hpp"
#include "support/files.hpp"
#include "support/hex.hpp"
#include "support/posix.hpp"
#include "support/try.hpp"

namespace skill_monitor {
namespace {

namespace fs = std::filesystem;
using telemetry_core::Event;

// A compact event record is a few hundred bytes; anything near this is not one of ours.
constexpr std::size_t MAX_HANDED_BYTES = 1 << 20;
constexpr std::size_t ID_TEXT = 64;

struct Handed {
  std::string name;
  Event event;
};

bool handed_name(std::string_view name) {
  if (!name.ends_with(HAND_OFF_SUFFIX)) return false;
  const std::string_view stem = name.substr(0, name.size() - HAND_OFF_SUFFIX.size());
  return support::hex_text(stem, ID_TEXT);
}

// A name a holder gave a file it took off a hand-off name: the id, a fresh UUID, the aside suffix.
bool aside_name(std::string_view name) {
  constexpr std::size_t UUID_TEXT = 36;
  if (name.size() != ID_TEXT + 1 + UUID_TEXT + HAND_OFF_ASIDE_SUFFIX.size() ||
      !name.ends_with(HAND_OFF_ASIDE_SUFFIX) || name[ID_TEXT] != '.') {
    return false;
  }
  return support::hex_text(name.substr(0, ID_TEXT), ID_TEXT) &&
         uuid::random_v4_form(name.substr(ID_TEXT + 1, UUID_TEXT));
}

// The event id, in whichever case, that a hand-off's or a set-aside file's name stands for.
std::string_view id_in(std::string_view name) { return name.substr(0, ID_TEXT); }

// What the private-write helper leaves of a hand-off on its way in.
bool temporary_name(std::string_view name) {
  const auto stem = private_temporary_stem(name);
  return stem && support::hex_text(*stem, ID_TEXT);
}

// Only a plain file that this user made for nobody else, and that has no second name, is a hand-off: what
// another owner put there, a file open to others, a link, a FIFO or a folder is never read nor counted.
bool made_here(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0 && st.st_nlink == 1;
}

std::int64_t mtime_ms(const struct stat& st) { return millis_since_epoch(st.st_mtim); }

struct Look {
  std::vector<std::string> handed;  // names of hand-off files and set-aside ones, in the folder's order
  std::vector<std::string> dead;    // temporaries that no run still alive can be writing
};

constexpr std::size_t ALL = std::numeric_limits<std::size_t>::max();

// Reading stops once `enough` hand-offs are found: a run that only asks whether the folder is full, or
// whether anything waits, needs no more than that, however much lies there.
Look look(int dirfd, std::size_t enough = ALL) {
  Look out;
  // Every file's age is on the wall clock of the machine, whatever clock the caller keeps.
  const std::int64_t dead_before = now() - HAND_OFF_LEFTOVER_AGE.count();
  (void)support::files::visit_directory(dirfd, [&](const support::files::Entry& entry) {
    if (entry.error) return true;
    // One set aside by a holder that died before it was done may hold an event that arrived under its name.
    const bool handed = handed_name(entry.name) || aside_name(entry.name);
    if (!handed && !temporary_name(entry.name)) return true;
    auto st = support::files::status_at(dirfd, entry.name);
    if (!st || !made_here(*st)) return true;
    if (handed) {
      out.handed.push_back(entry.name);
    } else if (mtime_ms(*st) < dead_before) {
      out.dead.push_back(entry.name);
    }
    return out.handed.size() < enough;
  });
  return out;
}

// The folder is read only while it is this user's alone, as every private path is.
std::optional<support::UniqueFd> open_private_folder(const fs::path& dir) {
  auto fd = support::files::open_directory((dir / HAND_OFF_DIR).native());
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return std::nullopt;
  }
  return std::move(*fd);
}

bool same_id(std::string_view stem, std::string_view id) {
  return stem.size() == id.size() &&
         std::equal(stem.begin(), stem.end(), id.begin(), [](char a, char b) {
           return support::ascii::lower(a) == support::ascii::lower(b);
         });
}

struct Reading {
  std::optional<Event> event;       // a valid event under the name's own id (in either case)
  std::optional<struct stat> junk;  // or what was read, a file of ours that can never be imported
};

Reading read_handed(int dirfd, const std::string& name) {
  // Checked again on what was opened: the name may have been swapped since the look.
  auto fd = support::files::open_regular_at(dirfd, name);
  if (!fd) return {};  // taken by a concurrent mover meanwhile, or not a file any more
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !made_here(st)) return {};
  auto bytes = support::files::read_at_most(fd->get(), MAX_HANDED_BYTES);
  if (!bytes) return {};
  auto event = Event::from_record(*bytes);
  if (!event || !event->validate() || !same_id(id_in(name), event->event_id)) return {std::nullopt, st};
  return {std::move(*event), std::nullopt};
}

// Removes a file that can never be taken into the store. Returns the name of what must be read again: a
// hand-off that a writer renamed over the name after the junk there was read.
std::optional<std::string> drop(int dirfd, const std::string& name, const struct stat& read) {
  auto is_read = [&](const support::files::Result<struct stat>& st) {
    return st && st->st_dev == read.st_dev && st->st_ino == read.st_ino;
  };
  if (aside_name(name)) {
    // Nobody renames over a name made fresh for the purpose: it still stands for the file read.
    if (is_read(support::files::status_at(dirfd, name))) (void)::unlinkat(dirfd, name.c_str(), 0);
    return std::nullopt;
  }
  if (auto& seam = hand_off_seams().judged_junk) seam(name);
  // The file goes to a name of its own first, and only when it is there is it known to be the one read.
  // Not flushed: whichever of the two names a crash leaves it under, the next holder reads it again.
  auto fresh = uuid::random_v4_text();
  if (!fresh) return std::nullopt;
  const std::string aside = std::string(id_in(name)) + "." + *fresh + std::string(HAND_OFF_ASIDE_SUFFIX);
  if (::renameat2(dirfd, name.c_str(), dirfd, aside.c_str(), RENAME_NOREPLACE) != 0) return std::nullopt;
  if (auto& seam = hand_off_seams().set_aside) seam(aside);
  const auto moved = support::files::status_at(dirfd, aside);
  if (!moved) return std::nullopt;  // a concurrent holder took it meanwhile
  if (is_read(moved)) {
    (void)::unlinkat(dirfd, aside.c_str(), 0);
    return std::nullopt;
  }
  // A hand-off arrived in between. Back under its name, replacing nothing, a forget of its event still finds
  // it; a newer file holding that name already keeps it where it is, a name holders read too.
  if (::renameat2(dirfd, aside.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) != 0) return aside;
  (void)support::posix::full_sync(dirfd);
  return name;
}

// What the folder holds that reads as a valid event under its own id, oldest first. A file that does not is
// removed: nothing can ever import it, and left in place it would count against the cap.
std::vector<Handed> handed_events(int dirfd, const std::vector<std::string>& names) {
  std::vector<Handed> out;
  for (std::string name : names) {
    // Each further round is one more hand-off that arrived just as junk under its name was being removed;
    // one that is still there after the last waits for the next holder.
    for (int round = 0; round < 4; ++round) {
      Reading reading = read_handed(dirfd, name);
      if (reading.event) {
        out.push_back(Handed{std::move(name), std::move(*reading.event)});
        break;
      }
      if (!reading.junk) break;
      auto again = drop(dirfd, name, *reading.junk);
      if (!again) break;
      name = std::move(*again);
    }
  }
  std::sort(out.begin(), out.end(), [](const Handed& a, const Handed& b) {
    return a.event.received_ms != b.event.received_ms ? a.event.received_ms < b.event.received_ms : a.name < b.name;
  });
  return out;
}

// The store's folder, where SQLite created and deleted its journal.
bool flushed(const fs::path& store_dir) {
  auto fd = support::files::open_directory(store_dir.native());
  return fd && support::posix::full_sync(fd->get());
}

}  // namespace

HandOffSeams& hand_off_seams() {
  static HandOffSeams seams;
  return seams;
}

Result<void> hand_off(const fs::path& dir, const Event& event) {
  if (!event.validate()) return std::unexpected(err());
  const fs::path folder = dir / HAND_OFF_DIR;
  DROVANE_CHECK(private_dir(folder));
  auto fd = support::files::open_directory(folder.native());
  if (!fd) return std::unexpected(err());
  if (look(fd->get(), HAND_OFF_CAP).handed.size() >= HAND_OFF_CAP) return std::unexpected(err());
  return write_private(folder / (event.event_id + std::string(HAND_OFF_SUFFIX)), event.to_record());
}

void withdraw_hand_off(const fs::path& dir, const Event& event) {
  auto dirfd = support::files::open_directory((dir / HAND_OFF_DIR).native());
  if (!dirfd) return;
  (void)support::dirfd::remove_file(dirfd->get(), event.event_id + std::string(HAND_OFF_SUFFIX));
}

bool hand_offs_waiting(const fs::path& dir) {
  auto dirfd = open_private_folder(dir);
  return dirfd && !look(dirfd->get(), 1).handed.empty();
}

Moved move_into_store(const fs::path& dir, const telemetry_core::retry::RetrySpool* queue,
                      telemetry_core::Store& store, const Event* own, std::int64_t now, bool replay_queue) {
  Moved out;
  std::vector<Handed> handed;
  auto dirfd = open_private_folder(dir);
  if (dirfd) {
    const Look found = look(dirfd->get());
    // What a run killed mid-write, or one that lost its race with a forget, left behind.
    for (const std::string& name : found.dead) (void)::unlinkat(dirfd->get(), name.c_str(), 0);
    handed = handed_events(dirfd->get(), found.handed);
  }
  std::vector<Event> tail;
  tail.reserve(handed.size() + 1);
  for (const Handed& h : handed) tail.push_back(h.event);
  if (own != nullptr) tail.push_back(*own);

  std::size_t tail_taken = 0;
  if (queue != nullptr && replay_queue) {
    // The queue's events keep their place ahead of the rest; the one commit carries them all.
    auto stats = queue->replay(
        telemetry_core::retry::AppendAllFn(
            [&](std::span<const Event> due, std::int64_t at) -> std::expected<std::size_t, telemetry_core::Error> {
              std::vector<Event> all(due.begin(), due.end());
              all.insert(all.end(), tail.begin(), tail.end());
              auto taken = store.append_all(all, at);
              if (!taken) return taken;
              tail_taken = *taken > due.size() ? *taken - due.size() : 0;
              return std::min(*taken, due.size());
            }),
        now);
    if (stats) out.retry = *stats;
  }
  // Also when the queue was empty, busy or stuck: what was handed off does not wait for it.
  if (tail_taken < tail.size()) {
    auto taken = store.append_all(std::span<const Event>(tail).subspan(tail_taken), now);
    if (taken) tail_taken += *taken;
  }
  const std::size_t stored = std::min(tail_taken, handed.size());
  // SQLite flushes the database but not its folder after deleting the rollback journal: without this, a
  // power cut could bring the journal back and undo the commit after the hand-offs were already gone. A
  // commit that took none has nothing to lose this way and pays nothing.
  if (dirfd && stored > 0 && flushed(dir)) {
    for (std::size_t i = 0; i < stored; ++i) (void)::unlinkat(dirfd->get(), handed[i].name.c_str(), 0);
  }
  out.own_stored = own != nullptr && tail_taken == tail.size();
  return out;
}

Result<void> purge_hand_offs(const fs::path& dir) {
  auto parent = support::files::open_directory(dir.native());
  if (!parent) return std::unexpected(err());
  const std::string name(HAND_OFF_DIR);
  // A few rounds, so that a folder and a link swapped at the name in between do not fail the purge.
  for (int round = 0; round < 4; ++round) {
    auto folder = support::files::open_directory_at(parent->get(), name);
    if (!folder) {
      const int e = folder.error().value();
      if (e == ENOENT) return {};
      if (e != ENOTDIR && e != ELOOP) return std::unexpected(err());
      // A link or a file where the folder belongs: the entry goes, whatever it points to stays.
      if (auto removed = support::dirfd::remove_file(parent->get(), name);
          removed || removed.error().value() == ENOENT) {
        return {};
      }
      continue;
    }
    for (;;) {
      auto entries = support::files::list_directory(folder->get(), HAND_OFF_CAP);
      if (!entries) return std::unexpected(err());
      if (entries->empty()) return {};
      for (const auto& entry : *entries) {
        if (entry.error) return std::unexpected(err());
        if (auto removed = support::dirfd::remove_tree(folder->get(), entry.name);
            !removed && removed.error().value() != ENOENT) {
          return std::unexpected(err());
        }
      }
    }
  }
  return std::unexpected(err());
}

}  // namespace skill_monitor
