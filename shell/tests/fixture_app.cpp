// A small program on the shell for tests that drive a whole process (WebDriver): the test page
// store, one granted command and a private scheme.
#include "pages.hpp"
#include "shell/app.hpp"

#include <cstdio>

using namespace kestrune;
using namespace kestrune::shell;

int main() {
  AppConfig config;
  config.package = {.name = "ShellFixture",
                    .version = "0.1.0",
                    .identifier = "org.example.ShellFixture",
                    .description = "shell test program",
                    .authors = {"Tests"}};
  config.global_name = "__SHELL__";
  // Besides its own origin, the page may connect to ipc: and may frame documents of the kestrune:
  // scheme, which is registered below.
  config.policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "connect-src 'self' ipc:; frame-src kestrune:";
  config.pages = &shelltest::pages();
  config.windows = {{.label = "main",
                     .title = "Shell fixture",
                     .url = "index.html",
                     .size = {800, 600},
                     .min_size = Size{500, 400},
                     .background = Rgba{7, 9, 13, 255},
                     .navigation_filter = {}}};
  // The window label here has to equal the one in config.windows, as grants match names exactly.
  config.grants = Grants(std::vector<Grant>{{"echo", {"main"}}});
  App app(std::move(config));
  // Sends back the arguments as parsed and the label of the calling window, so a test can check
  // both from the page.
  app.sync_command("echo", [](App&, const Call& call) -> Result<Json> {
    return Json{{"args", call.args}, {"window", call.window}};
  });
  // Answers every request at once with the same document, whatever its path; the id "framed" gives
  // a test something to look for inside the frame.
  app.register_scheme(
      "kestrune",
      [](SchemeRequest, SchemeResponder responder) {
        responder.respond({.status = 200,
                           .headers = {{"Content-Type", "text/html; charset=utf-8"}},
                           .body = "<!doctype html><p id=\"framed\">framed</p>"});
      },
      {"main"});
  auto ran = app.run();
  // A failed launch ends with a message and exit code 101, which sets it apart from a normal end
  // with 0.
  if (!ran) {
    std::fprintf(stderr, "could not launch the fixture: %s\n", ran.error().message.c_str());
    return 101;
  }
  return 0;
}
