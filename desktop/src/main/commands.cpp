/*
 * Connects the commands that the window can call to the panel, terminal, file and IDE functions.
 * Each handler follows one path: fetch shared state if it needs any, read the arguments one at a
 * time, call the function, and turn its result into JSON. The first step that fails ends the
 * command, and its error is returned as it stands. Shared state is looked up when a command runs,
 * not at registration.
 */
#include "desktop/src/main/commands.hpp"

#include "desktop/src/main/ide.hpp"
#include "desktop/src/panel/config.hpp"
#include "desktop/src/panel/panel.hpp"
#include "desktop/src/terminal/files.hpp"
#include "desktop/src/terminal/terminal.hpp"

#include <vector>

namespace kestrune::desktop {

namespace asio = boost::asio;
using shell::App;
using shell::Args;
using shell::Call;
using shell::Json;

namespace {

// For functions that return nothing: success becomes JSON null and an error passes through
// unchanged.
Result<Json> done(const Result<void>& r) {
  if (!r) return r.error();
  return Json(nullptr);
}

// A Server, or the local machine for null; the reader's own text on a bad one, a key given twice
// included.
Result<terminal::Server> read_server(const Json& value, const std::vector<std::string>& repeated) {
  // The list of repeated keys travels beside the value because a parsed JSON object no longer
  // shows that a key was given twice.
  auto server = terminal::read_server(nlohmann::json(value), repeated);
  if (!server) return server.error();
  // Args only calls this for a present, non-null value.
  if (!*server) return fail("invalid type: null, expected a server");
  // Unwraps twice: first the Result, then the optional inside it, both checked above.
  return **server;
}

Result<panel::Config> read_config(const Json& value) { return panel::config_from_value(nlohmann::json(value)); }

// The bytes arrive as a list of numbers from 0 to 255. The string only carries them: it may hold
// NULs and need not be valid UTF-8.
Result<std::string> bytes_of(const Args& args) {
  auto bytes = args.required<std::vector<std::uint8_t>>("bytes");
  if (!bytes) return bytes.error();
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Result<std::string> workspace_home() {
  auto home = App::home_dir();
  if (!home) return home.error();
  return home->native();
}

// The names must match kDesktopCommands, from which grants() builds the window's permissions; a
// command added only here gets no grant there. Asynchronous handlers take their Call by value,
// since the coroutine can outlive the caller's copy. The lambdas capture nothing, and should stay
// so: a capture would live in the lambda object, not in the coroutine's frame.
void register_commands(App& app) {
  app.sync_command("configure", [](App& app, const Call& call) -> Result<Json> {
    // State comes before arguments, so a missing panel is reported even when the arguments are bad
    // too.
    auto panel = app.state<panel::Panel>();
    if (!panel) return panel.error();
    Args args(call);
    // The config may be left out; configure then receives an empty optional. A config that is
    // present but malformed is an error, not treated as absent.
    auto config = args.optional<panel::Config>("config", read_config);
    if (!config) return config.error();
    auto active = (*panel)->configure(std::move(*config));
    if (!active) return active.error();
    return Json(panel::to_value(*active));
  });

  app.sync_command("workspace_home", [](App&, const Call&) -> Result<Json> {
    auto home = workspace_home();
    if (!home) return home.error();
    return Json(std::move(*home));
  });

  // Registered as asynchronous although it never suspends: terminal_start is an ordinary call.
  // Server and path may be absent and are passed on as optionals, while id, rows and cols are
  // required. Arguments are read in a fixed order, so with several bad ones the first in that
  // order is reported.
  app.async_command("terminal_start", [](App& app, Call call) -> asio::awaitable<Result<Json>> {
    auto table = app.state<terminal::Terminal>();
    if (!table) co_return table.error();
    Args args(call);
    auto id = args.required<std::uint32_t>("id");
    if (!id) co_return id.error();
    auto server = args.optional<terminal::Server>("server", read_server);
    if (!server) co_return server.error();
    auto path = args.optional<std::string>("path");
    if (!path) co_return path.error();
    auto rows = args.required<std::uint16_t>("rows");
    if (!rows) co_return rows.error();
    auto cols = args.required<std::uint16_t>("cols");
    if (!cols) co_return cols.error();
    // The table is dereferenced twice, through the Result and then the pointer it holds; the other
    // arguments once.
    co_return done(terminal::terminal_start(**table, *id, *server, *path, *rows, *cols));
  });

  app.sync_command("terminal_read", [](App& app, const Call& call) -> Result<Json> {
    auto table = app.state<terminal::Terminal>();
    if (!table) return table.error();
    Args args(call);
    auto id = args.required<std::uint32_t>("id");
    if (!id) return id.error();
    auto out = terminal::terminal_read(**table, *id);
    if (!out) return out.error();
    return Json(terminal::to_json(*out));
  });

  app.sync_command("terminal_write", [](App& app, const Call& call) -> Result<Json> {
    auto table = app.state<terminal::Terminal>();
    if (!table) return table.error();
    Args args(call);
    auto id = args.required<std::uint32_t>("id");
    if (!id) return id.error();
    // Read after the id, so nothing is written to a terminal unless both arguments are valid.
    auto bytes = bytes_of(args);
    if (!bytes) return bytes.error();
    return done(terminal::terminal_write(**table, *id, std::move(*bytes)));
  });

  app.sync_command("terminal_resize", [](App& app, const Call& call) -> Result<Json> {
    auto table = app.state<terminal::Terminal>();
    if (!table) return table.error();
    Args args(call);
    auto id = args.required<std::uint32_t>("id");
    if (!id) return id.error();
    auto rows = args.required<std::uint16_t>("rows");
    if (!rows) return rows.error();
    auto cols = args.required<std::uint16_t>("cols");
    if (!cols) return cols.error();
    return done(terminal::terminal_resize(**table, *id, *rows, *cols));
  });

  app.sync_command("terminal_stop", [](App& app, const Call& call) -> Result<Json> {
    auto table = app.state<terminal::Terminal>();
    if (!table) return table.error();
    Args args(call);
    auto id = args.required<std::uint32_t>("id");
    if (!id) return id.error();
    return done(terminal::terminal_stop(**table, *id));
  });

  // Needs no terminal table, so it works whether or not a terminal was started. Unlike in
  // terminal_start, the path is required here.
  app.async_command("browse_directory", [](App&, Call call) -> asio::awaitable<Result<Json>> {
    Args args(call);
    auto server = args.optional<terminal::Server>("server", read_server);
    if (!server) co_return server.error();
    auto path = args.required<std::string>("path");
    if (!path) co_return path.error();
    // Server and path are moved into the call, as this handler has no use for them afterwards; a
    // null or absent server arrives as an empty optional.
    auto listing = co_await terminal::browse_directory(std::move(*server), std::move(*path));
    if (!listing) co_return listing.error();
    co_return Json(terminal::to_json(*listing));
  });

  app.async_command("read_workspace_file", [](App&, Call call) -> asio::awaitable<Result<Json>> {
    Args args(call);
    auto server = args.optional<terminal::Server>("server", read_server);
    if (!server) co_return server.error();
    auto path = args.required<std::string>("path");
    if (!path) co_return path.error();
    auto text = co_await terminal::read_workspace_file(std::move(*server), std::move(*path));
    if (!text) co_return text.error();
    co_return Json(std::move(*text));
  });

  app.async_command("write_workspace_file", [](App&, Call call) -> asio::awaitable<Result<Json>> {
    Args args(call);
    auto server = args.optional<terminal::Server>("server", read_server);
    if (!server) co_return server.error();
    auto path = args.required<std::string>("path");
    if (!path) co_return path.error();
    // All three arguments are checked before the write begins, so a call without text leaves the
    // file untouched.
    auto text = args.required<std::string>("text");
    if (!text) co_return text.error();
    co_return done(co_await terminal::write_workspace_file(std::move(*server), std::move(*path),
                                                           std::move(*text)));
  });

  app.async_command("open_ide", [](App& app, Call call) -> asio::awaitable<Result<Json>> {
    Args args(call);
    auto url = args.required<std::string>("url");
    if (!url) co_return url.error();
    // The App is held by reference across the suspension, here and in save_proposal, so it must
    // outlive commands still in progress.
    co_return done(co_await open_ide(app, std::move(*url)));
  });

  app.async_command("save_proposal", [](App& app, Call call) -> asio::awaitable<Result<Json>> {
    Args args(call);
    auto name = args.required<std::string>("name");
    if (!name) co_return name.error();
    auto text = args.required<std::string>("text");
    if (!text) co_return text.error();
    auto saved = co_await save_proposal(app, std::move(*name), std::move(*text));
    if (!saved) co_return saved.error();
    co_return Json(*saved);
  });

  // The shell supplies this handler itself; grants() lists its name, kDialogCommand, apart from
  // the desktop commands.
  app.add_dialog_command();
}

}  // namespace kestrune::desktop
