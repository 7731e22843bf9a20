/*
 * Fetches the release document, requires an object with a string "version", and reports it beside
 * this build's version. Any difference between the two strings counts as available, including an
 * older published version.
 */
#include "update/update_check.hpp"

#include "build_settings/settings.hpp"
#include "support/try.hpp"

namespace update {

service::Result<nlohmann::json> check_updates(std::string_view document_address) {
  platform::HttpRequest request;
  request.url = std::string(document_address);
  DROVANE_TRY(document, service::json_answer(request, text::RELEASE_UNREADABLE));
  // find is called only on an object; for any other value, end() makes the check take the
  // missing-version path.
  auto version = document->is_object() ? document->find("version") : document->end();
  if (!document->is_object() || version == document->end() || !version->is_string()) {
    return std::unexpected(std::string(text::RELEASE_VERSION_MISSING));
  }
  const std::string latest = version->get<std::string>();
  const std::string current(tollerwick_drovane::build::VERSION);
  return nlohmann::json{{"available", latest != current}, {"current", current}, {"latest", latest}};
}

}  // namespace update
