// Watching the resolver from inside the process: every host name handed to getaddrinfo that is not a
// numeric address, which glibc would look up through the name service (and DNS).
#pragma once

#include <string>
#include <vector>

namespace name_lookups {

// From now on such lookups are recorded and refused, so none leaves the machine.
void watch();
// Ends the watch and returns the names recorded since it began.
std::vector<std::string> stop();

}  // namespace name_lookups
