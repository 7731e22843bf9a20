#include "skill_monitor/hand_off.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "skill_monitor/private_store.hpp"
#include "support/files.hpp"

namespace skill_monitor {
namespace {

namespace fs = std::filesystem;
using telemetry_core::Event;

// A compact event record is a few hundred bytes; anything near this is not one of ours.
constexpr std::size_t MAX_HANDED_BYTES = 1 << 20;

struct Handed {
  std::string name;
  Event event;
};

bool handed_name(std::string_view name) {
  if (!name.ends_with(HAND_OFF_SUFFIX)) return false;
  const std::string_view stem = name.substr(0, name.size() - HAND_OFF_SUFFIX.size());
  return stem.size() == 64 && std::all_of(stem.begin(), stem.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// What the folder holds that reads as a valid event under its own id, oldest first. A file that does not is
// left where it is (a temporary of a write still going on, or something that is not ours) and counts
// against the cap until the history is cleared.
std::vector<Handed> handed_events(const fs::path& folder, int dirfd) {
  std::vector<Handed> out;
  auto entries = support::files::list_directory(dirfd, HAND_OFF_CAP);
  if (!entries) return out;
  for (const auto& entry : *entries) {
    if (entry.error || entry.type != support::files::EntryType::Regular || !handed_name(entry.name)) continue;
    auto bytes = support::files::read_regular((folder / entry.name).native(), MAX_HANDED_BYTES);
    if (!bytes) continue;  // taken by a concurrent mover meanwhile, or unreadable
    auto event = Event::from_record(*bytes);
    if (!event || !event->validate() || entry.name != event->event_id + std::string(HAND_OFF_SUFFIX)) continue;
    out.push_back(Handed{entry.name, std::move(*event)});
  }
  std::sort(out.begin(), out.end(), [](const Handed& a, const Handed& b) {
    return a.event.received_ms != b.event.received_ms ? a.event.received_ms < b.event.received_ms : a.name < b.name;
  });
  return out;
}

}  // namespace

Result<void> hand_off(const fs::path& dir, const Event& event) {
  if (!event.validate()) return std::unexpected(err());
  const fs::path folder = dir / HAND_OFF_DIR;
  if (auto made = private_dir(folder); !made) return made;
  auto fd = support::files::open_directory(folder.native());
  if (!fd) return std::unexpected(err());
  auto entries = support::files::list_directory(fd->get(), HAND_OFF_CAP);
  if (!entries || entries->size() >= HAND_OFF_CAP) return std::unexpected(err());
  return write_private(folder / (event.event_id + std::string(HAND_OFF_SUFFIX)), event.to_record());
}

bool hand_offs_waiting(const fs::path& dir) {
  auto dirfd = support::files::open_directory((dir / HAND_OFF_DIR).native());
  if (!dirfd) return false;
  auto entries = support::files::list_directory(dirfd->get(), 1);
  return entries && !entries->empty();
}

Moved move_into_store(const fs::path& dir, const telemetry_core::retry::RetrySpool* queue,
                      telemetry_core::Store& store, const Event* own, std::int64_t now, bool replay_queue) {
  Moved out;
  const fs::path folder = dir / HAND_OFF_DIR;
  std::vector<Handed> handed;
  auto dirfd = support::files::open_directory(folder.native());
  if (dirfd) handed = handed_events(folder, dirfd->get());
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
  if (dirfd) {
    for (std::size_t i = 0; i < std::min(tail_taken, handed.size()); ++i) {
      (void)::unlinkat(dirfd->get(), handed[i].name.c_str(), 0);
    }
  }
  out.own_stored = own != nullptr && tail_taken == tail.size();
  return out;
}

Result<void> purge_hand_offs(const fs::path& dir) {
  auto dirfd = support::files::open_directory((dir / HAND_OFF_DIR).native());
  if (!dirfd) {
    if (dirfd.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(err());
  }
  for (;;) {
    auto entries = support::files::list_directory(dirfd->get(), HAND_OFF_CAP);
    if (!entries) return std::unexpected(err());
    std::size_t removed = 0;
    for (const auto& entry : *entries) {
      if (entry.error) return std::unexpected(err());
      if (entry.type != support::files::EntryType::Regular) continue;
      if (::unlinkat(dirfd->get(), entry.name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(err());
      ++removed;
    }
    if (removed == 0) return {};
  }
}

}  // namespace skill_monitor
