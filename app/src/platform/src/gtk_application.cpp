// The application on GtkApplication: one instance per session bus, later launches hand over to it, and the
// keyboard's Quit and Close Window.
#include "platform/application.hpp"

#include <gtk/gtk.h>

#include <cstdio>

#include "guarded.hpp"

namespace platform {

struct Application::Impl {
  GtkApplication* app = nullptr;
  std::function<std::expected<void, std::string>()> ready;
  std::function<void()> reopen;
  bool activated = false;
  int code = 0;

  ~Impl() {
    if (app) g_object_unref(app);
  }

  static void on_quit(GSimpleAction*, GVariant*, gpointer data) {
    guarded([&] {
      auto* self = static_cast<Impl*>(data);
      self->code = 0;
      g_application_quit(G_APPLICATION(self->app));
    });
  }

  // As the title bar's close button: the window's own close handler decides what closing means.
  static void on_close_window(GSimpleAction*, GVariant*, gpointer data) {
    guarded([&] {
      auto* self = static_cast<Impl*>(data);
      if (GtkWindow* window = gtk_application_get_active_window(self->app)) gtk_window_close(window);
    });
  }

  // Where no status-bar host runs, these keys are the only way to quit; they work on every desktop.
  void add_keyboard_commands() {
    static const GActionEntry ACTIONS[] = {
        {"quit", &Impl::on_quit, nullptr, nullptr, nullptr, {}},
        {"close-window", &Impl::on_close_window, nullptr, nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(app), ACTIONS, G_N_ELEMENTS(ACTIONS), this);
    static const char* const QUIT_KEYS[] = {"<Primary>q", nullptr};
    static const char* const CLOSE_KEYS[] = {"<Primary>w", nullptr};
    gtk_application_set_accels_for_action(app, "app.quit", QUIT_KEYS);
    gtk_application_set_accels_for_action(app, "app.close-window", CLOSE_KEYS);
  }

  static void on_activate(GApplication*, gpointer data) {
    guarded([&] { static_cast<Impl*>(data)->activate(); });
  }

  void activate() {
    if (activated) {
      if (reopen) reopen();
      return;
    }
    activated = true;
    add_keyboard_commands();
    // The run never ends on its own: closing the window only hides it.
    g_application_hold(G_APPLICATION(app));
    if (!ready) return;
    using Done = std::expected<void, std::string>;
    const Done done = guarded(Done(std::unexpected(std::string("setup failed"))), [&] { return ready(); });
    if (!done) {
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
      code = 1;
      g_application_quit(G_APPLICATION(app));
    }
  }
};

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Application::~Application() = default;

std::expected<std::unique_ptr<Application>, std::string> Application::create(const std::string& identifier) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open display"));
  if (!g_application_id_is_valid(identifier.c_str())) return std::unexpected(std::string("invalid identifier"));
  auto impl = std::make_unique<Impl>();
  impl->app = gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (!impl->app) return std::unexpected(std::string("cannot create the application"));
  g_signal_connect(impl->app, "activate", G_CALLBACK(&Impl::on_activate), impl.get());
  return std::unique_ptr<Application>(new Application(std::move(impl)));
}

int Application::run(std::function<std::expected<void, std::string>()> ready, std::function<void()> reopen) {
  impl_->ready = std::move(ready);
  impl_->reopen = std::move(reopen);
  // The process arguments were the entry's to read; the toolkit gets none of them.
  char name[] = "drovane";
  char* argv[] = {name, nullptr};
  const int status = g_application_run(G_APPLICATION(impl_->app), 1, argv);
  return status != 0 ? status : impl_->code;
}

void Application::quit(int code) {
  impl_->code = code;
  g_application_quit(G_APPLICATION(impl_->app));
}

}  // namespace platform
