// The web-view application: a GTK main loop on the main thread, windows by label, the program's
// own origin (app://localhost) serving its page store, further private schemes answered
// asynchronously, the command bridge with its grants, the default menu, dialogs, the system
// opener, the standard directories and shared state by type. It knows no product: the program
// hands it records.
//
// Pages call window.<global_name>.core.invoke(name, args), a POST to ipc://localhost/<name>; the
// shell answers only calls whose Origin is the program's own and whose window the command is
// granted to, before anything runs, and rejects the page's promise with the refusal text.
//
// Threads: everything here runs on the main thread unless it says otherwise. Work goes to the
// platform Runtime; results come back with on_main (a source on the main context).
#pragma once

#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "shell/bridge.hpp"
#include "shell/page_store.hpp"
#include "shell/scheme.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kestrune::shell {

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct Size {
  int width = 0;
  int height = 0;
};

struct WindowRecord {
  std::string label;
  std::string title;
  // A path of the page store ("index.html"), or an absolute URL.
  std::string url;
  Size size;                     // the web view's own size; the menu bar sits outside it
  std::optional<Size> min_size;
  std::optional<Rgba> background;
  // Asked before every navigation of the window and its frames; refused ones leave it where it
  // is.
  std::function<bool(std::string_view url)> navigation_filter;
};

// An image of width x height pixels, 4 bytes each (red, green, blue, alpha), rows from the top.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct PackageInfo {
  std::string name;        // the application menu's name and the About title
  std::string version;
  std::string identifier;  // reverse-domain; names the data directory
  std::string description;
  std::vector<std::string> authors;
};

struct AppConfig {
  PackageInfo package;
  std::string app_scheme = "app";     // the program's origin is <scheme>://localhost
  std::string global_name;            // window.<global_name>.core.invoke in the pages
  // Sent with every HTML page of the store, the store's script digests added to script-src.
  std::string policy;
  const PageStore* pages = nullptr;
  std::vector<WindowRecord> windows;  // created when the loop is ready, in this order
  Grants grants;
  std::optional<Icon> icon;
};

class App;

// Commands: a sync one runs inside the dispatch on the main thread; an async one runs on the
// runtime and may take as long as it likes. Both answer a JSON value or an error text.
using SyncCommand = std::function<Result<Json>(App&, const Call&)>;
using AsyncCommand = std::function<platform::asio::awaitable<Result<Json>>(App&, Call)>;
// A main-thread command that answers later through `reply` (callable from any thread once).
using Reply = std::function<void(Result<Json>)>;
using DeferredCommand = std::function<void(App&, Call, Reply)>;

class Window {
 public:
  const std::string& label() const { return label_; }
  GtkWidget* widget() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  App& app() const { return *app_; }

  void navigate(std::string_view url);
  void focus();
  // Asks the page first (its beforeunload): a page with unsaved changes keeps the window until
  // the user agrees to discard them. A page that no longer answers is not asked.
  void close();
  std::string url() const;

 private:
  friend class App;
  void destroy();

  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* question_ = nullptr;  // the leave question while it is shown
  std::function<bool(std::string_view)> navigation_filter_;
  App* app_ = nullptr;
};

class App {
 public:
  static constexpr std::string_view kIpcScheme = "ipc";
  static constexpr std::string_view kSetupFailed = "error encountered during setup hook: ";
  static constexpr std::string_view kUnknownPath = "unknown path";
  static constexpr std::string_view kStateNotManaged = "state not managed";
  static constexpr std::string_view kDialogCommand = "plugin:dialog|open";

  explicit App(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- before start() ---
  // Requests of windows not in `windows` (when given) get an empty 403 and reach no handler.
  void register_scheme(std::string scheme, SchemeHandler handler,
                       std::vector<std::string> windows = {});
  void set_setup(std::function<Result<void>(App&)> setup);
  void sync_command(std::string name, SyncCommand fn);
  void async_command(std::string name, AsyncCommand fn);
  void deferred_command(std::string name, DeferredCommand fn);
  // The folder picker for pages, as the command "plugin:dialog|open" (still subject to grants).
  void add_dialog_command();

  // Builds the application, creates the start windows and runs the setup step. The error says
  // what failed (no display, a window, or kSetupFailed + the step's text).
  Result<void> start();
  // start(), then the main loop until the last window has closed.
  Result<void> run();
  // Closes every window as close() does; the loop ends once the last one has gone.
  void quit();

  // --- main thread ---
  // A window stays valid until it closes; look it up again after anything that may close it.
  Window* window(std::string_view label);
  Result<Window*> create_window(WindowRecord record);
  std::string origin() const;  // "app://localhost"
  const AppConfig& config() const { return config_; }

  // Opens a URL with the user's default application.
  Result<void> open_uri(const std::string& uri);
  // The open dialog (a folder when `directory`), modal to `parent` when given; `done` gets the
  // chosen paths, none when cancelled.
  void open_dialog(Window* parent, bool directory, bool multiple,
                   std::function<void(Result<std::vector<std::string>>)> done);
  // Any thread but the main one: shows the save dialog and waits for the answer.
  Result<std::optional<std::string>> save_dialog_blocking(std::string suggested_name);

  // --- any thread ---
  static void on_main(std::function<void()> fn);
  Result<std::filesystem::path> data_dir() const;
  Result<std::filesystem::path> resource_dir() const;
  static Result<std::filesystem::path> home_dir();

  // One value per type for the whole run; a second value of a type is dropped (false).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return state_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(value)).second;
  }
  template <class T>
  Result<std::shared_ptr<T>> state() const {
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return fail(std::string(kStateNotManaged));
    return std::static_pointer_cast<T>(it->second);
  }

  struct Impl;

 private:
  AppConfig config_;
  std::unique_ptr<Impl> impl_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

// Runs fn on the main thread from a runtime coroutine and resumes with its value; an exception
// thrown by fn is rethrown in the caller.
template <class F>
platform::asio::awaitable<std::invoke_result_t<F>> on_main_thread(F fn) {
  namespace asio = platform::asio;
  using T = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  auto outcome = std::make_shared<std::optional<Stored>>();
  // Named, not a temporary in the co_await: g++ 12 destroys such a lambda twice.
  auto initiation = [&fn, outcome](auto handler) {
    using Handler = decltype(handler);
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto resume = std::make_shared<Handler>(std::move(handler));
    auto body = std::make_shared<F>(std::move(fn));
    App::on_main([body, outcome, resume, work] {
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<T>) {
          (*body)();
          outcome->emplace();
        } else {
          outcome->emplace((*body)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(work.get_executor(), [resume, error] { (*resume)(error); });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      std::move(initiation), asio::use_awaitable);
  if constexpr (!std::is_void_v<T>) co_return std::move(**outcome);
}

}  // namespace kestrune::shell
