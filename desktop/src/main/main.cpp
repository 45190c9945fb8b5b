// Kestrune's entry point: the web-view application with the private scheme, the setup step that
// creates the panel and the terminal table, and the command table; the fixed application record is
// built on a thread of its own with a large stack.
#include "desktop/src/main/application.hpp"
#include "desktop/src/main/commands.hpp"
#include "desktop/src/panel/panel.hpp"
#include "desktop/src/terminal/terminal.hpp"
#include "pages.hpp"  // the page store generated for this program
#include "shell/app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

using namespace kestrune;

namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

struct ConfigJob {
  const shell::PageStore* pages;
  std::optional<shell::AppConfig> config;
};

void* build_config(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->config = desktop::app_config(*job->pages);
  } catch (const std::exception&) {
    job->config.reset();
  }
  return nullptr;
}

[[noreturn]] void stop(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::exit(101);
}

shell::AppConfig config_on_own_thread(const shell::PageStore& pages) {
  ConfigJob job{&pages, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_config, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  if (!job.config) stop("failed to create the generated context");
  return std::move(*job.config);
}

Result<void> setup(shell::App& app) {
  // Warnings go to a facade with no sink installed.
  auto panel = panel::Panel::create(app.resource_dir(), app.data_dir());
  if (!panel) return panel.error();
  app.manage(std::shared_ptr<panel::Panel>(std::move(*panel)));
  app.manage(std::make_shared<terminal::Terminal>());
  return {};
}

}  // namespace

int main() {
  shell::App app(config_on_own_thread(kestrune::desktop::pages()));
  app.register_scheme(
      std::string(desktop::kPrivateScheme),
      [&app](shell::SchemeRequest request, shell::SchemeResponder responder) {
        auto panel = app.state<panel::Panel>();
        if (!panel) return void(responder.respond({.status = 500, .headers = {}, .body = {}}));
        panel::respond(**panel, std::move(request), std::move(responder));
      },
      // Only the desktop page may frame the console: its adapter posts to any parent.
      {std::string(desktop::kMainWindow)});
  app.set_setup(setup);
  desktop::register_commands(app);

  auto ran = app.run();
  if (!ran) {
    const auto& message = ran.error().message;
    if (message.starts_with(shell::App::kSetupFailed)) stop("Failed to setup app: " + message);
    stop("could not launch Kestrune: " + message);
  }
  return 0;
}
