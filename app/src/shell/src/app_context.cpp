#include "shell/app_context.hpp"

#include "build_settings/settings.hpp"

namespace tollerwick_drovane {
namespace {

// A teal disc with a light ring: drawn once at compile time, so no image file ships beside the module.
constexpr Icon draw_icon() {
  Icon pixels{};
  constexpr int C2 = ICON_SIZE - 1;  // centre at (15.5, 15.5), in doubled coordinates
  for (int y = 0; y < ICON_SIZE; ++y) {
    for (int x = 0; x < ICON_SIZE; ++x) {
      const int dx = 2 * x - C2;
      const int dy = 2 * y - C2;
      const int d2 = dx * dx + dy * dy;  // four times the squared distance
      unsigned char* p = &pixels[static_cast<std::size_t>((y * ICON_SIZE + x) * 4)];
      if (d2 > 4 * 15 * 15) continue;  // transparent corners
      const bool ring = d2 >= 4 * 7 * 7 && d2 <= 4 * 10 * 10;
      p[0] = ring ? 0xf2 : 0x1f;
      p[1] = ring ? 0xf7 : 0x7a;
      p[2] = ring ? 0xf5 : 0x6d;
      p[3] = 0xff;
    }
  }
  return pixels;
}

constexpr Icon ICON = draw_icon();

}  // namespace

AppContext build_app_context() {
  AppContext c;
  c.product_name = std::string(PRODUCT_NAME);
  c.identifier = std::string(build::IDENTIFIER);
  c.version = std::string(build::VERSION);
  c.package_name = std::string(PACKAGE_NAME);
  c.package_version = c.version;
  c.window.label = std::string(MAIN_WINDOW);
  c.window.title = std::string(PRODUCT_NAME);
  c.window.width = 960;
  c.window.height = 760;
  c.window.min_width = 360;
  c.window.min_height = 400;
  c.content_security_policy = std::string(CONTENT_SECURITY_POLICY);
  c.icon = ICON;
  c.assets = embedded_page::assets();
  return c;
}

bool build_identity_check(const AppContext& context, std::string_view identifier, std::string_view version) {
  return context.identifier == identifier && context.version.has_value() && *context.version == version;
}

}  // namespace tollerwick_drovane
