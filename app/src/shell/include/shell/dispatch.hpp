// The dispatch of the page's named commands: the fixed table, the argument readers, where each handler
// runs, and the one answer every request gets.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "build_settings/settings.hpp"
#include "platform/credential_store.hpp"
#include "skill_monitor/app_handle.hpp"

namespace tollerwick_drovane {

namespace text {
inline constexpr std::string_view OPEN_WEBSITE_FAILED = "Could not open website";
inline constexpr std::string_view OPEN_DOWNLOADS_FAILED = "Could not open downloads";
// Only a hand-made message can be malformed; the page's bridge always sends a well-formed request.
inline constexpr std::string_view MALFORMED_REQUEST = "Malformed command request";
}  // namespace text

// A handler's result: the JSON text of its value, or its error text.
using CommandResult = std::expected<std::string, std::string>;

// The `{"ok":true,"value":…}` / `{"ok":false,"error":"…"}` text the page's call resolves with.
std::string envelope(CommandResult reply);

// How an envelope that carries a value begins.
inline constexpr std::string_view ENVELOPE_OK = R"({"ok":true,"value":)";

// Carries one request's answer back. However many copies exist, exactly one answer is delivered, always
// through `to_main`: the first `answer`, or, when the last copy goes unanswered (a task that was dropped or
// died), the generic failure text.
class Responder {
 public:
  using Deliver = std::function<void(const std::string& envelope)>;
  // Also told the command the request named (empty: none could be read) and whether the handler gave a value.
  using DeliverAnswer = std::function<void(std::string envelope, std::string command, bool ok)>;
  using ToMain = std::function<void(std::function<void()>)>;

  Responder(Deliver deliver, ToMain to_main);
  Responder(DeliverAnswer deliver, ToMain to_main);
  void answer(CommandResult reply) const;
  // The command the request named; set once it is read, before any answer.
  void about(std::string_view command) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Where a command's handler runs. Sync: on the main thread, answered before the dispatch returns, so the
// window, the tray and every WebKit call wait behind it; only for a handler that never waits and, with a
// project at the 10,000-event cap, holds the thread under 8 ms with its answer handed over. Async: on the
// pool (or the cloud strand), answered from there; for anything that reads a whole store or feed, or waits
// for a dialog, the secret store, the network or a lock another command may hold long.
enum class Run { Sync, Async };

// What the handlers run against: the application handle, the browser opener and the async runtime.
struct DispatchEnv {
  skill_monitor::AppHandle* app = nullptr;
  std::function<bool(const std::string& address)> open_web_address;
  std::function<bool(std::function<void()> task)> spawn;  // false: the task was not taken
  // The cloud strand: one serial executor for every holder of the cloud lock, so a request waiting up to
  // 15 s for the service pins one thread, not the pool's, and status reads queue behind it in order.
  // Unset: those rows go to `spawn` like the others.
  std::function<bool(std::function<void()> task)> spawn_cloud;
  // The account connection's secret store (null: none could be formed) and the update document's address.
  std::shared_ptr<platform::CredentialStore> credentials;
  std::string update_document = std::string(build::UPDATE_DOCUMENT);
};

struct CommandInfo {
  std::string_view name;
  Run run;
};

// The rows of the table in the order they are listed.
std::span<const CommandInfo> command_table();

// "Command <name> not found": what a name outside the table is answered with.
std::string not_found(std::string_view name);

// Main thread. False for a name outside the table (nothing answered); true when the request is the
// table's, answered now (synchronous row) or later from its task (asynchronous row).
bool dispatch_command(const DispatchEnv& env, std::string_view name, const nlohmann::json& args,
                      Responder responder);

// One request from the page's bridge, `{"cmd": name, "args": {…}}` as JSON text, read with the strict
// reader and answered exactly once.
void answer_request(const DispatchEnv& env, std::string_view request, Responder responder);

}  // namespace tollerwick_drovane
