/*
 * Asks GIO to launch the default handler for the address and reports only success or failure.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

namespace platform {

bool open_web_address(const std::string& address) {
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return ok;
}

}  // namespace platform
