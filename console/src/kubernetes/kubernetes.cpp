/*
 * Lists the pods of one namespace and reduces the answer to a small JSON document. A call runs
 * from reply through inspect to inspect_within, which checks the opt-in and both names before
 * anything touches a file or the network. read then loads the cluster access on the blocking pool,
 * does the GET and passes the body to read_pods. The mapping helpers share one rule: an absent or
 * null field is tolerated, one of the wrong type fails the whole answer.
 */
#include "console/src/kubernetes/kubernetes.hpp"

#include "console/src/inventory/inventory.hpp"
#include "console/src/kubernetes/client.hpp"
#include "console/src/kubernetes/kubeconfig.hpp"
#include "platform/runtime.hpp"

#include <simdjson.h>

#include <cstdlib>
#include <exception>
#include <optional>

namespace kestrune::kubernetes {
namespace {

namespace asio = boost::asio;
namespace dom = simdjson::dom;

// Both limits count bytes, not characters.
constexpr std::size_t kMaxContextBytes = 253;
constexpr std::size_t kMaxNamespaceBytes = 63;
constexpr std::string_view kWrongShape = "answer is not a pod list";

// Decodes one UTF-8 sequence at `i`, or gives nullopt for a malformed one.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  // The high bits of the lead byte give the length; 0 marks a byte that cannot start a sequence,
  // such as a stray continuation byte.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3
                                       : (lead >> 3) == 0x1e ? 4 : 0;
  // The length check comes before the loop reads further bytes, so a sequence cut off at the end
  // of the text is not read past.
  if (length == 0 || i + length > s.size()) return std::nullopt;
  // Keeps the payload bits of the lead byte. For 0xC3 0xA9 the length is 2 and the mask 0x1f,
  // leaving 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
  char32_t cp = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  i += length;
  return cp;
}

bool valid_context(std::string_view context) {
  if (context.empty() || context.size() > kMaxContextBytes) return false;
  if (!inventory::is_utf8(context)) return false;
  for (std::size_t i = 0; i < context.size();) {
    auto cp = next_code_point(context, i);
    // Refuses control characters, including U+0080 to U+009F. This needs code points, not bytes:
    // 0x85 is also the second byte of the ordinary letter U+00C5 (0xC3 0x85).
    if (!cp || *cp < 0x20 || (*cp >= 0x7f && *cp <= 0x9f)) return false;
  }
  return true;
}

// The name goes unescaped into the request path, so this alphabet is also what keeps "/", "?" and
// "%" out of it.
bool valid_namespace(std::string_view ns) {
  if (ns.empty() || ns.size() > kMaxNamespaceBytes) return false;
  if (ns.front() == '-' || ns.back() == '-') return false;
  for (char c : ns)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// A field that may be absent or null; present with another type, the answer is malformed.
Result<std::optional<dom::object>> optional_object(dom::object parent, std::string_view key) {
  dom::element value;
  auto error = parent.at_key(key).get(value);
  // value may be looked at only when there was no error, hence the order inside the condition.
  if (error == simdjson::NO_SUCH_FIELD || (!error && value.is_null()))
    return std::optional<dom::object>{};
  dom::object object;
  if (error || value.get_object().get(object)) return fail(std::string(kWrongShape));
  return std::optional<dom::object>{object};
}

// Takes an optional parent so that a missing object turns its fields into null without a check at
// the call. An empty string stays an empty string.
Result<Json> optional_text(std::optional<dom::object> parent, std::string_view key) {
  if (!parent) return Json(nullptr);
  dom::element value;
  auto error = parent->at_key(key).get(value);
  if (error == simdjson::NO_SUCH_FIELD || (!error && value.is_null())) return Json(nullptr);
  std::string_view text;
  if (error || value.get_string().get(text)) return fail(std::string(kWrongShape));
  return Json(std::string(text));
}

// The first owner reference that makes a Job this pod's controller, as {name, uid}.
Result<std::optional<Json>> controlling_job(std::optional<dom::object> metadata) {
  if (!metadata) return std::optional<Json>{};
  dom::element refs;
  auto error = metadata->at_key("ownerReferences").get(refs);
  if (error == simdjson::NO_SUCH_FIELD || (!error && refs.is_null())) return std::optional<Json>{};
  dom::array list;
  if (error || refs.get_array().get(list)) return fail(std::string(kWrongShape));
  for (dom::element ref : list) {
    dom::object object;
    if (ref.get_object().get(object)) return fail(std::string(kWrongShape));
    auto kind = optional_text(object, "kind");
    auto api_version = optional_text(object, "apiVersion");
    if (!kind || !api_version) return fail(std::string(kWrongShape));
    bool controller = false;
    dom::element flag;
    auto flag_error = object.at_key("controller").get(flag);
    // An absent or null flag leaves controller false; a value that is not a boolean makes the
    // answer malformed.
    if (!flag_error && !flag.is_null() && flag.get_bool().get(controller))
      return fail(std::string(kWrongShape));
    // All three must match, so a pod run by a ReplicaSet, or one that lists a Job without
    // controller set, gets no job. A null kind or version simply compares unequal.
    if (*kind != "Job" || *api_version != "batch/v1" || !controller) continue;
    // Name and uid are demanded of the matching reference alone; here null is malformed too,
    // because a job without them could not be identified.
    auto name = optional_text(object, "name");
    auto uid = optional_text(object, "uid");
    if (!name || !uid || !name->is_string() || !uid->is_string())
      return fail(std::string(kWrongShape));
    return std::optional<Json>{Json{{"name", std::move(*name)}, {"uid", std::move(*uid)}}};
  }
  return std::optional<Json>{};
}

Result<Json> map_pod(dom::element item) {
  dom::object pod;
  if (item.get_object().get(pod)) return fail(std::string(kWrongShape));
  auto metadata = optional_object(pod, "metadata");
  auto spec = optional_object(pod, "spec");
  auto status = optional_object(pod, "status");
  if (!metadata || !spec || !status) return fail(std::string(kWrongShape));
  auto name = optional_text(*metadata, "name");
  auto ns = optional_text(*metadata, "namespace");
  auto node = optional_text(*spec, "nodeName");
  auto phase = optional_text(*status, "phase");
  auto job = controlling_job(*metadata);
  if (!name || !ns || !node || !phase || !job) return fail(std::string(kWrongShape));
  Json out{{"name", std::move(*name)},
           {"namespace", std::move(*ns)},
           {"node", std::move(*node)},
           {"phase", std::move(*phase)}};
  // Unlike the four fields above, which are present even when null, "job" is left out when there
  // is none.
  if (*job) out["job"] = std::move(**job);
  return out;
}

// Takes its strings by value because the coroutine outlives the call that creates it and must own
// them across suspensions.
asio::awaitable<Result<Json>> read(std::string context, std::string ns,
                                   std::chrono::steady_clock::time_point deadline) {
  try {
    // The environment is read here, before the switch to the pool. The context is copied, not
    // moved, because the answer below still needs it.
    auto load = [discovery = Discovery::from_environment(), context] {
      return load_cluster_access(discovery, context);
    };
    auto access = co_await platform::on_blocking_pool(std::move(load));
    if (!access) co_return access.error();

    std::string target = "/api/v1/namespaces/" + ns + "/pods?limit=" + std::to_string(kPageLimit);
    auto answer = co_await get(*access, target, deadline);
    if (!answer) co_return answer.error();
    // Redirects are not followed, so a 3xx ends here just like a 401 or 403, and the body is not
    // parsed.
    if (answer->status != 200)
      co_return fail("cluster answered with status " + std::to_string(answer->status));

    auto page = read_pods(answer->body);
    if (!page) co_return page.error();
    co_return Json{{"context", std::move(context)},
                   {"mode", "live-read"},
                   {"namespace", std::move(ns)},
                   {"pods", std::move(page->pods)},
                   {"truncated", page->truncated}};
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

}  // namespace

// Exactly "1" enables reads; unset, empty or "true" does not. The temporary string supplies the
// terminating null that getenv needs and a string_view does not promise.
bool reads_enabled() {
  const char* value = std::getenv(std::string(kOptInVariable).c_str());
  return value && std::string_view(value) == "1";
}

Result<PodPage> read_pods(std::string_view answer) {
  // Owns the document that the elements below point into, so it must live as long as they do. The
  // page holds copies and can be returned.
  dom::parser parser;
  dom::element document;
  if (parser.parse(simdjson::padded_string(answer)).get(document))
    return fail("answer is not JSON");
  dom::object list;
  dom::array items;
  // A missing or null "items" is the wrong shape, not an empty list; an empty array gives an empty
  // page.
  if (document.get_object().get(list) || list.at_key("items").get_array().get(items))
    return fail(std::string(kWrongShape));

  PodPage page;
  for (dom::element item : items) {
    // Holds even if the server ignores the requested limit. Exactly kPageLimit items do not set
    // the flag here; one more does, and it is not mapped.
    if (page.pods.size() == kPageLimit) {
      page.truncated = true;
      break;
    }
    auto pod = map_pod(item);
    if (!pod) return pod.error();
    page.pods.push_back(std::move(*pod));
  }
  auto metadata = optional_object(list, "metadata");
  if (!metadata) return metadata.error();
  auto token = optional_text(*metadata, "continue");
  if (!token) return token.error();
  // A non-empty continue token means the server has more pods, even when this page was not cut
  // above.
  if (token->is_string() && !token->get_ref<const std::string&>().empty()) page.truncated = true;
  return page;
}

asio::awaitable<Result<Json>> inspect_within(std::string context, std::string namespace_,
                                             std::chrono::steady_clock::duration limit) {
  if (!reads_enabled()) co_return fail(std::string(kDisabled));
  if (!valid_context(context)) co_return fail(std::string(kInvalidContext));
  if (!valid_namespace(namespace_)) co_return fail(std::string(kInvalidNamespace));
  // One absolute time for the socket, taken just before the timer below starts with the same
  // limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The result has two layers: the outer one fails when the timeout wrapper gives up, the inner
  // one carries read's own error or JSON.
  auto outcome = co_await platform::with_timeout(
      read(std::move(context), std::move(namespace_), deadline), limit);
  // The socket's own expiry shares the deadline and may strike first: that failure is the
  // deadline too.
  if (!outcome || (!*outcome && std::chrono::steady_clock::now() >= deadline))
    co_return fail(std::string(kDeadlineElapsed));
  // Reached with JSON or with an error that came before the deadline, which keeps its own message.
  co_return std::move(*outcome);
}

// Not a coroutine itself: it passes on the awaitable, and the moved strings live in
// inspect_within's frame.
asio::awaitable<Result<Json>> inspect(std::string context, std::string namespace_) {
  return inspect_within(std::move(context), std::move(namespace_), kReadTimeout);
}

asio::awaitable<Reply> reply(std::string context, std::string namespace_) {
  // inspect_within checks this too; asking here first gives the disabled state its own answer
  // instead of the general one.
  if (!reads_enabled())
    co_return Reply{503, inventory::dump_json(Json{{"error", kDisabledAnswer}})};
  auto result = co_await inspect(std::move(context), std::move(namespace_));
  // The specific error is dropped, so a refused name, a failed connection and an elapsed deadline
  // look the same to the client.
  if (!result) co_return Reply{503, inventory::dump_json(Json{{"error", kUnavailableAnswer}})};
  co_return Reply{200, inventory::dump_json(*result)};
}

}  // namespace kestrune::kubernetes
