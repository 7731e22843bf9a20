// Start-up of the desktop run: the context thread, the identity check, the application and its loop.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "account/connection.hpp"
#include "platform/credential_store.hpp"
#include "platform/http.hpp"
#include "platform/main_loop.hpp"
#include "platform/opener.hpp"
#include "platform/task_pool.hpp"
#include "shell/answer_memory.hpp"
#include "shell/desktop.hpp"
#include "support/try.hpp"

namespace tollerwick_drovane {
namespace {

// 8 MiB, the size THREAD_FAILED names when desktop_main cannot start the context thread with it.
constexpr std::size_t CONTEXT_STACK = 8 * 1024 * 1024;
constexpr const char* CONTEXT_THREAD_NAME = "gen-app-context";  // at most 15 bytes

#ifdef DROVANE_DEVELOPER_TOOLS
// Sets page.developer_tools for the window; only a build that defines DROVANE_DEVELOPER_TOOLS
// turns them on.
constexpr bool DEVELOPER_TOOLS = true;
#else
constexpr bool DEVELOPER_TOOLS = false;
#endif

// Serves the embedded page's files to the window. A path that embedded_page::find cannot resolve
// is answered with that lookup's error message. A found file carries its bytes and content type,
// and it is marked as HTML when the type begins with "text/html", as "text/html; charset=utf-8"
// does.
std::expected<platform::PageFile, std::string> serve_page(std::string_view path) {
  auto found = embedded_page::find(path);
  if (!found) return std::unexpected(found.error().message);
  platform::PageFile file;
  file.bytes = std::move(found->bytes);
  file.content_type = std::string(found->asset->content_type);
  file.html = file.content_type.starts_with("text/html");
  return file;
}

// Never destroyed: an asynchronous command may still be using it while the process ends.
platform::DesktopAppHandle& app_handle() {
  // Allocated on the first call and never deleted, so every call returns the same handle.
  static auto* handle = new platform::DesktopAppHandle();
  return *handle;
}

// Copies the context's window and page settings, then creates the window with a sink for bridge
// messages and a close handler. On success the window becomes the handle's parent; on failure the
// creation's error is returned.
std::expected<void, std::string> open_main_window(Desktop& desktop) {
  const WindowConfig& w = desktop.context->window;
  platform::WindowSettings window;
  window.label = w.label;
  window.title = w.title;
  window.width = w.width;
  window.height = w.height;
  window.min_width = w.min_width;
  window.min_height = w.min_height;
  window.icon_rgba = desktop.context->icon;
  window.icon_size = ICON_SIZE;

  platform::PageSettings page;
  page.scheme = std::string(PAGE_SCHEME);
  page.host = std::string(PAGE_HOST);
  page.content_security_policy = desktop.context->content_security_policy;
  page.serve = &serve_page;
  page.developer_tools = DEVELOPER_TOOLS;
  page.bridge_script = std::string(bridge_script());
  // Outlives the window while an asynchronous command still holds one of its requests.
  auto memory = std::make_shared<AnswerMemory>();
  page.on_committed = [memory] { memory->page_committed(); };

  // For each bridge message, the instance prefix is split off and the reply is shared so every
  // copy of the responder reaches it. The answer then passes through this window's answer memory
  // before it is sent.
  auto sink = [&desktop, memory](std::string message, platform::Reply reply) {
    BridgeRequest request = read_bridge_request(std::move(message));
    auto shared = std::make_shared<platform::Reply>(std::move(reply));
    Responder responder(
        Responder::DeliverAnswer(
            [shared, memory, instance = std::move(request.instance)](std::string text, std::string command, bool ok) {
              // An undeliverable reply is dropped before crossing, so the memory records only
              // answers that were actually sent.
              if (!shared->deliverable()) return;
              shared->send(memory->crossing(instance, command, ok, std::move(text)));
            }),
        &platform::run_on_main);
    answer_request(desktop.env, request.body, std::move(responder));
  };
  // Captures desktop by reference: the Desktop lives in run_desktop's frame for the whole run of
  // the loop.
  auto on_close = [&desktop] {
    if (auto* main = find_window(desktop, MAIN_WINDOW)) hide_on_close(desktop, *main);
  };
  DROVANE_TRY(created, platform::WebWindow::create(window, std::move(page), sink, on_close));
  desktop.window = std::move(*created);
  // The handle points at the window during the run; run_desktop resets it to null after the loop
  // ends.
  desktop.handle->set_parent(desktop.window.get());
  return {};
}

// Filled by the context thread and read by desktop_main only after pthread_join, which orders the
// two threads.
struct ContextJob {
  std::optional<AppContext> context;
  bool failed = false;
};

void* build_context_on_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), CONTEXT_THREAD_NAME);
  try {
    job->context = build_app_context();
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

int run_desktop(const AppContext& context, const DesktopSeams& seams) {
  // If this fails, "Could not start Tollerwick: <error>" is printed and the function returns 101.
  auto app = platform::Application::create(context.identifier);
  if (!app) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(START_FAILED.size()), START_FAILED.data(),
                 app.error().c_str());
    return STATUS_START_FAILED;
  }
  Desktop desktop;
  desktop.context = &context;
  desktop.app = app->get();
  desktop.handle = &app_handle();
  desktop.env.app = desktop.handle;
  desktop.env.open_web_address = &platform::open_web_address;
  desktop.env.spawn = [](std::function<void()> task) { return platform::TaskPool::shared().spawn(std::move(task)); };
  desktop.env.spawn_cloud = [](std::function<void()> task) {
    // One worker, first come first served; never torn down, like the shared pool.
    static auto* strand = new platform::TaskPool(1, 1);
    return strand->spawn(std::move(task));
  };
  desktop.env.credentials = platform::secret_service_store(std::string(context.identifier),
                                                              std::string(account::STORE_ACCOUNT));

  // Runs once the application is ready: first the window, then the status-bar icon, then the test
  // seam. The first failure is returned with its error, and on_ready is not reached.
  auto ready = [&]() -> std::expected<void, std::string> {
    DROVANE_CHECK(open_main_window(desktop));
    DROVANE_CHECK(setup_skill_menu(desktop));
    if (seams.on_ready) seams.on_ready(desktop);
    return {};
  };
  // The second handler answers a reopen, such as a second launch, by showing the window.
  const int status = (*app)->run(ready, [&desktop] { show_on_reopen(desktop); });
  // Cleared after the loop so that the never-destroyed handle keeps no pointer into the Desktop
  // that is about to go out of scope.
  desktop.handle->set_parent(nullptr);
  return status;
}

int desktop_main(int, char**) {
  platform::http_global_init();  // before any thread starts
  // The context is built away from the main thread, on a stack as large as its construction may need.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, &build_context_on_thread, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno, hence strerror(started).
  if (started != 0) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(THREAD_FAILED.size()), THREAD_FAILED.data(),
                 std::strerror(started));
    return STATUS_START_FAILED;
  }
  pthread_join(thread, nullptr);
  // failed covers an exception; an empty context covers a thread that returned without setting
  // one.
  if (job.failed || !job.context) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(CONTEXT_FAILED.size()), CONTEXT_FAILED.data());
    return STATUS_START_FAILED;
  }
  // Compares against the entry's own constants, so a context with any other identifier or version
  // exits with status 1 before any window opens.
  if (!build_identity_check(*job.context, ENTRY_IDENTIFIER, ENTRY_VERSION)) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(IDENTITY_MISMATCH.size()), IDENTITY_MISMATCH.data());
    return STATUS_IDENTITY_MISMATCH;
  }
  return run_desktop(*job.context);
}

}  // namespace tollerwick_drovane
