// The window on GTK 3 and WebKitGTK 4.1: the page from the app's scheme on an ephemeral context, the
// reply-capable message handler bridge, the sender check and the navigation lock.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

#include "guarded.hpp"
#include "native.hpp"
#include "platform/main_loop.hpp"
#include "platform/web_window.hpp"

#ifdef DROVANE_PAGE_TESTING
#include "platform_testing/page.hpp"
#endif

namespace platform {
namespace {

constexpr const char* COMMAND_HANDLER = "drovane";
constexpr const char* WINDOW_HANDLER = "drovaneWindow";

// Installed before any script of the page runs. It keeps its own references to every built-in it relies
// on, so a page script that replaces JSON, a prototype's method or the handler object later cannot redirect
// the bridge.
//
// What crosses back for one request is one of:
//   {…}            the envelope; whatever the bridge holds for the command stays;
//   !{…}           the envelope; the bridge forgets what it held for the command;
//   #<id>:{…}      a large envelope the bridge keeps as the command's one remembered answer, known as <id>;
//   @<id>          the same answer as the remembered <id> of this command;
//   +<id>:<new>:[…] the remembered <id> changed member by member (see `delta`), to be remembered as <new>.
// Each request starts with the bridge instance's own random name and a line feed: the backend remembers
// answers for one instance only, so a new page (whose first requests may arrive before its load is reported
// committed) never gets a token for what an earlier page held. Ids are never reused in one process either, so
// a token can only name an answer this instance was given for this command. A remembered answer is handed
// out again and again, so it is frozen all through.
constexpr std::string_view BRIDGE_SCRIPT = R"JS((() => {
  const handlers = window.webkit.messageHandlers;
  const command = handlers.drovane;
  const windowCommand = handlers.drovaneWindow;
  const post = command.postMessage.bind(command);
  const postWindow = windowCommand.postMessage.bind(windowCommand);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const apply = Reflect.apply;
  const then = Promise.prototype.then;
  const charCodeAt = String.prototype.charCodeAt;
  const indexOf = String.prototype.indexOf;
  const slice = String.prototype.slice;
  const text = String;
  const freeze = Object.freeze;
  const define = Object.defineProperty;
  const isFrozen = Object.isFrozen;
  const keys = Object.keys;
  const isArray = Array.isArray;
  const Failure = Error;
  const held = Object.create(null);
  const instance = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join('');
  const frozen = (value) => {
    if (typeof value !== 'object' || value === null || isFrozen(value)) return value;
    if (isArray(value)) {
      for (let i = 0; i < value.length; i++) frozen(value[i]);
    } else {
      const names = keys(value);
      for (let i = 0; i < names.length; i++) frozen(value[names[i]]);
    }
    return freeze(value);
  };
  const resolve = (cmd, answer) => {
    switch (apply(charCodeAt, answer, [0])) {
      case 0x40: {
        const last = held[cmd];
        if (last === undefined || last.id !== apply(slice, answer, [1])) throw new Failure('unknown answer');
        return last.value;
      }
      case 0x23: {
        const colon = apply(indexOf, answer, [':']);
        const id = apply(slice, answer, [1, colon]);
        const envelope = apply(slice, answer, [colon + 1]);
        const last = held[cmd];
        const value = last !== undefined && last.envelope === envelope ? last.value : frozen(parse(envelope));
        held[cmd] = { id, envelope, value };
        return value;
      }
      case 0x2b: {
        const first = apply(indexOf, answer, [':']);
        const second = apply(indexOf, answer, [':', first + 1]);
        const last = held[cmd];
        if (last === undefined || last.id !== apply(slice, answer, [1, first])) throw new Failure('unknown answer');
        const changes = parse(apply(slice, answer, [second + 1]));
        const before = last.value.value;
        const after = {};
        const put = (object, key, value) =>
          define(object, key, { value, writable: true, enumerable: true, configurable: true });
        for (let i = 0; i < changes.length; i++) {
          const change = changes[i];
          const key = change[0];
          let member = change[2];
          if (change[1] === 0) {
            member = before[key];
          } else if (change[1] === 1) {
            const kept = before[key];
            const runs = change[2];
            const added = change[3];
            member = [];
            for (let r = 0; r < runs.length; r++) {
              for (let k = runs[r][0], end = runs[r][0] + runs[r][1]; k < end; k++) put(member, member.length, kept[k]);
            }
            for (let j = 0; j < added.length; j++) put(member, member.length, added[j]);
          }
          put(after, key, frozen(member));
        }
        const value = frozen({ ok: true, value: after });
        held[cmd] = { id: apply(slice, answer, [first + 1, second]), envelope: undefined, value };
        return value;
      }
      case 0x21:
        delete held[cmd];
        return parse(apply(slice, answer, [1]));
      default:
        return parse(answer);
    }
  };
  const bridge = Object.freeze({
    invoke(cmd, args) {
      const name = text(cmd);
      const asked = post(instance + '\n' + stringify({ cmd: name, args: args === undefined ? {} : args }));
      return apply(then, asked, [(answer) => resolve(name, answer)]);
    },
    closeWindow() {
      return apply(then, postWindow('close'), [(answer) => parse(answer)]);
    },
  });
  Object.defineProperty(window, '__drovane', { value: bridge, writable: false, configurable: false });
})();)JS";

// Below this an answer crosses whole every time: parsing it costs the page less than remembering it.
constexpr std::size_t REMEMBERED_FROM = 64 * 1024;

// The page polls with timers; WebKit would slow them to once a second or less while the window is hidden.
constexpr const char* UNTHROTTLED[] = {
    "HiddenPageDOMTimerThrottling",
    "HiddenPageDOMTimerThrottlingAutoIncreases",
    "PageVisibilityBasedProcessSuppression",
};

constexpr std::string_view WINDOW_CLOSED = R"({"ok":true,"value":null})";

}  // namespace

// Where the members of an answer's value lie in its envelope text, and the elements of those that are arrays:
// enough to tell which members changed without reading the text into values. The envelope is the backend's
// own compact JSON, so there is no white space to skip.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Member {
  Span key;  // with its quotes, as written
  Span value;
  bool array = false;
  std::vector<Span> elements;
};

constexpr std::string_view ENVELOPE_OK = R"({"ok":true,"value":)";

std::size_t string_end(std::string_view t, std::size_t at) {  // `at` is the opening quote
  for (std::size_t i = at + 1;;) {
    const void* found = std::memchr(t.data() + i, '"', t.size() - i);
    if (!found) return std::string_view::npos;
    const std::size_t q = static_cast<const char*>(found) - t.data();
    std::size_t slashes = 0;
    while (q - slashes > at + 1 && t[q - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return q + 1;
    i = q + 1;
  }
}

std::size_t value_end(std::string_view t, std::size_t at) {
  if (at >= t.size()) return std::string_view::npos;
  if (t[at] == '"') return string_end(t, at);
  if (t[at] != '{' && t[at] != '[') {
    std::size_t i = at;
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
  }
  std::size_t depth = 0;
  for (std::size_t i = at; i < t.size();) {
    const char c = t[i];
    if (c == '"') {
      i = string_end(t, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// None unless the envelope carries an object value.
std::optional<std::vector<Member>> layout(std::string_view t) {
  if (!t.starts_with(ENVELOPE_OK) || t.size() < ENVELOPE_OK.size() + 3 || t[ENVELOPE_OK.size()] != '{') {
    return std::nullopt;
  }
  std::vector<Member> out;
  std::size_t i = ENVELOPE_OK.size() + 1;
  if (t[i] == '}') return out;
  for (;;) {
    Member m;
    if (t[i] != '"') return std::nullopt;
    m.key = {i, string_end(t, i)};
    if (m.key.end == std::string_view::npos || m.key.end >= t.size() || t[m.key.end] != ':') return std::nullopt;
    m.value.begin = m.key.end + 1;
    if (m.value.begin < t.size() && t[m.value.begin] == '[') {
      m.array = true;
      std::size_t e = m.value.begin + 1;
      if (e < t.size() && t[e] != ']') {
        for (;;) {
          const std::size_t end = value_end(t, e);
          if (end == std::string_view::npos || end >= t.size()) return std::nullopt;
          m.elements.push_back({e, end});
          if (t[end] == ']') break;
          if (t[end] != ',') return std::nullopt;
          e = end + 1;
        }
        e = m.elements.back().end;
      }
      m.value.end = e + 1;
    } else {
      m.value.end = value_end(t, m.value.begin);
    }
    if (m.value.end == std::string_view::npos || m.value.end >= t.size()) return std::nullopt;
    out.push_back(std::move(m));
    const char next = t[out.back().value.end];
    if (next == '}') break;
    if (next != ',') return std::nullopt;
    i = out.back().value.end + 1;
  }
  return out;
}

std::string_view text_of(std::string_view t, Span s) { return t.substr(s.begin, s.end - s.begin); }

// The change from `was` to `now` as the bridge applies it, member by member in `now`'s order:
// [key, 0] the same as before; [key, 1, [[start, count]…], [elements…]] the array's runs of kept elements,
// then these appended; [key, 2, value] a new value. None when the keys differ or the change is not much smaller.
std::optional<std::string> delta(std::string_view was, const std::vector<Member>& before, std::string_view now,
                                 const std::vector<Member>& after) {
  if (before.size() != after.size()) return std::nullopt;
  std::string out = "[";
  for (std::size_t m = 0; m < after.size(); ++m) {
    const Member& a = before[m];
    const Member& b = after[m];
    if (text_of(was, a.key) != text_of(now, b.key)) return std::nullopt;
    if (m != 0) out += ',';
    out += '[';
    out += text_of(now, b.key);
    if (text_of(was, a.value) == text_of(now, b.value)) {
      out += ",0]";
      continue;
    }
    // Elements dropped anywhere (the store's cap picks its victims by its own order), new ones appended at the
    // newest end: the kept elements, matched in order, are the new array's start, and the rest is appended.
    if (a.array && b.array && !a.elements.empty()) {
      std::string runs;
      std::size_t j = 0;
      std::size_t run_start = 0, run_length = 0;
      const auto close_run = [&] {
        if (run_length == 0) return;
        if (!runs.empty()) runs += ',';
        runs += "[" + std::to_string(run_start) + "," + std::to_string(run_length) + "]";
        run_length = 0;
      };
      for (std::size_t i = 0; i < a.elements.size(); ++i) {
        if (j < b.elements.size() && text_of(was, a.elements[i]) == text_of(now, b.elements[j])) {
          if (run_length == 0) run_start = i;
          ++run_length;
          ++j;
        } else {
          close_run();
        }
      }
      close_run();
      out += ",1,[" + runs + "],[";
      if (j < b.elements.size()) out += now.substr(b.elements[j].begin, b.elements.back().end - b.elements[j].begin);
      out += "]]";
    } else {
      out += ",2,";
      out += text_of(now, b.value);
      out += ']';
    }
  }
  out += ']';
  if (out.size() > now.size() / 4) return std::nullopt;
  return out;
}

// What a reply needs to know about its view; outlives the window, which clears it. Main thread only.
struct ViewRef {
  WebKitWebView* view = nullptr;
  std::string prefix;  // "drovane://localhost/"
  std::uint64_t last_id = 0;
  std::string instance;  // the bridge instance the remembered answers went to

  // The last large answer that crossed to this page load for a command: its text (after "#<id>:" when it
  // crossed whole) and, once needed, its layout.
  struct Remembered {
    std::string id;
    std::shared_ptr<const std::string> crossed;
    std::size_t envelope_at = 0;
    std::optional<std::vector<Member>> members;

    std::string_view envelope() const { return std::string_view(*crossed).substr(envelope_at); }
  };
  std::map<std::string, Remembered, std::less<>> remembered;

  bool shows_app() const {
    if (!view) return false;
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(prefix);
  }

  // The page's bridge is a new instance that holds nothing yet.
  void page_committed() {
    instance.clear();
    remembered.clear();
  }

  // The text that crosses for an answer to a request of bridge instance `asker`.
  std::shared_ptr<const std::string> crossing(const std::string& asker, const std::string& command, bool reusable,
                                              std::string envelope) {
    if (asker.empty() || command.empty()) return std::make_shared<const std::string>(std::move(envelope));
    if (asker != instance) {
      remembered.clear();
      instance = asker;
    }
    auto it = remembered.find(command);
    if (!reusable || envelope.size() < REMEMBERED_FROM) {
      if (it == remembered.end()) return std::make_shared<const std::string>(std::move(envelope));
      remembered.erase(it);
      return std::make_shared<const std::string>("!" + envelope);
    }
    if (it != remembered.end() && it->second.envelope() == envelope) {
      return std::make_shared<const std::string>("@" + it->second.id);
    }
    Remembered next;
    next.id = std::to_string(++last_id);
    if (it != remembered.end()) {
      Remembered& last = it->second;
      if (!last.members) last.members = layout(last.envelope());
      auto members = last.members ? layout(envelope) : std::nullopt;
      auto change = members ? delta(last.envelope(), *last.members, envelope, *members) : std::nullopt;
      if (change) {
        auto out = std::make_shared<std::string>("+" + last.id + ":" + next.id + ":" + *change);
        next.crossed = std::make_shared<const std::string>(std::move(envelope));
        next.members = std::move(members);
        remembered.insert_or_assign(command, std::move(next));
        return out;
      }
    }
    auto crossed = std::make_shared<std::string>();
    crossed->reserve(next.id.size() + 2 + envelope.size());
    *crossed += '#';
    *crossed += next.id;
    *crossed += ':';
    next.envelope_at = crossed->size();
    *crossed += envelope;
    next.crossed = std::move(crossed);
    auto out = next.crossed;
    remembered.insert_or_assign(command, std::move(next));
    return out;
  }
};

// A script string made from the bytes in place: the text is long and already UTF-8, and the string value
// copies what it needs, so the bytes are only kept alive until then.
JSCValue* script_string(JSCContext* context, std::shared_ptr<const std::string> text) {
  auto* keep = new std::shared_ptr<const std::string>(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func((*keep)->data(), (*keep)->size(),
                                             [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); },
                                             keep);
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  return value;
}

struct Reply::Impl {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::weak_ptr<ViewRef> view;
  std::string asker;  // the bridge instance the request came from; empty when it named none

  static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    if (reply) webkit_script_message_reply_unref(reply);
    if (context) g_object_unref(context);
  }

  ~Impl() {
    if (!reply && !context) return;
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    if (on_main_thread()) {
      release(r, c);
    } else {
      run_on_main([r, c] { release(r, c); });
    }
  }

  void send_now(std::string envelope, const std::string& command, bool reusable) {
    if (!reply) return;
    auto v = view.lock();
    // Only the app's own page gets answers; a request that outlived its page is dropped.
    if (v && v->shows_app()) {
      JSCValue* value = script_string(context, v->crossing(asker, command, reusable, std::move(envelope)));
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    }
    release(reply, context);
    reply = nullptr;
    context = nullptr;
  }
};

Reply::Reply(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;

void Reply::send(const std::string& envelope) { send(envelope, std::string(), false); }

void Reply::send(std::string envelope, std::string command, bool reusable) {
  if (!impl_) return;
  if (on_main_thread()) {
    impl_->send_now(std::move(envelope), command, reusable);
    return;
  }
  auto impl = std::shared_ptr<Impl>(std::move(impl_));
  run_on_main([impl, envelope = std::move(envelope), command = std::move(command), reusable]() mutable {
    impl->send_now(std::move(envelope), command, reusable);
  });
}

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

  ~Impl() {
    ref->view = nullptr;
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
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->ref->page_committed();
  }

  Reply make_reply(JSCValue* value, WebKitScriptMessageReply* reply, std::string asker = {}) {
    auto r = std::make_unique<Reply::Impl>();
    r->asker = std::move(asker);
    r->reply = webkit_script_message_reply_ref(reply);
    r->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    r->view = ref;
    return Reply(std::move(r));
  }

  static gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Whatever else the view may show gets no answer and reaches no command.
    if (!self->ref->shows_app() || !jsc_value_is_string(value)) return TRUE;
    char* text = jsc_value_to_string(value);
    guarded([&] {
      std::string request = text ? text : "";
      std::string asker;
      if (const auto end = request.find('\n'); end != std::string::npos && end <= 32 && end > 0 &&
          request.find_first_not_of("0123456789abcdef") == end) {
        asker = request.substr(0, end);
        request.erase(0, end + 1);
      }
      Reply answer = self->make_reply(value, reply, std::move(asker));
      if (self->sink) self->sink(std::move(request), std::move(answer));
    });
    g_free(text);
    return TRUE;
  }

  static gboolean on_window_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->ref->shows_app()) return TRUE;
    guarded([&] {
      Reply answer = self->make_reply(value, reply);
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
  const std::string bridge(BRIDGE_SCRIPT);
  WebKitUserScript* bridge_script = webkit_user_script_new(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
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

}  // namespace platform_testing
#endif
