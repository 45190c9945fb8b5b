#include "desktop/src/main/program.hpp"

#include "desktop/src/main/application.hpp"
#include "desktop/src/main/commands.hpp"
#include "desktop/src/panel/panel.hpp"
#include "desktop/src/terminal/terminal.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>

namespace kestrune::desktop {

namespace {

// One line a warning, its field quoted so that no text of a file or path can break the line.
void warn_on_stderr(std::string_view message, std::string_view error) {
  auto quoted = nlohmann::json(std::string(error)).dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace);
  std::cerr << "WARN " << message << " error=" << quoted << std::endl;
}

}  // namespace

Result<void> setup(shell::App& app) {
  auto panel = panel::Panel::create(app.resource_dir(), app.data_dir(), warn_on_stderr);
  if (!panel) return panel.error();
  app.manage(std::shared_ptr<panel::Panel>(std::move(*panel)));
  app.manage(std::make_shared<terminal::Terminal>());
  return {};
}

void assemble(shell::App& app) {
  app.register_scheme(
      std::string(kPrivateScheme),
      [&app](shell::SchemeRequest request, shell::SchemeResponder responder) {
        auto panel = app.state<panel::Panel>();
        if (!panel) return void(responder.respond({.status = 500, .headers = {}, .body = {}}));
        panel::respond(**panel, std::move(request), std::move(responder));
      },
      // Only the desktop page may frame the console: its adapter posts to any parent, and a
      // loopback page in the IDE window must not receive proposals or capability URLs.
      {std::string(kMainWindow)});
  app.set_setup(setup);
  register_commands(app);
}

}  // namespace kestrune::desktop
