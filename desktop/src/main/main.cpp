// Kestrune's entry point: the fixed application record, built on a thread of its own with a large
// stack, then the shell's application with the program's scheme, setup step and commands.
#include "desktop/src/main/application.hpp"
#include "desktop/src/main/program.hpp"
#include "pages.hpp"  // the page store generated for this program
#include "shell/app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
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
  pthread_setname_np(pthread_self(), "gen-context");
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
  pthread_join(thread, nullptr);
  if (!job.config) stop("failed to create the generated context");
  return std::move(*job.config);
}

}  // namespace

int main() {
  shell::App app(config_on_own_thread(kestrune::desktop::pages()));
  desktop::assemble(app);

  auto ran = app.run();
  if (!ran) {
    const auto& message = ran.error().message;
    if (message.starts_with(shell::App::kSetupFailed)) stop("Failed to setup app: " + message);
    stop("could not launch Kestrune: " + message);
  }
  return 0;
}
