/*
 * Builds the receipts answer in stages: without endpoints it is an empty sample list; otherwise
 * the enrolled identity is loaded and compared with the console's workspace, and only then is the
 * receipt directory listed. Each candidate directory is opened relative to its parent's
 * descriptor, its file read, parsed and cut to a fixed set of keys, and the collected objects are
 * sorted and trimmed. A bad receipt is dropped silently, while a failure of the identity or the
 * listing becomes a bare status.
 */
#include "console/src/web/receipts.hpp"

#include "console/src/identity/identity.hpp"
#include "console/src/inventory/inventory.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace kestrune::web {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

using platform::CloseDir;
using platform::Fd;

// The receipt file's value, or nothing when any check fails.
std::optional<Json> read_receipt(int directory_fd, const char* name) {
  // Working from held descriptors and refusing links means the file is looked up in the directory
  // that was opened, even if that directory's name is changed meanwhile.
  Fd dir(::openat(directory_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return std::nullopt;
  const std::string file(kReceiptFile);
  struct stat st {};
  if (::fstatat(dir.fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxReceiptBytes)
    return std::nullopt;
  // A FIFO put in place after the check above would make a plain open wait; O_NONBLOCK returns at
  // once. The size limit is passed again below because the file may have changed since the check.
  Fd in(::openat(dir.fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return std::nullopt;
  auto bytes = platform::read_open_file(in.fd, kMaxReceiptBytes);
  if (!bytes) return std::nullopt;
  auto value = inventory::parse_json(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Uses at() because scan_receipts sets every kept key first. A missing, negative, fractional or
// textual time counts as 0 and so sorts last.
std::uint64_t sort_key(const Json& receipt) {
  const auto& at = receipt.at("at");
  return at.is_number_unsigned() ? at.get<std::uint64_t>() : 0;
}

}  // namespace

Result<Enrolled> load_enrolled(const fs::path& execution_root) {
  auto loaded = identity::Identity::load(execution_root);
  if (!loaded) return loaded.error();
  return Enrolled{loaded->workspace_id.text(), loaded->root};
}

Result<std::vector<Json>> scan_receipts(const fs::path& directory) {
  if (platform::holds_nul(directory.native())) return fail(std::string(platform::kNulInPath));
  std::unique_ptr<DIR, CloseDir> dir(::opendir(directory.c_str()));
  if (!dir) return fail(std::system_category().message(errno));
  std::vector<Json> found;
  std::size_t items = 0;
  while (items < kMaxReceiptItems) {
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;  // the end, or an error that ends the listing
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counted before the name is checked, so unrelated entries use up the limit too. Receipts
    // beyond it are not seen, however new.
    ++items;
    if (!identity::Uuid::parse(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode))
      continue;
    auto value = read_receipt(::dirfd(dir.get()), entry->d_name);
    if (!value) continue;
    Json receipt = Json::object();
    receipt["id"] = std::string(name);
    for (auto key : kReceiptKeys) {
      const std::string k(key);
      // Absent keys become null, and a file whose JSON is not an object still gives a receipt with
      // every kept key null.
      receipt[k] = value->is_object() && value->contains(k) ? (*value)[k] : Json(nullptr);
    }
    found.push_back(std::move(receipt));
  }

  std::vector<std::pair<std::uint64_t, std::size_t>> order;
  order.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) order.emplace_back(sort_key(found[i]), i);
  // Sorting small pairs of time and index avoids moving the JSON objects about; equal times keep
  // the listing's order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> newest;
  newest.reserve(std::min(order.size(), kMaxReceipts));
  for (std::size_t i = 0; i < order.size() && i < kMaxReceipts; ++i)
    newest.push_back(std::move(found[order[i].second]));
  return newest;
}

ReceiptsAnswer receipts_answer(bool live, std::string_view workspace_id, const fs::path& operation_root,
                        const EnrolledLoader& load) {
  if (!live) return {200, Json{{"mode", "fixture"}, {"receipts", Json::array()}}};
  auto enrolled = load(operation_root);
  if (!enrolled) return {503, nullptr};
  // Re-enrolled since the console was built: these receipts are not the console's workspace's.
  if (enrolled->workspace_id != workspace_id) return {403, nullptr};
  auto found = scan_receipts(enrolled->root / kReceiptDirectory);
  if (!found) return {503, nullptr};
  return {200, Json{{"mode", "observed"}, {"receipts", std::move(*found)}}};
}

// The file reads are bounded by their limits, so they run inline on the worker.
asio::awaitable<Response> receipts(const Call& call) {
  auto answer = receipts_answer(call.console->endpoints.has_value(), call.console->workspace_id,
                                call.operation_root.path, load_enrolled);
  if (answer.status != 200) co_return empty_answer(static_cast<http::status>(answer.status));
  co_return json_answer(inventory::dump_json(answer.body));
}

}  // namespace kestrune::web
