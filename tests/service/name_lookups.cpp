/*
 * Intercepts getaddrinfo in the test process. While watching, a node that does not parse as a
 * numeric address is recorded under the mutex and refused with EAI_NONAME. Numeric nodes, and
 * every call outside a watch, pass to the getaddrinfo behind this one. watch clears the record
 * before starting, and stop hands it back.
 */
#include "name_lookups.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace name_lookups {
namespace {

std::atomic<bool> watching{false};
std::mutex mutex;
std::vector<std::string> names;

using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

Real real() {
  // RTLD_NEXT skips this executable's own definition, so the pointer reaches the next getaddrinfo;
  // it is looked up once.
  static const Real found = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return found;
}

}  // namespace

void watch() {
  std::lock_guard lock(mutex);
  names.clear();
  watching = true;
}

std::vector<std::string> stop() {
  watching = false;
  std::lock_guard lock(mutex);
  return std::exchange(names, {});
}

}  // namespace name_lookups

// Defined in the test executable, so libcurl's resolver thread calls this one; glibc's stays behind it.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using namespace name_lookups;
  if (node != nullptr && watching) {
    addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
    // With AI_NUMERICHOST the real resolver only parses the node and never queries the name
    // service, so the test itself sends no lookup.
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* parsed = nullptr;
    if (real()(node, service, &numeric, &parsed) == 0) {
      ::freeaddrinfo(parsed);
    } else {
      std::lock_guard lock(mutex);
      names.emplace_back(node);
      return EAI_NONAME;
    }
  }
  return real()(node, service, hints, res);
}
