/*
 * Reads go through the cache to a loopback HTTP server, and the checks look at what reached the
 * server, what the reader got back and which rows the status table then shows. The table and its
 * clock belong to the process and outlive each test, so tests keep their partitions apart by
 * server origin, token and scope. Time is moved by hand, in steps around the 2 s for which a body
 * is reused. For the same reason Answer needs a process whose table is still empty, and tests that
 * add a partition need one that is not yet full.
 */
#include "console/src/cache/cache.hpp"
#include "console/tests/support/http_server.hpp"
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace kestrune;
using kestrune::testing::HttpServer;
using kestrune::testing::response;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// The URL with its origin goes into the partition key, while the target beside it says where to
// connect, without TLS. has_query decides how index and wait are joined on: "/v1/jobs" becomes
// "/v1/jobs?index=0&wait=1s", and a path that already has a query gets "&index=0&wait=1s".
cache::Request request_to(const HttpServer& server, std::string path_and_query, bool has_query) {
  return {server.origin() + path_and_query, {false, "127.0.0.1", server.port(), path_and_query},
          has_query};
}

Result<cache::Value> query(const HttpServer& server, std::string path, std::string token = "",
                           std::string scope = "default/global") {
  // Each call builds its own client, so whatever two calls share comes from the cache. run_sync
  // waits for the result, which keeps this local client alive for the whole exchange.
  auto client = inventory::LiveClient::build();
  bool has_query = path.find('?') != std::string::npos;
  return platform::run_sync(cache::query(*client, request_to(server, path, has_query),
                                         "X-Nomad-Token", token, scope));
}

// A list body, as the elements that the cache kept.
std::string text(const cache::Value& v) {
  std::string out = "[";
  // The comma goes in front of every element but the first, so an empty list gives "[]".
  for (std::size_t i = 0; i < v->size(); ++i) out.append(i ? "," : "").append(v->element(i));
  return out + "]";
}

}  // namespace

// An empty token keeps its place in the joined text, hence the two bars in a row. The digest is a
// literal, so a change of order or separator fails here.
TEST(PartitionKey, DigestOfTheFourPartsJoinedByBars) {
  // printf 'http://n/v1/nodes?namespace=default&region=global|X-Nomad-Token||default/global'
  //   | sha256sum
  EXPECT_EQ(cache::partition_key("http://n/v1/nodes?namespace=default&region=global",
                                 "X-Nomad-Token", "", "default/global"),
            "239b27e34048aa6fc7045b064cd8de4e7316e15e2aac2e500587c938dc600dd3");
}

TEST(AnswerIndex, Headers) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t want;
  };
  // One leading plus is accepted, a second is not. 18446744073709551615 is the largest 64-bit
  // value, and one more must give 0 rather than wrap or clamp. A Nomad header that does not parse
  // also gives 0, with no fallback to the Consul one.
  const Case cases[] = {
      {"nomad", {{"X-Nomad-Index", "120"}}, 120},
      {"consul alone with plus", {{"X-Consul-Index", "+42"}}, 42},
      {"nomad unusable hides consul", {{"X-Nomad-Index", "abc"}, {"X-Consul-Index", "42"}}, 0},
      {"leading space", {{"X-Consul-Index", " 42"}}, 0},
      {"none", {}, 0},
      {"largest", {{"X-Nomad-Index", "18446744073709551615"}}, 18446744073709551615ull},
      {"overflow", {{"X-Nomad-Index", "18446744073709551616"}}, 0},
      {"two plus", {{"X-Nomad-Index", "++1"}}, 0},
      {"only plus", {{"X-Nomad-Index", "+"}}, 0},
      {"lower-case name", {{"x-nomad-index", "5"}}, 5},
  };
  for (const auto& c : cases) {
    inventory::HttpAnswer a;
    a.headers = c.headers;
    EXPECT_EQ(cache::answer_index(a), c.want) << c.name;
  }
}

// 32 reads of one partition at once: one exchange; the rest wait and take its body.
TEST(Cache, ConcurrentReadsShareOneExchangeThenBlockWithTheLastIndex) {
  std::atomic<int> calls{0};
  HttpServer server([&](const auto&) {
    ++calls;
    std::this_thread::sleep_for(50ms);  // keep the first exchange in flight while others queue
    return response(200, "[1]", {{"X-Nomad-Index", "120"}});
  });
  auto client = inventory::LiveClient::build();
  std::vector<std::future<Result<cache::Value>>> all;
  // co_spawn with use_future returns at once, so the reads overlap; run_sync would finish each
  // before starting the next, and nothing would queue.
  for (int i = 0; i < 32; ++i)
    all.push_back(asio::co_spawn(
        platform::Runtime::instance().executor(),
        cache::query(*client, request_to(server, "/v1/nodes?namespace=a&region=b", true),
                     "X-Nomad-Token", "", "share/global"),
        asio::use_future));
  for (auto& f : all) {
    auto got = f.get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(text(*got), "[1]");
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(server.requests()[0].target, "/v1/nodes?namespace=a&region=b&index=0&wait=1s");
  EXPECT_FALSE(server.requests()[0].header("X-Nomad-Token")) << "empty token sends no header";

  // At 1900 ms the stored body still answers. The next 100 ms bring its age to 2 s, so the read
  // after that goes out again and carries the stored index, 120.
  cache::advance_clock_for_testing(1900ms);
  ASSERT_TRUE(query(server, "/v1/nodes?namespace=a&region=b", "", "share/global"));
  EXPECT_EQ(calls.load(), 1) << "within 2 s the body is reused";

  cache::advance_clock_for_testing(100ms);
  ASSERT_TRUE(query(server, "/v1/nodes?namespace=a&region=b", "", "share/global"));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(server.requests()[1].target, "/v1/nodes?namespace=a&region=b&index=120&wait=1s");
}

// An answer's index becomes visible in the request that follows it, so it takes five reads to see
// the effect of four answers.
TEST(Cache, IndexUpdateRule) {
  std::vector<std::string> indexes = {"120", "150", "90", ""};
  std::atomic<std::size_t> n{0};
  HttpServer server([&](const auto&) {
    // The position stops at the last entry, so a fifth request is answered without an index
    // header, like the fourth.
    auto i = indexes[std::min<std::size_t>(n++, indexes.size() - 1)];
    if (i.empty()) return response(200, "[]");
    return response(200, "[]", {{"X-Nomad-Index", i}});
  });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(query(server, "/v1/jobs", "t", "rule/global"));
    // Without this step the next read would be served from the stored body and send no request.
    cache::advance_clock_for_testing(2s);
  }
  std::vector<std::string> sent;
  for (auto& r : server.requests()) sent.push_back(r.target);
  // 120, 150, then 90 goes backwards (0), then no header on a stored 0 leaves 1.
  EXPECT_EQ(sent, (std::vector<std::string>{"/v1/jobs?index=0&wait=1s", "/v1/jobs?index=120&wait=1s",
                                            "/v1/jobs?index=150&wait=1s", "/v1/jobs?index=0&wait=1s",
                                            "/v1/jobs?index=1&wait=1s"}));
  EXPECT_EQ(server.requests()[0].header("X-Nomad-Token"), "t");
}

TEST(Cache, FailedRefreshKeepsTheEntryAndIsNotHiddenByTheOldBody) {
  struct Case {
    const char* name;
    std::string raw;
    std::string error;  // empty: any text
  };
  // The oversized body is a JSON string of kBodyCap - 1 letters and two quotes, kBodyCap + 1 bytes
  // in all, so its size is the one thing wrong with it.
  const Case cases[] = {
      {"403", response(403, "denied"), ""},
      {"500", response(500, "[]"), ""},
      {"not JSON", response(200, "nope"), ""},
      {"trailing garbage", response(200, "[] x"), ""},
      {"one byte over 4 MiB", response(200, "\"" + std::string(cache::kBodyCap - 1, 'x') + "\""),
       std::string(cache::kExceedsLimit)},
  };
  for (const auto& c : cases) {
    bool first = true;
    HttpServer server([&](const auto&) {
      // exchange() yields true once: the first request stores [7] with index 9, and later ones get
      // the failing answer.
      if (std::exchange(first, false)) return response(200, "[7]", {{"X-Nomad-Index", "9"}});
      return c.raw;
    });
    std::string scope = std::string("fail/") + c.name;
    ASSERT_TRUE(query(server, "/v1/allocations", "", scope)) << c.name;
    // The entry must expire first, or the second read would return [7] and never meet the failure.
    cache::advance_clock_for_testing(2s);
    auto got = query(server, "/v1/allocations", "", scope);
    ASSERT_FALSE(got) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message, c.error) << c.name;
    }
    auto rows = platform::run_sync(cache::status());
    // The key is rebuilt from the URL without index and wait, which are not part of a partition's
    // identity.
    auto key = cache::partition_key(server.origin() + "/v1/allocations", "X-Nomad-Token", "", scope);
    auto row = std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.partition == key; });
    ASSERT_NE(row, rows.end()) << c.name;
    EXPECT_EQ(row->index, 9u) << c.name;
    EXPECT_EQ(row->state, "expired") << c.name;
    // An age of 2 s or more shows that the failed attempt did not restart the clock of the old
    // body. A null age counts as 0 and fails.
    EXPECT_GE(row->age_ms.value_or(0), 2000u) << c.name;
  }
}

// Two quotes and kBodyCap - 2 letters make exactly kBodyCap bytes, so the cap itself is still
// allowed.
TEST(Cache, BodyOfExactlyTheCapIsParsed) {
  HttpServer server(
      [&](const auto&) { return response(200, "\"" + std::string(cache::kBodyCap - 2, 'x') + "\""); });
  auto got = query(server, "/v1/nodes", "", "cap/global");
  ASSERT_TRUE(got) << got.error().message;
}

TEST(Cache, PartitionCeilingLastsAndExistingPartitionsStillAnswer) {
  HttpServer server([](const auto&) { return response(200, "[]"); });
  auto rows = platform::run_sync(cache::status());
  // Rows may exist already, so filling starts from their count. Each new token makes a new
  // partition, and the last one added is numbered kPartitionLimit - 1.
  std::size_t have = rows.size();
  for (std::size_t i = have; i < cache::kPartitionLimit; ++i)
    ASSERT_TRUE(query(server, "/v1/nodes", "token-" + std::to_string(i), "ceiling/global"));
  auto refused = query(server, "/v1/nodes", "one-more", "ceiling/global");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, cache::kScopeLimit);
  // Every entry is now expired, yet still holds its place: the last token can be read again and
  // the row count stays at the limit.
  cache::advance_clock_for_testing(2s);
  EXPECT_TRUE(query(server, "/v1/nodes", "token-" + std::to_string(cache::kPartitionLimit - 1),
                    "ceiling/global"));
  EXPECT_EQ(platform::run_sync(cache::status()).size(), cache::kPartitionLimit);
}

// A partition whose first fetch fails still gets a row. Its age is null rather than 0, as no body
// was ever stored, and its index stays 0.
TEST(Cache, FirstFetchFailureIsListedEmpty) {
  HttpServer server([](const auto&) { return response(500, ""); });
  EXPECT_FALSE(query(server, "/v1/nodes", "", "empty/global"));
  auto key = cache::partition_key(server.origin() + "/v1/nodes", "X-Nomad-Token", "", "empty/global");
  auto json = cache::rows_json(platform::run_sync(cache::status()));
  bool found = false;
  for (auto& row : json)
    if (row["partition"] == key) {
      found = true;
      EXPECT_EQ(row.dump(), R"({"age_ms":null,"index":0,"partition":")" + key + R"(","state":"expired"})");
    }
  // If the row were missing, the loop would compare nothing and pass, so its presence is checked
  // separately.
  EXPECT_TRUE(found);
}

TEST(Cache, Answer) {
  EXPECT_EQ(platform::run_sync(cache::answer(false)), R"({"mode":"fixture","partitions":[]})");
  EXPECT_EQ(platform::run_sync(cache::answer(true)), R"({"mode":"observed","partitions":[]})")
      << "live mode before any read lists an empty table";
}

// The token may go out in its header, but must not show up in the status JSON or in the request
// target.
TEST(Cache, TokenNeverInTheTable) {
  HttpServer server([](const auto&) { return response(200, "{}"); });
  ASSERT_TRUE(query(server, "/v1/catalog/services", "s3cr3t-token", "tok/global"));
  EXPECT_EQ(platform::run_sync(cache::answer(true)).find("s3cr3t"), std::string::npos);
  EXPECT_EQ(server.requests()[0].target.find("s3cr3t"), std::string::npos);
}
