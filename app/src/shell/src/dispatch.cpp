/*
 * Turns a page request (JSON text with a "cmd" string and optional "args") into one JSON envelope
 * delivered back on the main thread. answer_request parses the request and passes the name to
 * dispatch_command. dispatch_command looks the name up in the ROWS table and runs its handler
 * either inline or as a task on env.spawn, or on env.spawn_cloud for rows that take the cloud
 * lock. Handlers read their arguments through Args, call the monitor, account or update code, and
 * turn the outcome into JSON text through the value overloads. Every copy of a Responder shares
 * one State, so the first answer wins, and a request that is never answered still gets the generic
 * error.
 */
#include "shell/dispatch.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <utility>

#include "account/games.hpp"
#include "account/sign_in.hpp"
#include "build_settings/settings.hpp"
#include "skill_monitor/cloud/consent.hpp"
#include "skill_monitor/cloud/history.hpp"
#include "skill_monitor/cloud/removal.hpp"
#include "skill_monitor/cloud/state.hpp"
#include "skill_monitor/cloud/sync.hpp"
#include "skill_monitor/error.hpp"
#include "skill_monitor/feed.hpp"
#include "skill_monitor/history.hpp"
#include "skill_monitor/hook_setup.hpp"
#include "skill_monitor/packages/install.hpp"
#include "skill_monitor/packages/recovery.hpp"
#include "skill_monitor/packages/records.hpp"
#include "skill_monitor/packages/remove.hpp"
#include "skill_monitor/projects.hpp"
#include "support/json_fields.hpp"
#include "support/strict_json.hpp"
#include "support/try.hpp"
#include "update/update_check.hpp"

namespace tollerwick_drovane {

using nlohmann::json;

namespace {

// Compact output (indent -1) with non-ASCII kept as is. Invalid UTF-8 inside strings is replaced
// with the replacement character instead of throwing, so an odd byte in a result can't turn a
// reply into an exception.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Built once, on the first call. Callers copy the reference into std::unexpected.
const std::string& generic() {
  static const std::string text(skill_monitor::text::GENERIC);
  return text;
}

}  // namespace

// A success reply is already JSON text and is spliced after ENVELOPE_OK, then closed with '}'. An
// error string is dumped as a JSON string, so the error "x" becomes {"ok":false,"error":"x"}.
std::string envelope(CommandResult reply) {
  if (reply) {
    // A feed answer at the cap is megabytes, composed with room to spare: wrapped in place, not copied.
    std::string out = std::move(*reply);
    // Reserving first means that inserting the prefix at the front and appending the brace cost at
    // most one reallocation of the large buffer.
    out.reserve(ENVELOPE_OK.size() + out.size() + 1);
    out.insert(0, ENVELOPE_OK);
    out += '}';
    return out;
  }
  return std::string(R"({"ok":false,"error":)") + dump(reply.error()) + "}";
}

// Shared through a shared_ptr by every copy of a Responder, including the copies captured by pool
// tasks.
struct Responder::State {
  DeliverAnswer deliver;
  ToMain to_main;
  std::string command;
  // Set by the first send, from whichever thread gets there first.
  std::atomic<bool> answered{false};

  void send(CommandResult reply) {
    // exchange returns the previous value, so only the first of repeated or concurrent answers
    // goes on. Every later answer is silently dropped.
    if (answered.exchange(true)) return;
    // Read before the reply is moved into envelope.
    const bool ok = reply.has_value();
    // The envelope is built on the answering thread. The posted task holds its own copies of
    // deliver and command, so it does not depend on State still being alive when the main thread
    // runs it.
    to_main([deliver = deliver, text = envelope(std::move(reply)), command = command, ok]() mutable {
      deliver(std::move(text), std::move(command), ok);
    });
  }

  ~State() {
    // Runs when the last Responder copy is released. If no handler answered, for example because a
    // task was dropped, the page still receives the generic error.
    if (!answered.load()) send(std::unexpected(generic()));
  }
};

Responder::Responder(Deliver deliver, ToMain to_main) : state_(std::make_shared<State>()) {
  // The plain Deliver form discards the command name and the ok flag and passes on only the
  // envelope text.
  state_->deliver = [deliver = std::move(deliver)](std::string text, std::string, bool) { deliver(text); };
  state_->to_main = std::move(to_main);
}

Responder::Responder(DeliverAnswer deliver, ToMain to_main) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
  state_->to_main = std::move(to_main);
}

// Must happen before the answer: send copies the command at the moment it runs, so a name set
// later is not reported.
void Responder::about(std::string_view command) const { state_->command = std::string(command); }

void Responder::answer(CommandResult reply) const { state_->send(std::move(reply)); }

// For example, "frob" gives "Command frob not found".
std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

namespace {

// The argument readers. A refusal names the key and the command and says why, before any handler runs.
class Args {
 public:
  // Holds references. The JSON and the command text must outlive the Args; run_contained keeps
  // both alive for the whole handler call.
  Args(const json& object, std::string_view command) : object_(object), command_(command) {}

  // An absent key and a present key of the wrong type produce different messages, both prefixed
  // with the key and the command.
  std::expected<std::string, std::string> text(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_string()) return std::unexpected(mistyped(key, *v, "a string"));
    return v->get<std::string>();
  }

  std::expected<bool, std::string> flag(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_boolean()) return std::unexpected(mistyped(key, *v, "a boolean"));
    return v->get<bool>();
  }

  // Never echoes what it was given: the record holds the token.
  std::expected<account::Config, std::string> connection(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    auto read = account::config_from_json(*v);
    // Only the reader's message is added after the prefix; the given value is not shown.
    if (!read) return std::unexpected(prefix(key) + read.error());
    return std::move(*read);
  }

  // out starts empty and is returned unchanged when args is not an object. When
  // read_optional_string returns false, the result is reported as a wrong type and shows the value
  // stored under the key.
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    std::optional<std::string> out;
    if (object_.is_object() && !support::json::read_optional_string(object_, std::string(key).c_str(), out)) {
      return std::unexpected(mistyped(key, *find(key), "a string"));
    }
    return out;
  }

 private:
  // Args that are not an object make every key look absent, so required readers report a missing
  // key rather than a type error.
  const json* find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  std::string prefix(std::string_view key) const {
    // For example, key projectId and command monitor_feed give "invalid args `projectId` for
    // command `monitor_feed`: ".
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: ";
  }

  std::string missing(std::string_view key) const {
    // The full text names the command and key twice: once in the prefix and once in "command
    // monitor_feed missing required key projectId".
    return prefix(key) + "command " + std::string(command_) + " missing required key " + std::string(key);
  }

  // Scalars echo their value. Arrays are called a sequence, and every other type, objects
  // included, is called a map.
  static std::string shown(const json& v) {
    switch (v.type()) {
      case json::value_t::null: return "null";
      case json::value_t::boolean: return "boolean `" + dump(v) + "`";
      case json::value_t::number_integer:
      case json::value_t::number_unsigned: return "integer `" + dump(v) + "`";
      case json::value_t::number_float: return "floating point `" + dump(v) + "`";
      case json::value_t::string: return "string " + dump(v);
      case json::value_t::array: return "sequence";
      default: return "map";
    }
  }

  std::string mistyped(std::string_view key, const json& v, std::string_view expected) const {
    // For example, projectId = 5 gives "...invalid type: integer `5`, expected a string".
    return prefix(key) + "invalid type: " + shown(v) + ", expected " + std::string(expected);
  }

  const json& object_;
  std::string_view command_;
};

// The handlers' results in the form the page gets them.
CommandResult value(const skill_monitor::Result<json>& r) {
  // On success the JSON value is serialized compactly. On failure only the error's message reaches
  // the page.
  if (!r) return std::unexpected(r.error().message);
  return dump(*r);
}
CommandResult value(const skill_monitor::Result<std::string>& r) {
  if (!r) return std::unexpected(r.error().message);
  // The string is wrapped in json first, so the page receives a quoted, escaped JSON string rather
  // than raw text.
  return dump(json(*r));
}
CommandResult value(const skill_monitor::Result<bool>& r) {
  if (!r) return std::unexpected(r.error().message);
  // Written as the JSON literals true and false.
  return *r ? std::string("true") : std::string("false");
}
CommandResult value(const skill_monitor::Result<void>& r) {
  if (!r) return std::unexpected(r.error().message);
  // A result with no value becomes JSON null, so the envelope's result slot is always valid JSON.
  return std::string("null");
}

using Handler = CommandResult (*)(const Args&, const DispatchEnv&);

// A handler that reads the project id and hands it to the monitor.
template <auto Command>
CommandResult for_project(const Args& args, const DispatchEnv& env) {
  // Command is a function pointer fixed at compile time, so each table row that uses this gets its
  // own instantiation with the same shape.
  DROVANE_TRY(id, args.text("projectId"));
  return value(Command(*env.app, *id));
}

// At the event cap a poll reads and prints megabytes; it runs on the pool like the asynchronous rows, and
// its answer, already JSON text, reaches the page on the main thread all the same.
CommandResult feed(const Args& args, const DispatchEnv& env) {
  DROVANE_TRY(id, args.text("projectId"));
  // The feed text is already JSON, so it is returned as is. It does not pass through value, which
  // would parse-free but re-dump megabytes.
  auto text = skill_monitor::monitor_feed_text(*env.app, *id);
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

// Takes no arguments; any keys the request carries are ignored.
CommandResult status(const Args&, const DispatchEnv& env) { return value(skill_monitor::monitor_status(*env.app)); }

CommandResult pick_project(const Args&, const DispatchEnv& env) {
  return value(skill_monitor::monitor_pick_project(*env.app));
}

CommandResult set_paused(const Args& args, const DispatchEnv& env) {
  DROVANE_TRY(id, args.text("projectId"));
  DROVANE_TRY(paused, args.flag("paused"));
  return value(skill_monitor::monitor_set_paused(*env.app, *id, *paused));
}

CommandResult open_address(const DispatchEnv& env, std::string_view address, std::string_view failure) {
  // A missing opener and an opener that returns false both give the caller's failure text. Success
  // is JSON null.
  if (!env.open_web_address || !env.open_web_address(std::string(address))) {
    return std::unexpected(std::string(failure));
  }
  return std::string("null");
}

CommandResult open_website(const Args&, const DispatchEnv& env) {
  return open_address(env, build::HOME_PAGE, text::OPEN_WEBSITE_FAILED);
}

CommandResult open_downloads(const Args&, const DispatchEnv& env) {
  return open_address(env, build::DOWNLOAD_PAGE, text::OPEN_DOWNLOADS_FAILED);
}

// info is what command_table exposes. handler and cloud_strand are used only inside dispatch.
struct Row {
  CommandInfo info;
  Handler handler;
  bool cloud_strand = false;  // holds the cloud lock: runs on the strand, not the pool
};

// The account commands and the update check: they wait for the secret store or the network.
CommandResult value(const account::Result<json>& r) {
  // Account errors are plain strings, unlike the monitor's errors, which carry a message field;
  // hence these separate overloads.
  if (!r) return std::unexpected(r.error());
  return dump(*r);
}
CommandResult value(const account::Result<bool>& r) {
  if (!r) return std::unexpected(r.error());
  return *r ? std::string("true") : std::string("false");
}
CommandResult value(const account::Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return std::string("null");
}

// Built fresh on each call from the env's credentials and web opener.
account::AccountEnv account_env(const DispatchEnv& env) { return {env.credentials, env.open_web_address}; }

template <auto Command>
CommandResult for_account(const Args&, const DispatchEnv& env) {
  return value(Command(account_env(env)));
}

CommandResult save_connection(const Args& args, const DispatchEnv& env) {
  DROVANE_TRY(connection, args.connection("connection"));
  return value(account::save_connection(account_env(env), std::move(*connection)));
}

CommandResult begin_login(const Args& args, const DispatchEnv& env) {
  DROVANE_TRY(base, args.text("base"));
  DROVANE_TRY(dashboard, args.text("dashboard"));
  return value(account::begin_login(account_env(env), *base, *dashboard));
}

CommandResult check_updates(const Args&, const DispatchEnv& env) {
  // Only the env's update_document is passed; the request's arguments are not read.
  return value(update::check_updates(env.update_document));
}

// Monitor commands whose handlers take the application handle they may show a dialog through.
CommandResult pick_plugin_root(const Args& args, const DispatchEnv& env) {
  DROVANE_TRY(id, args.text("projectId"));
  return value(skill_monitor::monitor_pick_plugin_root(*env.app, *id));
}

CommandResult save_export(const Args& args, const DispatchEnv& env) {
  DROVANE_TRY(id, args.text("projectId"));
  return value(skill_monitor::monitor_save_export(*env.app, *id));
}

// Forgetting holds the cloud lock for its guard, so it runs on the cloud strand like the cloud commands.
skill_monitor::Result<json> remove_project(const skill_monitor::AppHandle& app, std::string_view id) {
  // Adapts the cloud removal to the (app, id) shape that for_project expects, supplying the cloud
  // sharing guard and the package forget guard.
  return skill_monitor::cloud::monitor_remove_project(app, id, skill_monitor::cloud::removal_guard,
                                                      skill_monitor::packages::forget_guard);
}

namespace packages = skill_monitor::packages;
namespace cloud = skill_monitor::cloud;

// Passes the credential store as a raw pointer taken from the env's credentials.
cloud::CloudEnv cloud_env(const DispatchEnv& env) { return {env.app, env.credentials.get()}; }

// Passes the credential store as a raw pointer.
CommandResult games(const Args&, const DispatchEnv& env) { return value(account::games(env.credentials.get())); }

CommandResult cloud_games(const Args&, const DispatchEnv& env) {
  return value(cloud::monitor_cloud_games(cloud_env(env)));
}

CommandResult cloud_quote(const Args& args, const DispatchEnv& env) {
  DROVANE_TRY(game, args.text("gameId"));
  return value(cloud::monitor_cloud_quote(cloud_env(env), *game));
}

// A cloud command whose only argument is the project.
template <auto Command>
CommandResult for_cloud_project(const Args& args, const DispatchEnv& env) {
  // Same shape as for_project, but the handler receives the cloud environment instead of the bare
  // app handle.
  DROVANE_TRY(id, args.text("projectId"));
  return value(Command(cloud_env(env), *id));
}

CommandResult cloud_enable(const Args& args, const DispatchEnv& env) {
  DROVANE_TRY(id, args.text("projectId"));
  DROVANE_TRY(game, args.text("gameId"));
  DROVANE_TRY(rate, args.text("rateVersion"));
  DROVANE_TRY(balance, args.flag("allowBalance"));
  // All four arguments are required; allowBalance must be a JSON boolean, not a string.
  return value(cloud::monitor_cloud_enable(cloud_env(env), *id, *game, *rate, *balance));
}

CommandResult cloud_set_automatic(const Args& args, const DispatchEnv& env) {
  DROVANE_TRY(id, args.text("projectId"));
  DROVANE_TRY(automatic, args.flag("automatic"));
  return value(cloud::monitor_cloud_set_automatic(cloud_env(env), *id, *automatic));
}

// The page sends the tick no arguments; whatever keys a request carries are not read.
CommandResult cloud_tick(const Args&, const DispatchEnv& env) {
  return value(cloud::monitor_cloud_tick(cloud_env(env)));
}

CommandResult cloud_history(const Args& args, const DispatchEnv& env) {
  DROVANE_TRY(id, args.text("projectId"));
  DROVANE_TRY(cursor, args.optional_text("cursor"));
  // An absent cursor reaches the handler as an empty optional. A cursor that is present but not a
  // string is refused as mistyped.
  return value(cloud::monitor_cloud_history(cloud_env(env), *id, *cursor));
}

// A package command that names a second text besides the project.
template <auto Command>
CommandResult for_project_and(const Args& args, const DispatchEnv& env, std::string_view key) {
  // key differs per row: previewId for install, name for remove and forget.
  DROVANE_TRY(id, args.text("projectId"));
  DROVANE_TRY(second, args.text(key));
  return value(Command(*env.app, *id, *second));
}

CommandResult package_install(const Args& args, const DispatchEnv& env) {
  return for_project_and<&packages::monitor_skill_package_install>(args, env, "previewId");
}
CommandResult package_remove(const Args& args, const DispatchEnv& env) {
  return for_project_and<&packages::monitor_skill_package_remove>(args, env, "name");
}
CommandResult package_forget(const Args& args, const DispatchEnv& env) {
  return for_project_and<&packages::monitor_skill_package_forget>(args, env, "name");
}

// Short aliases that keep each table row on one line.
constexpr auto S = Run::Sync;
constexpr auto A = Run::Async;

// One row per command. A new command is S only when it keeps the main thread's budget (see Run) at the
// event cap; in doubt it is A. A row that takes the cloud lock is marked true, so it queues on the strand.
const std::array ROWS = {
    Row{{"monitor_status", S}, &status},
    Row{{"monitor_feed", A}, &feed},
    Row{{"monitor_pick_project", A}, &pick_project},
    Row{{"monitor_select_project", S}, &for_project<&skill_monitor::monitor_select_project>},
    Row{{"monitor_set_paused", S}, &set_paused},
    Row{{"monitor_pick_plugin_root", A}, &pick_plugin_root},
    Row{{"monitor_hook_preview", S}, &for_project<&skill_monitor::monitor_hook_preview>},
    Row{{"monitor_install_hooks", S}, &for_project<&skill_monitor::monitor_install_hooks>},
    Row{{"monitor_uninstall_hooks", S}, &for_project<&skill_monitor::monitor_uninstall_hooks>},
    Row{{"monitor_report_preview", S}, &for_project<&skill_monitor::monitor_report_preview>},
    Row{{"monitor_clear_history", S}, &for_project<&skill_monitor::monitor_clear_history>},
    Row{{"monitor_export_history", S}, &for_project<&skill_monitor::monitor_export_history>},
    Row{{"monitor_save_export", A}, &save_export},
    Row{{"monitor_remove_project", A}, &for_project<&remove_project>, true},
    Row{{"monitor_skill_packages", S}, &for_project<&packages::monitor_skill_packages>},
    Row{{"monitor_skill_package_preview", A}, &for_project<&packages::monitor_skill_package_preview>},
    Row{{"monitor_skill_package_install", S}, &package_install},
    Row{{"monitor_skill_package_remove", S}, &package_remove},
    Row{{"monitor_skill_package_forget", S}, &package_forget},
    Row{{"open_website", S}, &open_website},
    Row{{"open_downloads", S}, &open_downloads},
    Row{{"settings", A}, &for_account<&account::settings>},
    Row{{"save_connection", A}, &save_connection},
    Row{{"begin_login", A}, &begin_login},
    Row{{"poll_login", A}, &for_account<&account::poll_login>},
    Row{{"disconnect", A}, &for_account<&account::disconnect>},
    Row{{"open_dashboard", A}, &for_account<&account::open_dashboard>},
    Row{{"games", A}, &games},
    Row{{"monitor_cloud_games", A}, &cloud_games, true},
    Row{{"monitor_cloud_quote", A}, &cloud_quote, true},
    Row{{"monitor_cloud_status", A}, &for_cloud_project<&cloud::monitor_cloud_status>, true},
    Row{{"monitor_cloud_enable", A}, &cloud_enable, true},
    Row{{"monitor_cloud_disable", A}, &for_cloud_project<&cloud::monitor_cloud_disable>, true},
    Row{{"monitor_cloud_set_automatic", A}, &cloud_set_automatic, true},
    Row{{"monitor_cloud_sync", A}, &for_cloud_project<&cloud::monitor_cloud_sync>, true},
    Row{{"monitor_cloud_tick", A}, &cloud_tick, true},
    Row{{"monitor_cloud_history", A}, &cloud_history, true},
    Row{{"monitor_cloud_delete", A}, &for_cloud_project<&cloud::monitor_cloud_delete>, true},
    Row{{"check_updates", A}, &check_updates},
};

// Built once at static initialization by copying each row's name and run mode in table order, so
// command_table exposes the page-facing details without the handlers.
const std::array<CommandInfo, ROWS.size()> INFOS = [] {
  std::array<CommandInfo, ROWS.size()> infos{};
  for (std::size_t i = 0; i < ROWS.size(); ++i) infos[i] = ROWS[i].info;
  return infos;
}();

// A linear scan over the 39 rows, comparing names exactly and case-sensitively. If two rows shared
// a name, the first would win.
const Row* row(std::string_view name) {
  for (const Row& r : ROWS) {
    if (r.info.name == name) return &r;
  }
  return nullptr;
}

// Any exception from the argument readers or the handler becomes the generic error, so a throw on
// a pool thread never escapes the task. Messages name the command using the row's static name.
CommandResult run_contained(const Row& r, const json& args, const DispatchEnv& env) {
  try {
    return r.handler(Args(args, r.info.name), env);
  } catch (...) {
    return std::unexpected(generic());
  }
}

}  // namespace

// A view over static storage, valid for the life of the process.
std::span<const CommandInfo> command_table() { return INFOS; }

// Returns false only for an unknown name. True means the responder has answered or will answer.
bool dispatch_command(const DispatchEnv& env, std::string_view name, const json& args, Responder responder) {
  const Row* r = row(name);
  if (!r) return false;
  // Sync rows run on the calling thread, which answer_request expects to be the main thread's
  // budget.
  if (r->info.run == Run::Sync) {
    responder.answer(run_contained(*r, args, env));
    return true;
  }
  // The task owns copies of all it reads: the request may be long gone from the page's side.
  const auto& spawn = r->cloud_strand && env.spawn_cloud ? env.spawn_cloud : env.spawn;
  // An empty spawner and a spawner that returns false both count as not taken.
  const bool taken = spawn && spawn([r, args, env, responder] { responder.answer(run_contained(*r, args, env)); });
  // A refused task is still answered, with the generic error, so the page is not left waiting.
  if (!taken) responder.answer(std::unexpected(generic()));
  return true;
}

// Parse failure, a non-object request, and a missing or non-string cmd all end in the same
// malformed-request answer. That answer carries no command name.
void answer_request(const DispatchEnv& env, std::string_view request, Responder responder) {
  std::optional<json> parsed;
  // Exceptions from the parser are swallowed here, so a bad request falls through to the malformed
  // answer below.
  try {
    auto read = support::json::parse(request);
    if (read && read->is_object()) parsed = std::move(*read);
  } catch (...) {
  }
  const json* cmd = nullptr;
  if (parsed) {
    auto it = parsed->find("cmd");
    if (it != parsed->end() && it->is_string()) cmd = &*it;
  }
  if (!cmd) {
    responder.answer(std::unexpected(std::string(text::MALFORMED_REQUEST)));
    return;
  }
  const std::string name = cmd->get<std::string>();
  // Set before dispatch so that every later answer, including not-found and generic errors,
  // reports the command name.
  responder.about(name);
  // A missing "args" becomes an empty object, so handlers report missing keys. A present but
  // non-object "args" is passed as is, and Args then treats every key as absent.
  static const json NO_ARGS = json::object();
  auto args = parsed->find("args");
  const json& given = args == parsed->end() ? NO_ARGS : *args;
  try {
    // An unknown name gets the not-found text. A throw while dispatching, for example while
    // copying into the task, gets the generic error. If an answer was already sent, the
    // Responder's first-answer rule drops this one.
    if (!dispatch_command(env, name, given, responder)) responder.answer(std::unexpected(not_found(name)));
  } catch (...) {
    responder.answer(std::unexpected(generic()));
  }
}

}  // namespace tollerwick_drovane
