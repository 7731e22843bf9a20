// The window on GTK 3 and WebKitGTK 4.1: the page from the app's scheme on an ephemeral context, the
// reply-capable message handler bridge, the sender check and the navigation lock.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "guarded.hpp"
#include "native.hpp"
#include "platform/main_loop.hpp"
#include "platform/reload_pacing.hpp"
#include "platform/web_window.hpp"

#ifdef DROVANE_PAGE_TESTING
#include <future>

#include "platform_testing/page.hpp"
#endif

namespace platform {
namespace {

constexpr const char* COMMAND_HANDLER = "drovane";
constexpr const char* WINDOW_HANDLER = "drovaneWindow";

// The page polls with timers; WebKit would slow them to once a second or less while the window is hidden.
constexpr const char* UNTHROTTLED[] = {
    "HiddenPageDOMTimerThrottling",
    "HiddenPageDOMTimerThrottlingAutoIncreases",
    "PageVisibilityBasedProcessSuppression",
};

constexpr std::string_view WINDOW_CLOSED = R"({"ok":true,"value":null})";

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "ended by the app";
  }
  return "ended for an unknown reason";
}

}  // namespace

// What a reply needs to know about its view; outlives the window, which clears it. Main thread only.
struct ViewRef {
  WebKitWebView* view = nullptr;
  std::string prefix;  // "drovane://localhost/"
  // Counts the page processes that ended: a request of a page whose process is gone is answered to nobody,
  // though the view still shows the same address and, once loaded again, a page of the app's own.
  std::uint64_t ended_pages = 0;

  bool shows_app() const {
    if (!view) return false;
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(prefix);
  }
};

// A reply carries its answer as the text of its error message, never as a script value. WebKit reads a
// reply's value in a shared script context of its own, which it drops after ten idle seconds and makes anew
// in another script machine; a value the app made earlier, in any context, is then read across two machines
// and corrupts the process's heap, and the public API gives no way to the context WebKit reads in now. The
// message is plain text all the way to the page, where the bridge takes it as the answer (bridge.js).
struct Reply::Impl {
  WebKitScriptMessageReply* reply = nullptr;
  std::weak_ptr<ViewRef> view;
  std::uint64_t page = 0;  // the view's `ended_pages` when the request came

  ~Impl() {
    if (!reply) return;
    WebKitScriptMessageReply* r = reply;
    if (on_main_thread()) {
      webkit_script_message_reply_unref(r);
    } else {
      run_on_main([r] { webkit_script_message_reply_unref(r); });
    }
  }

  // Only the app's own page gets answers; a request that outlived its page is dropped.
  bool deliverable() const {
    if (!reply) return false;
    auto v = view.lock();
    return v && v->ended_pages == page && v->shows_app();
  }

  void send_now(std::shared_ptr<const std::string> text) {
    if (!reply) return;
    if (deliverable()) webkit_script_message_reply_return_error_message(reply, text->c_str());
    webkit_script_message_reply_unref(reply);
    reply = nullptr;
  }
};

Reply::Reply(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;

void Reply::send(const std::string& envelope) { send(std::make_shared<const std::string>(envelope)); }

void Reply::send(std::shared_ptr<const std::string> text) {
  if (!impl_) return;
  if (on_main_thread()) {
    impl_->send_now(std::move(text));
    return;
  }
  auto impl = std::shared_ptr<Impl>(std::move(impl_));
  run_on_main([impl, text = std::move(text)]() mutable { impl->send_now(std::move(text)); });
}

bool Reply::deliverable() const { return impl_ && impl_->deliverable(); }

#ifdef DROVANE_PAGE_TESTING
namespace {
platform_testing::PageSettings& testing_settings() {
  static platform_testing::PageSettings settings;
  return settings;
}
}  // namespace
#endif

struct WebWindow::Impl {
  std::string label;
  PageSettings page;
#ifdef DROVANE_PAGE_TESTING
  platform_testing::PageSettings testing = testing_settings();
#endif
  RequestSink sink;
  std::function<void()> on_close_request;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<ViewRef> ref = std::make_shared<ViewRef>();
  ReloadPacing pacing;
  guint reload_source = 0;  // a reload waiting for its time

  ~Impl() {
    ref->view = nullptr;
    if (reload_source) g_source_remove(reload_source);
    // Nothing the view reports while it goes (its page's process ending among it) reaches this any more.
    if (view) g_signal_handlers_disconnect_by_data(view, this);
    if (content) g_signal_handlers_disconnect_by_data(content, this);
    if (window) gtk_widget_destroy(window);
    if (content) g_object_unref(content);
    if (context) g_object_unref(context);
  }

  bool navigable(std::string_view uri) const {
    if (uri.starts_with(ref->prefix)) return true;
#ifdef DROVANE_PAGE_TESTING
    if (testing.also_navigable && testing.also_navigable(uri)) return true;
#endif
    return false;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    guarded([&] {
      auto* self = static_cast<Impl*>(data);
      if (self->on_close_request) self->on_close_request();
    });
    return TRUE;  // the window is never destroyed while the process runs
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (guarded(false, [&] { return uri && self->navigable(uri); })) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_COMMITTED && self->page.on_committed) guarded([&] { self->page.on_committed(); });
  }

  // The page's process ended without the app asking (a crash, the memory limit, the kernel's out-of-memory
  // killer): WebKit leaves the view empty and starts no new process by itself, and the page's timers drive
  // every periodic task of the app, so the page is loaded again, shown or hidden.
  static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    ++self->ref->ended_pages;
    const bool unasked = reason == WEBKIT_WEB_PROCESS_CRASHED || reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
    if (!unasked || self->reload_source) {
      std::fprintf(stderr, "The window's page process ended (%s).\n", termination_reason(reason));
      return;
    }
    const std::chrono::milliseconds wait = self->pacing.ended(ReloadPacing::Clock::now());
    std::fprintf(stderr, "The window's page process ended (%s); loading the page again in %.1f s.\n",
                 termination_reason(reason), std::chrono::duration<double>(wait).count());
    self->reload_source = g_timeout_add(static_cast<guint>(wait.count()), &Impl::on_reload_due, self);
  }

  static gboolean on_reload_due(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->reload_source = 0;
    self->pacing.reloaded(ReloadPacing::Clock::now());
    webkit_web_view_load_uri(self->view, self->ref->prefix.c_str());
    return G_SOURCE_REMOVE;
  }

  Reply make_reply(WebKitScriptMessageReply* reply) {
    auto r = std::make_unique<Reply::Impl>();
    r->reply = webkit_script_message_reply_ref(reply);
    r->view = ref;
    r->page = ref->ended_pages;
    return Reply(std::move(r));
  }

  static gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Whatever else the view may show gets no answer and reaches no command.
    if (!self->ref->shows_app() || !jsc_value_is_string(value)) return TRUE;
    char* text = jsc_value_to_string(value);
    guarded([&] {
      Reply answer = self->make_reply(reply);
      if (self->sink) self->sink(text ? text : "", std::move(answer));
    });
    g_free(text);
    return TRUE;
  }

  static gboolean on_window_command(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->ref->shows_app()) return TRUE;
    guarded([&] {
      Reply answer = self->make_reply(reply);
      answer.send(std::string(WINDOW_CLOSED));
      if (self->on_close_request) self->on_close_request();
    });
    return TRUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    guarded([&] { static_cast<Impl*>(data)->answer_scheme_request(request); });
  }

  void answer_scheme_request(WebKitURISchemeRequest* request) {
    GError* error = nullptr;
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, &error);
    if (!uri) {
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const char* host = g_uri_get_host(uri);
    const std::string path = g_uri_get_path(uri);
    const bool own_host = host && page.host == host && g_uri_get_port(uri) == -1;
    g_uri_unref(uri);
    std::expected<PageFile, std::string> file = std::unexpected(std::string("not found"));
    if (own_host && page.serve) {
      file = guarded(decltype(file)(std::unexpected(std::string("page unavailable"))),
                     [&] { return page.serve(path.empty() ? "/" : path); });
    }
    if (!file) {
      GError* failure = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, file.error().c_str());
      webkit_uri_scheme_request_finish_error(request, failure);
      g_error_free(failure);
      return;
    }
    const gsize size = file->bytes.size();
    auto* owned = new std::string(std::move(file->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
    if (file->html) {
      soup_message_headers_append(headers, "Content-Security-Policy", page.content_security_policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }
};

void* native_window(WebWindow& window) { return window.impl_->window; }

WebWindow::WebWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebWindow::~WebWindow() = default;

std::expected<std::unique_ptr<WebWindow>, std::string> WebWindow::create(const WindowSettings& settings,
                                                                         PageSettings page, RequestSink sink,
                                                                         std::function<void()> on_close_request) {
  auto impl = std::make_unique<Impl>();
  impl->label = settings.label;
  impl->ref->prefix = page.scheme + "://" + page.host + "/";
  impl->page = std::move(page);
  impl->sink = std::move(sink);
  impl->on_close_request = std::move(on_close_request);
  Impl* self = impl.get();

  // Nothing the page does is kept after the process ends.
  self->context = webkit_web_context_new_ephemeral();
  if (!self->context) return std::unexpected(std::string("cannot create the web context"));
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, self->page.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, self->page.scheme.c_str());
  webkit_web_context_register_uri_scheme(self->context, self->page.scheme.c_str(), &Impl::on_scheme_request, self,
                                         nullptr);

  self->content = webkit_user_content_manager_new();
#ifdef DROVANE_PAGE_TESTING
  for (const auto& script : self->testing.early_scripts) {
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(self->content, s);
    webkit_user_script_unref(s);
  }
#endif
  WebKitUserScript* bridge_script = webkit_user_script_new(
      self->page.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(self->content, bridge_script);
  webkit_user_script_unref(bridge_script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(self->content, COMMAND_HANDLER,
                                                                              nullptr) ||
      !webkit_user_content_manager_register_script_message_handler_with_reply(self->content, WINDOW_HANDLER,
                                                                              nullptr)) {
    return std::unexpected(std::string("cannot register the page bridge"));
  }
  g_signal_connect(self->content, "script-message-with-reply-received::drovane", G_CALLBACK(&Impl::on_command),
                   self);
  g_signal_connect(self->content, "script-message-with-reply-received::drovaneWindow",
                   G_CALLBACK(&Impl::on_window_command), self);

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web_settings, self->page.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  // The page is a list of text that moves when a row arrives. Composited through GL, that move is repainted
  // on the GPU, and where the GL is Mesa's software renderer (no GPU, a virtual machine, a remote session) a
  // feed poll at the event cap cost several times more than the same page drawn by the CPU.
  webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    for (const char* name : UNTHROTTLED) {
      if (id == name) webkit_settings_set_feature_enabled(web_settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);

  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context,
                                            "user-content-manager", self->content, "settings", web_settings,
                                            nullptr));
  g_object_unref(web_settings);
  if (!self->view) return std::unexpected(std::string("cannot create the web view"));
  self->ref->view = self->view;
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), self);
  g_signal_connect(self->view, "create", G_CALLBACK(&Impl::on_create), self);
  g_signal_connect(self->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), self);
  g_signal_connect(self->view, "web-process-terminated", G_CALLBACK(&Impl::on_process_terminated), self);

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(self->window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(self->window), settings.width, settings.height);
  // The size request is on the view, so the minimum is of the inner size, not the frame.
  gtk_widget_set_size_request(GTK_WIDGET(self->view), settings.min_width, settings.min_height);
  if (settings.icon_size > 0 &&
      settings.icon_rgba.size() == static_cast<std::size_t>(settings.icon_size) * settings.icon_size * 4) {
    GBytes* pixels = g_bytes_new(settings.icon_rgba.data(), settings.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, settings.icon_size,
                                                settings.icon_size, settings.icon_size * 4);
    g_bytes_unref(pixels);
    gtk_window_set_icon(GTK_WINDOW(self->window), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  g_signal_connect(self->window, "delete-event", G_CALLBACK(&Impl::on_delete), self);
  if (GApplication* app = g_application_get_default(); app && GTK_IS_APPLICATION(app)) {
    gtk_application_add_window(GTK_APPLICATION(app), GTK_WINDOW(self->window));
  }

  webkit_web_view_load_uri(self->view, self->ref->prefix.c_str());
  gtk_widget_show_all(self->window);
  return std::unique_ptr<WebWindow>(new WebWindow(std::move(impl)));
}

const std::string& WebWindow::label() const { return impl_->label; }
void WebWindow::show() { gtk_widget_show(impl_->window); }
void WebWindow::unminimize() { gtk_window_deiconify(GTK_WINDOW(impl_->window)); }
void WebWindow::focus() { gtk_window_present(GTK_WINDOW(impl_->window)); }
void WebWindow::hide() { gtk_widget_hide(impl_->window); }
void WebWindow::minimize() { gtk_window_iconify(GTK_WINDOW(impl_->window)); }
bool WebWindow::visible() const { return gtk_widget_get_visible(impl_->window); }
void WebWindow::request_close() { gtk_window_close(GTK_WINDOW(impl_->window)); }

std::string WebWindow::uri() const {
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

}  // namespace platform

#ifdef DROVANE_PAGE_TESTING
namespace platform_testing {
namespace {
using Done = std::function<void(std::expected<std::string, std::string>)>;

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string message = error ? error->message : "script failed";
    if (error) g_error_free(error);
    (*done)(std::unexpected(message));
    return;
  }
  std::string text = "null";
  if (!jsc_value_is_undefined(value)) {
    if (char* json = jsc_value_to_json(value, 0)) {
      text = json;
      g_free(json);
    }
  }
  g_object_unref(value);
  (*done)(std::move(text));
}
}  // namespace

struct PageAccess {
  static WebKitWebView* view(platform::WebWindow& window) { return window.impl_->view; }
};

void use_page_settings(PageSettings settings) { platform::testing_settings() = std::move(settings); }

void evaluate(platform::WebWindow& window, const std::string& body, Done done) {
  webkit_web_view_call_async_javascript_function(PageAccess::view(window), body.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, &evaluated, new Done(std::move(done)));
}

std::optional<std::expected<std::string, std::string>> evaluate_and_wait(platform::WebWindow& window,
                                                                         std::string body,
                                                                         std::chrono::milliseconds bound) {
  using Answer = std::expected<std::string, std::string>;
  auto answered = std::make_shared<std::promise<Answer>>();
  auto answer = answered->get_future();
  platform::run_on_main([&window, body = std::move(body), answered] {
    evaluate(window, body, [answered](Answer a) { answered->set_value(std::move(a)); });
  });
  if (answer.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace platform_testing
#endif
