// The status-bar icon on AppIndicator (StatusNotifierItem), its GTK menu and its image file.
#include <fcntl.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "guarded.hpp"
#include "platform/status_icon.hpp"
#include "support/hex.hpp"
#include "support/posix.hpp"
#include "support/random.hpp"
#include "support/try.hpp"

namespace platform {
namespace {

// Fills `bytes` random bytes and writes them as lowercase hex, so 16 bytes give a 32-character
// name; fails only when the random source cannot fill the buffer.
std::expected<std::string, std::string> random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (!support::fill_random(raw)) return std::unexpected(std::string("no entropy for the icon name"));
  return support::hex_lower(raw);
}

// The per-user runtime folder when the session has one, so the image never sits in a shared /tmp by name.
std::string runtime_parent() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute path is taken; an unset, empty or relative value falls back to GLib's
  // temporary folder.
  if (runtime && runtime[0] == '/') return runtime;
  return g_get_tmp_dir();
}

bool write_new_file(const std::string& path, const gchar* data, gsize size) {
  // With O_EXCL and the no-follow open, a file or link already at the path fails the write instead
  // of being overwritten or followed.
  auto fd = support::posix::open_nofollow_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return false;
  const bool ok = support::posix::write_all(fd->get(), std::string_view(data, size)).has_value();
  // The descriptor is closed even after a failed write, and a failed close also counts as failure.
  return ::close(fd->release()) == 0 && ok;
}

}  // namespace

struct StatusIcon::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items;
  std::function<void(std::string_view)> on_item;
  std::string directory;
  std::string image;
  bool connected = false;

  // An empty path means that step never happened: `directory` is set right after mkdtemp and
  // `image` only after a successful write, so a failure partway still removes the folder; the
  // image goes first because rmdir removes only an empty folder.
  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) gtk_widget_destroy(menu);
    if (!image.empty()) ::unlink(image.c_str());
    if (!directory.empty()) ::rmdir(directory.c_str());
  }

  // Matches the clicked widget against the stored pairs to find its id; guarded keeps any
  // exception from unwinding through GTK.
  static void on_activate(GtkMenuItem* item, gpointer data) {
    guarded([&] {
      auto* self = static_cast<Impl*>(data);
      for (const auto& [id, widget] : self->items) {
        if (widget == GTK_WIDGET(item) && self->on_item) {
          const std::string chosen = id;  // the handler may end the run and with it this object
          self->on_item(chosen);
          return;
        }
      }
    });
  }

  // Starts false, so host_connected reports no host until the indicator signals a connection.
  static void on_connection(AppIndicator*, gboolean connected, gpointer data) {
    static_cast<Impl*>(data)->connected = connected;
  }

  std::expected<void, std::string> write_image(const StatusIconSettings& s) {
    const auto size = static_cast<std::size_t>(s.icon_size);
    // Rows must be tightly packed: a 22-pixel icon needs 22*22*4 = 1936 bytes; a non-positive size
    // is refused as well.
    if (s.icon_size <= 0 || s.icon_rgba.size() != size * size * 4) {
      return std::unexpected(std::string("the icon image has the wrong size"));
    }
    // mkdtemp replaces the XXXXXX in place and creates the folder readable only by its owner.
    std::string dir_template = runtime_parent() + "/drovane-icon-XXXXXX";
    if (!::mkdtemp(dir_template.data())) return std::unexpected(std::string("cannot create the icon folder"));
    directory = dir_template;
    DROVANE_TRY(name, random_hex(16));
    GBytes* pixels = g_bytes_new(s.icon_rgba.data(), s.icon_rgba.size());
    // RGBA with alpha, 8 bits per channel, rowstride size*4, matching the packing checked above.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, s.icon_size, s.icon_size, s.icon_size * 4);
    g_bytes_unref(pixels);
    gchar* png = nullptr;
    gsize png_size = 0;
    const gboolean encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (!encoded) return std::unexpected(std::string("cannot encode the icon image"));
    // The random name, without its extension, is what the indicator looks up inside `directory`.
    const std::string path = directory + "/" + *name + ".png";
    const bool written = write_new_file(path, png, png_size);
    g_free(png);
    if (!written) return std::unexpected(std::string("cannot write the icon image"));
    image = path;
    icon_name = *name;
    return {};
  }

  // Set by write_image only on success; create passes it to the indicator as the icon name.
  std::string icon_name;
};

StatusIcon::StatusIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusIcon::~StatusIcon() = default;

std::expected<std::unique_ptr<StatusIcon>, std::string> StatusIcon::create(
    const StatusIconSettings& settings, std::function<void(std::string_view id)> on_item) {
  auto impl = std::make_unique<Impl>();
  impl->on_item = std::move(on_item);
  // On failure `impl` is destroyed on return, which removes whatever folder or file was already
  // made.
  DROVANE_CHECK(impl->write_image(settings));

  impl->menu = gtk_menu_new();
  // Sinks the menu's floating reference so the menu stays alive until ~Impl destroys it.
  g_object_ref_sink(impl->menu);
  for (const auto& item : settings.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    if (!widget) return std::unexpected(std::string("cannot create the menu item ") + item.id);
    gtk_widget_set_sensitive(widget, TRUE);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
    // The raw Impl pointer stays valid for the icon's life, since the StatusIcon owns it.
    g_signal_connect(widget, "activate", G_CALLBACK(&Impl::on_activate), impl.get());
    impl->items.emplace_back(item.id, widget);
  }
  gtk_widget_show_all(impl->menu);

  impl->indicator = app_indicator_new_with_path(settings.id.c_str(), impl->icon_name.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, impl->directory.c_str());
  if (!impl->indicator) return std::unexpected(std::string("cannot create the status-bar icon"));
  g_signal_connect(impl->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&Impl::on_connection),
                   impl.get());
  app_indicator_set_icon_full(impl->indicator, impl->icon_name.c_str(), settings.tooltip.c_str());
  app_indicator_set_title(impl->indicator, settings.tooltip.c_str());
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<StatusIcon>(new StatusIcon(std::move(impl)));
}

bool StatusIcon::host_connected() const { return impl_->connected; }

// The first item with that id is used, an unknown id does nothing, and activating the widget runs
// on_activate exactly as a click would.
void StatusIcon::activate(std::string_view id) {
  for (const auto& [item_id, widget] : impl_->items) {
    if (item_id == id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(widget));
      return;
    }
  }
}


}  // namespace platform
