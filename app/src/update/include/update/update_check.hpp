// The update check: the version named by the downloads site's document against this build's own.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "service/client.hpp"

namespace update {

namespace text {
inline constexpr std::string_view RELEASE_UNREADABLE = "Could not read release information";
inline constexpr std::string_view RELEASE_VERSION_MISSING = "Missing release version";
}  // namespace text

// {"available", "current", "latest"}: available whenever the document's version differs in any byte.
// Blocking; on a worker.
service::Result<nlohmann::json> check_updates(std::string_view document_address);

}  // namespace update
