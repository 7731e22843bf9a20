// A project whose sharing is on towards the loopback service's own cloud, with events put straight into its
// store, for the sync, tick and history suites.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cloud_fixture.hpp"
#include "skill_monitor/cloud/consent.hpp"
#include "skill_monitor/journal_files.hpp"
#include "telemetry_core/event.hpp"

namespace cloud_test {

using telemetry_core::Event;

inline constexpr std::string_view RATE = "r1";

// 64 hex characters that differ by `n`, prefixed so that kinds of ids never collide.
inline std::string hex_id(char kind, std::uint64_t n) {
  char tail[17];
  std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(n));
  return std::string(47, kind) + "0" + tail;
}

// An "invoked" event of the project numbered `n`.
inline Event event_of(const std::string& remote, std::uint64_t n, std::int64_t received_ms) {
  Event e;
  e.event_id = hex_id('e', n);
  e.project_id = remote;
  e.session_id = hex_id('5', 1);
  e.invocation_id = hex_id('1', n);
  e.skill = "lint";
  e.source_version = "1.0.0";
  e.received_ms = received_ms;
  return e;
}

class SharingFixture : public CloudFixture {
 protected:
  SharingFixture() {
    service.set_token(std::string(TOKEN));
    service.set_capabilities(std::string(GAME), capabilities(RATE));
  }

  struct Shared {
    std::string id;
    fs::path dir;
    std::string remote;
  };

  // An approved project with sharing on for the connected account, as consent leaves it.
  Shared sharing(const std::string& name = "proj", bool automatic = false) {
    const std::string id = approve(name);
    auto found = cloud::context(app, id);
    EXPECT_TRUE(found) << message(found);
    auto print = cloud::fingerprint(found->dir, saved());
    EXPECT_TRUE(print) << message(print);
    cloud::Mapping state;
    state.enabled = true;
    state.automatic = automatic;
    state.rateVersion = RATE;
    state.gameId = GAME;
    state.remoteProjectId = found->remote_project_id;
    state.fingerprint = *print;
    EXPECT_TRUE(cloud::save_mapping(found->dir, state));
    return {id, found->dir, found->remote_project_id};
  }

  // Events numbered [from, from + count), received one millisecond apart ending `age_ms` before NOW.
  std::vector<Event> record(const Shared& p, std::uint64_t from, std::uint64_t count, std::int64_t age_ms = 60'000) {
    std::vector<Event> events;
    for (std::uint64_t n = from; n < from + count; ++n) {
      events.push_back(event_of(p.remote, n, NOW - age_ms - static_cast<std::int64_t>(from + count - n)));
    }
    auto s = sm::store(p.dir);
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->append_all(events, NOW));
    return events;
  }

  cloud::Mapping state_of(const Shared& p) const {
    auto m = cloud::mapping(p.dir);
    EXPECT_TRUE(m) << message(m);
    return m ? *m : cloud::Mapping{};
  }

  void change(const Shared& p, const std::function<void(cloud::Mapping&)>& edit) const {
    cloud::Mapping m = state_of(p);
    edit(m);
    EXPECT_TRUE(cloud::save_mapping(p.dir, m));
  }

  // The uploads the service was sent so far.
  std::vector<fake::Recorded> uploads() const {
    std::vector<fake::Recorded> out;
    for (auto& r : service.requests()) {
      if (r.method == "POST" && r.path == game_path()) out.push_back(r);
    }
    return out;
  }

  std::size_t stored_remotely(const Shared& p) const { return service.stored(std::string(GAME), p.remote).size(); }
};

}  // namespace cloud_test
