// The desktop's state for the console: the active configuration and its file, and the console
// router built from it. Every change goes through configure(), which builds the new console
// first and only then writes the file and swaps router and configuration, one call at a time.
// The private scheme's handler, respond(), serves the editor pages and relays everything else to
// a clone of the router, so a request keeps the console it started with.
#pragma once

#include "console/src/web/web.hpp"
#include "desktop/src/panel/config.hpp"
#include "platform/result.hpp"
#include "shell/scheme.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace kestrune::panel {

inline constexpr std::string_view kSampleFallback = "Kestrune workspace unavailable; using sample";
inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// A warning-level event: its message and its `error` field.
using Warn = std::function<void(std::string_view message, std::string_view error)>;

// The console router of a configuration, with `console_dir` the console's resource folder (it
// holds "sample" and "vendor/monaco/vs"). Reads the file system (roots, identity), writes nothing.
Result<web::SharedRouter> build_router(const std::filesystem::path& console_dir,
                                       const Config& config);

class Panel {
 public:
  // From the directories the shell reports (either may be its error). The stored configuration
  // is used when it builds; otherwise the sample is served and the file is left alone. Fails
  // only when a directory is unknown or the sample itself cannot be built.
  static Result<std::unique_ptr<Panel>> create(const Result<std::filesystem::path>& resource_dir,
                                               const Result<std::filesystem::path>& data_dir,
                                               Warn warn = {});

  Result<web::SharedRouter> build(const Config& config) const {
    return build_router(console_dir_, config);
  }

  // Without a configuration: the active one. With one: build, write the file, swap, and return
  // the now active configuration. A failure changes nothing in memory.
  Result<Config> configure(std::optional<Config> config);

  // A clone of the current router; the lock is held only for the copy.
  web::SharedRouter router() const;

  const std::filesystem::path& console_dir() const { return console_dir_; }
  const std::filesystem::path& config_path() const { return config_path_; }

 private:
  Panel(std::filesystem::path console_dir, std::filesystem::path config_path);
  Result<Config> apply(const Config& config);
  Config active() const;

  std::filesystem::path console_dir_;
  std::filesystem::path config_path_;
  mutable std::shared_mutex router_mutex_;
  web::SharedRouter router_;
  mutable std::shared_mutex config_mutex_;
  Config active_config_;
  std::mutex lock_;  // serialises configure()
  bool poisoned_ = false;
};

inline constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// The editor pages' policy: no frame-ancestors clause, so the desktop page may frame them.
inline constexpr std::string_view kEditorPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "img-src 'self' data:; worker-src 'self' blob:; connect-src 'self'";
// Removed from the console's policy: the console is shown inside the desktop page's frame.
inline constexpr std::string_view kNoFraming = "; frame-ancestors 'none'";

// The private scheme's handler. Returns at once; the answer comes later, from a runtime worker,
// through the responder.
void respond(const Panel& panel, shell::SchemeRequest request, shell::SchemeResponder responder);

// The asynchronous part of respond(), given the router clone taken at entry.
boost::asio::awaitable<shell::SchemeResponse> answer(web::SharedRouter router,
                                                     shell::SchemeRequest request);

// The compiled-in desktop files that the handler serves: "panel-adapter.js",
// "workspace-editor.html", "workspace-editor.js", "workspace-editor.css".
std::string_view panel_asset(std::string_view name);

}  // namespace kestrune::panel
