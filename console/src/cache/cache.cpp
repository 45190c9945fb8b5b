#include "console/src/cache/cache.hpp"

#include "console/src/inventory/inventory.hpp"
#include "platform/runtime.hpp"

#include <openssl/sha.h>

#include <atomic>
#include <charconv>
#include <map>

namespace kestrune::cache {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<Clock::rep> clock_offset{0};

Clock::time_point now() { return Clock::now() + Clock::duration(clock_offset.load()); }

struct Slot {
  platform::AsyncMutex lock;
  Entry entry;
};

struct Table {
  platform::AsyncMutex lock;
  std::map<std::string, std::shared_ptr<Slot>> partitions;
};

Table& table() {
  static Table* t = new Table();  // never dropped: detached reads may outlive static teardown
  return *t;
}

bool fresh(const Entry& e, Clock::time_point at) {
  return e.fetched_at && at - *e.fetched_at < kReuseWindow;
}

std::optional<std::uint64_t> usable_index(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return std::nullopt;
  }
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string partition_key(std::string_view url, std::string_view header, std::string_view token,
                          std::string_view scope) {
  std::string text;
  text.reserve(url.size() + header.size() + token.size() + scope.size() + 3);
  text.append(url).append("|").append(header).append("|").append(token).append("|").append(scope);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::uint64_t answer_index(const inventory::HttpAnswer& answer) {
  auto value = answer.header("X-Nomad-Index");
  if (!value) value = answer.header("X-Consul-Index");
  if (!value) return 0;
  return usable_index(*value).value_or(0);
}

asio::awaitable<Result<Value>> query(const inventory::LiveClient& client, Request request,
                                     std::string_view header, std::string_view token,
                                     std::string_view scope) {
  auto key = partition_key(request.url, header, token, scope);
  std::shared_ptr<Slot> slot;
  {
    auto& t = table();
    auto guard = co_await t.lock.lock();
    auto it = t.partitions.find(key);
    if (it == t.partitions.end()) {
      if (t.partitions.size() >= kPartitionLimit) co_return fail(std::string(kScopeLimit));
      it = t.partitions.emplace(key, std::make_shared<Slot>()).first;
    }
    slot = it->second;
  }

  auto guard = co_await slot->lock.lock();
  Entry& entry = slot->entry;
  if (fresh(entry, now())) co_return *entry.value;

  auto target = request.target;
  target.path_and_query += request.has_query ? '&' : '?';
  target.path_and_query += "index=" + std::to_string(entry.index) + "&wait=";
  target.path_and_query += kBlockingWait;
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.emplace_back(std::string(header), std::string(token));

  // Named: g++ 12 may destroy a temporary inside a co_await twice.
  std::string too_large(kExceedsLimit);
  auto answer = co_await client.get(std::move(target), std::move(headers), kBodyCap,
                                    std::move(too_large));
  if (!answer) co_return answer.error();
  if (answer->status >= 400 && answer->status <= 599)
    co_return fail("HTTP status " + std::to_string(answer->status));
  std::uint64_t index = answer_index(*answer);
  auto body = inventory::Answer::parse(std::move(answer->body));
  if (!body) co_return body.error();

  entry.index = index < entry.index ? 0 : std::max<std::uint64_t>(index, 1);
  entry.value = *body;
  entry.fetched_at = now();
  co_return *body;
}

asio::awaitable<std::vector<Row>> status() {
  std::vector<std::pair<std::string, std::shared_ptr<Slot>>> pairs;
  {
    auto& t = table();
    auto guard = co_await t.lock.lock();
    pairs.assign(t.partitions.begin(), t.partitions.end());
  }
  std::vector<Row> rows;
  rows.reserve(pairs.size());
  for (auto& [key, slot] : pairs) {
    auto guard = co_await slot->lock.lock();
    Row row;
    row.partition = key;
    row.index = slot->entry.index;
    auto at = now();
    if (slot->entry.fetched_at) {
      auto age = at - *slot->entry.fetched_at;
      row.age_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
    }
    row.state = fresh(slot->entry, at) ? "fresh" : "expired";
    rows.push_back(std::move(row));
  }
  co_return rows;
}

nlohmann::json rows_json(const std::vector<Row>& rows) {
  auto out = nlohmann::json::array();
  for (const auto& r : rows) {
    out.push_back({{"age_ms", r.age_ms ? nlohmann::json(*r.age_ms) : nlohmann::json(nullptr)},
                   {"index", r.index},
                   {"partition", r.partition},
                   {"state", r.state}});
  }
  return out;
}

asio::awaitable<std::string> answer(bool has_endpoints) {
  if (!has_endpoints) co_return R"({"mode":"fixture","partitions":[]})";
  auto rows = co_await status();
  co_return inventory::dump_json({{"mode", "observed"}, {"partitions", rows_json(rows)}});
}

void advance_clock_for_testing(Clock::duration by) { clock_offset.fetch_add(by.count()); }

}  // namespace kestrune::cache
