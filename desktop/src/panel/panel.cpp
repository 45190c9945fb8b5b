/*
 * Holds the console's current router and configuration and answers private-scheme requests through
 * that router. A new router is built in full before it replaces the old one. respond takes a copy
 * of the current router and spawns answer with it, so a later configure does not change a request
 * already under way. lock_ puts calls to configure in single file, while router_mutex_ and
 * config_mutex_ are held just for the copy, swap or assignment of one member each.
 */
#include "desktop/src/panel/panel.hpp"

#include "console/src/identity/identity.hpp"
#include "platform/file.hpp"
#include "platform/runtime.hpp"

#include <boost/beast/http/field.hpp>

#include <exception>
#include <system_error>

namespace kestrune::panel {
namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

// canonical needs the path to exist and resolves links and "..", so the roots passed on are
// absolute.
Result<fs::path> canonical_path(const fs::path& path) {
  // The system would resolve only the part before the NUL: another folder than the one given.
  if (platform::holds_nul(path.native())) return fail(std::string(platform::kNulInPath));
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  return out;
}

}  // namespace

Panel::Panel(fs::path console_dir, fs::path config_path)
    : console_dir_(std::move(console_dir)), config_path_(std::move(config_path)) {}

// A stored configuration that cannot be built falls back to the sample: active_config_ then stays
// empty, and the file keeps its contents. If the sample fails as well, its error is the one
// returned. A missing resource or data directory fails outright, with no fallback.
Result<std::unique_ptr<Panel>> Panel::create(const Result<fs::path>& resource_dir,
                                             const Result<fs::path>& data_dir, Warn warn) try {
  if (!resource_dir) return resource_dir.error();
  if (!data_dir) return data_dir.error();
  auto stored = read_config_file(*data_dir / kConfigFile);
  std::unique_ptr<Panel> panel(new Panel(*resource_dir / "console", *data_dir / kConfigFile));

  auto router = panel->build(stored);
  if (router) {
    panel->router_ = std::move(*router);
    panel->active_config_ = std::move(stored);
    return panel;
  }
  if (warn) warn(kSampleFallback, router.error().message);
  auto sample = panel->build(Config{});
  if (!sample) return sample.error();
  panel->router_ = std::move(*sample);
  return panel;
} catch (const std::exception& e) {
  return fail(e.what());
}

// Whatever a file under the roots makes a step throw is one more failure of the build, never
// the end of the program.
Result<web::SharedRouter> build_router(const fs::path& console_dir, const Config& config) try {
  // Without repo the bundled sample is used, and without root the execution root is the resolved
  // repo, so an empty Config has both at console_dir / "sample".
  auto repo = canonical_path(config.repo ? fs::path(*config.repo) : console_dir / "sample");
  if (!repo) return repo.error();
  auto root = config.root ? canonical_path(fs::path(*config.root)) : Result<fs::path>(*repo);
  if (!root) return root.error();
  auto endpoints = check_endpoints(config);
  if (!endpoints) return endpoints.error();

  std::string workspace_id(web::kUnenrolledWorkspace);
  // A folder without a loadable identity is accepted while no endpoints are set, and runs under
  // kUnenrolledWorkspace. With endpoints the load error ends the build.
  auto identity = identity::Identity::load(*root);
  if (identity)
    workspace_id = identity->workspace_id.text();
  else if (*endpoints)
    return identity.error();

  std::optional<web::Endpoints> live;
  if (*endpoints) live = web::Endpoints{(**endpoints).nomad, (**endpoints).consul};
  return web::router_with_assets(web::Console{*repo, std::move(workspace_id), std::move(live)},
                                 web::OperationRoot{*root},
                                 web::AssetRoot{console_dir / "vendor/monaco/vs"});
} catch (const std::exception& e) {
  return fail(e.what());
}

// Without a config this just reads the active one, though after poisoning that is refused too. A
// failure returned by apply leaves the panel usable; an exception out of it sets poisoned_.
Result<Config> Panel::configure(std::optional<Config> config) {
  std::lock_guard guard(lock_);
  if (poisoned_) return fail(std::string(kPoisoned));
  if (!config) return active();
  try {
    return apply(*config);
  } catch (const std::exception& e) {
    // Memory may be half changed: refuse every later change.
    poisoned_ = true;
    return fail(e.what());
  }
}

// Building and writing can fail, and both come before any member changes, so a returned failure
// leaves the running router and active_config_ as they were. Were the swap first, a failed write
// would leave a router running that the file does not describe. The two mutexes are taken one
// after the other, not nested.
Result<Config> Panel::apply(const Config& config) {
  auto router = build(config);
  if (!router) return router.error();
  if (auto written = write_config_file(config_path_, config); !written) return written.error();
  {
    std::unique_lock g(router_mutex_);
    std::swap(router_, *router);
  }
  router->reset();  // the old router goes outside the lock; running requests keep their clones
  {
    std::unique_lock g(config_mutex_);
    active_config_ = config;
  }
  return active();
}

Config Panel::active() const {
  std::shared_lock g(config_mutex_);
  return active_config_;
}

web::SharedRouter Panel::router() const {
  std::shared_lock g(router_mutex_);
  return router_;
}

namespace {

struct EditorPage {
  std::string_view path;
  std::string_view content_type;
  std::string_view asset;
};

constexpr EditorPage kEditorPages[] = {
    {"/workspace-editor", "text/html; charset=utf-8", "workspace-editor.html"},
    {"/workspace-editor.js", "text/javascript; charset=utf-8", "workspace-editor.js"},
    {"/workspace-editor.css", "text/css; charset=utf-8", "workspace-editor.css"},
};

// Holds views into the URI text, not copies, so that text must outlive them.
struct Target {
  std::string_view path;   // "/" when the URI has none
  std::string_view query;  // with its "?", or empty
};

// Path and query of an absolute URI such as "kestrune://localhost/api/x?y"; a fragment is dropped.
Target target_of(std::string_view uri) {
  if (auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  auto colon = uri.find(':');
  auto stop = uri.find_first_of("/?");
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop))
    uri.remove_prefix(colon + 1);
  if (uri.starts_with("//")) {
    auto end = uri.find_first_of("/?", 2);
    uri.remove_prefix(end == std::string_view::npos ? uri.size() : end);
  }
  auto question = uri.find('?');
  Target t{uri.substr(0, question), question == std::string_view::npos ? "" : uri.substr(question)};
  if (t.path.empty()) t.path = "/";
  return t;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Only a value the header grammar allows is rewritten; anything else is passed on untouched.
std::string without_framing_clause(std::string_view policy) {
  for (unsigned char c : policy)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::string(policy);
  std::string out;
  for (std::size_t at = 0;;) {
    // Each exact occurrence is left out and the text around it is joined. On the last round next
    // is npos and substr takes the rest.
    auto next = policy.find(kNoFraming, at);
    out.append(policy.substr(at, next - at));
    if (next == std::string_view::npos) return out;
    at = next + kNoFraming.size();
  }
}

}  // namespace

// Both parameters are taken by value, so they live as long as the coroutine. The views in target
// point into request.uri, which stays in place when the body is moved away.
boost::asio::awaitable<shell::SchemeResponse> answer(web::SharedRouter router,
                                                     shell::SchemeRequest request) {
  auto target = target_of(request.uri);
  bool app_js = target.path == "/app.js";

  // These paths are matched exactly and answered from the panel's own assets, whatever the method;
  // the router never sees them.
  for (const auto& page : kEditorPages) {
    if (target.path != page.path) continue;
    co_return shell::SchemeResponse{
        .status = 200,
        .headers = {{"Content-Type", std::string(page.content_type)},
                    {"Content-Security-Policy", std::string(kEditorPolicy)}},
        .body = std::string(panel_asset(page.asset)),
    };
  }

  web::Request forwarded;
  forwarded.method_string(request.method);
  forwarded.target(std::string(target.path) + std::string(target.query));
  forwarded.version(request.version);
  for (const auto& [name, value] : request.headers) forwarded.insert(name, value);
  forwarded.body() = std::move(request.body);

  auto response = co_await router->serve(std::move(forwarded));
  // The limit applies to the router's body, before the adapter is added below; a larger one
  // becomes a bare 500.
  if (response.body().size() > kMaxAnswerBytes)
    co_return shell::SchemeResponse{.status = 500, .headers = {}, .body = {}};

  shell::SchemeResponse out;
  out.status = response.result_int();
  for (const auto& field : response) {
    auto name = field.name_string();
    // The router's length would be too small once the adapter script is appended to the body.
    if (app_js && equal_nocase(name, "Content-Length")) continue;
    std::string value(field.value());
    if (equal_nocase(name, "Content-Security-Policy")) value = without_framing_clause(value);
    out.headers.emplace_back(std::string(name), std::move(value));
  }
  out.body = std::move(response.body());
  if (app_js) out.body += panel_asset("panel-adapter.js");
  co_return out;
}

// Returns without waiting: the answer reaches responder later, from the completion handler. panel
// is used just to copy its router, and the coroutine does not refer to it afterwards.
void respond(const Panel& panel, shell::SchemeRequest request, shell::SchemeResponder responder) {
  namespace asio = boost::asio;
  auto router = panel.router();
  // An abandoned request is cancelled where it stands (its child killed, its exchanges cut off,
  // its slot freed), on a strand of its own so that the cancellation never runs beside its steps.
  auto strand = asio::make_strand(platform::Runtime::instance().executor());
  auto abandoned = std::make_shared<asio::cancellation_signal>();
  responder.on_abandon([strand, abandoned] {
    asio::post(strand, [abandoned] { abandoned->emit(asio::cancellation_type::terminal); });
  });
  asio::co_spawn(
      strand, answer(std::move(router), std::move(request)),
      asio::bind_cancellation_slot(
          abandoned->slot(),
          [responder, strand, abandoned](std::exception_ptr error,
                                         shell::SchemeResponse response) {
            // Once the coroutine has wound up, a late abandon must find nothing to cancel; the
            // signal lives until then.
            asio::post(strand, [abandoned] { abandoned->slot().clear(); });
            // An exception from answer leaves no usable response, so the page gets a 500 rather
            // than no reply.
            if (error) response = shell::SchemeResponse{.status = 500, .headers = {}, .body = {}};
            responder.respond(std::move(response));
          }));
}

}  // namespace kestrune::panel
