// The compiled-in application context: identity, the one window, the page's security policy, the window
// icon and the embedded page.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "embedded_page/embedded_page.hpp"

namespace tollerwick_drovane {

inline constexpr std::string_view PRODUCT_NAME = "Tollerwick Drovane";
inline constexpr std::string_view PACKAGE_NAME = "tollerwick-drovane";
inline constexpr std::string_view MAIN_WINDOW = "main";

// With the bridge outside any fetchable scheme, the page needs no connection at all.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'none'";

// The page's own origin.
inline constexpr std::string_view PAGE_SCHEME = "drovane";
inline constexpr std::string_view PAGE_HOST = "localhost";

inline constexpr int ICON_SIZE = 32;
using Icon = std::array<unsigned char, ICON_SIZE * ICON_SIZE * 4>;

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  std::optional<std::string> version;
  std::string package_name;
  std::optional<std::string> package_version;
  WindowConfig window;
  std::string content_security_policy;
  std::span<const unsigned char> icon;  // RGBA, ICON_SIZE square
  std::span<const embedded_page::Asset> assets;
};

// Fails only for lack of memory (std::bad_alloc).
AppContext build_app_context();

// Both the identifier and a present version must equal the entry's constants byte for byte.
bool build_identity_check(const AppContext& context, std::string_view identifier, std::string_view version);

}  // namespace tollerwick_drovane
