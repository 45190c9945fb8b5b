// Operation receipts: the "result.json" files that the outside command-line tool leaves in
// UUID-named directories under ".kestrune" in the execution root, newest first. Read afresh on
// every request, under fixed limits; nothing here writes, deletes or interprets a receipt.
#pragma once

#include "console/src/web/web.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::web {

inline constexpr std::size_t kMaxReceiptItems = 1000;  // directory items examined per request
inline constexpr std::size_t kMaxReceipts = 200;
inline constexpr std::size_t kMaxReceiptBytes = 65536;
inline constexpr std::string_view kReceiptFile = "result.json";
inline constexpr std::string_view kReceiptDirectory = ".kestrune";

// The keys a receipt keeps; `id` is added from its directory's name.
inline constexpr std::string_view kReceiptKeys[] = {"operation", "identity", "artifact", "state",
                                                     "at",        "target",   "scope"};

// What receipts need of the identity enrolled in the execution root.
struct Enrolled {
  std::string workspace_id;    // lower-case hyphenated
  std::filesystem::path root;  // proved to be the execution root
};
using EnrolledLoader = std::function<Result<Enrolled>(const std::filesystem::path& execution_root)>;

// The identity file of the execution root, read and checked afresh.
Result<Enrolled> load_enrolled(const std::filesystem::path& execution_root);

// The receipts found in one ".kestrune" directory, sorted newest first and cut to kMaxReceipts.
// Fails only when the directory cannot be listed; a faulty receipt is left out.
Result<std::vector<nlohmann::json>> scan_receipts(const std::filesystem::path& directory);

// The answer of the receipts route: its status and, for 200, its JSON map.
struct ReceiptsAnswer {
  unsigned status = 200;
  nlohmann::json body;
};

// `live` is whether the console has its Nomad and Consul endpoints; `workspace_id` the id the
// console was built with.
ReceiptsAnswer receipts_answer(bool live, std::string_view workspace_id,
                        const std::filesystem::path& operation_root, const EnrolledLoader& load);

// "/api/operations": 200 with the answer, or an empty 403 or 503.
asio::awaitable<Response> receipts(const Call& call);

}  // namespace kestrune::web
