/*
 * Runs live inventory reads against fake Nomad and Consul HTTP servers and checks the snapshot,
 * its diagnostics and the requests that were sent. The tests go through observe(), which turns one
 * read into either a filled snapshot or an error. Two outcomes are kept apart: a source that
 * cannot be read costs a diagnostic line while the others still count, but a reply of the wrong
 * JSON shape fails the whole read. Settings and tokens come from environment variables, set
 * through Env. Where a test changes what a fake answers, it moves the cache clock on before
 * reading again.
 */
#include "console/src/cache/cache.hpp"
#include "console/src/inventory/live.hpp"
#include "console/tests/support/fakes.hpp"
#include "console/tests/support/http_server.hpp"
#include "platform/runtime.hpp"
#include "platform/tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

using namespace kestrune;
using namespace kestrune::inventory;
using kestrune::testing::FakeConsul;
using kestrune::testing::FakeNomad;
using kestrune::testing::HttpServer;
using kestrune::testing::response;
using kestrune::testing::SeenRequest;
using namespace std::chrono_literals;

namespace {

using Env = kestrune::testing::ScopedEnv;

// The snapshot starts with the mode "source", so a later check for "live-read" shows that the read
// itself set it. Snapshot::observe fills `s` in place; on an error the partly filled snapshot is
// dropped and only the error goes back.
Result<Snapshot> observe(const std::string& nomad, const std::string& consul) {
  Snapshot s{"source", {}, {}, {}};
  auto r = platform::run_sync(Snapshot::observe(s, nomad, consul));
  if (!r) return r.error();
  return s;
}

// Gives the complete diagnostic text for a kind, so comparisons with it also show that no origin,
// status code or cause is mixed into the line.
std::string line(std::string_view kind) { return std::string(kind) + std::string(kUnavailableSuffix); }

}  // namespace

TEST(LiveRead, MapsNodesJobsAllocationsAndServices) {
  FakeNomad nomad;
  FakeConsul consul;
  auto s = observe(nomad.server.origin(), consul.server.origin());
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->mode, "live-read");
  std::vector<std::string> rows;
  // Joining id, label, status and data into one string lets a single comparison cover both the
  // content and the order of the resources.
  for (auto& r : s->resources) rows.push_back(r.id + " " + r.label + " " + r.status + " " + dump_json(r.data));
  const std::string alloc = "ed344e0a-7290-d117-41d3-a64f853ca3c2";
  const std::string node = "fb2170a8-257d-3c64-b14d-bc06cc94e34c";
  // Nodes, jobs, allocations and services must come in this order. The fourth row is an allocation
  // without the usual fields: its id and label fall back to "unknown", its status to "observed",
  // and its data holds just the namespace and region. Consul rows carry neither of those two.
  std::vector<std::string> want = {
      "nomad-node/" + node + " nomad-4 ready {\"Datacenter\":\"home\",\"ID\":\"" + node +
          "\",\"ModifyIndex\":14,\"Name\":\"nomad-4\",\"Status\":\"ready\",\"namespace\":\"default\",\"region\":\"global\"}",
      "nomad-job/web web running {\"ID\":\"web\",\"ModifyIndex\":52,\"Name\":\"web\",\"Status\":\"running\",\"namespace\":\"default\",\"region\":\"global\"}",
      "nomad-allocation/" + alloc + " web.web[0] running {\"ClientStatus\":\"running\",\"ID\":\"" + alloc +
          "\",\"JobID\":\"web\",\"ModifyIndex\":13,\"Name\":\"web.web[0]\",\"NodeID\":\"" + node +
          "\",\"namespace\":\"default\",\"region\":\"global\"}",
      "nomad-allocation/unknown unknown observed {\"namespace\":\"default\",\"region\":\"global\"}",
      "consul-service/consul consul observed {\"ID\":\"consul\",\"Name\":\"consul\"}",
      "consul-service/postgresql postgresql observed {\"ID\":\"postgresql\",\"Name\":\"postgresql\"}",
      "consul-service/redis redis observed {\"ID\":\"redis\",\"Name\":\"redis\"}",
  };
  EXPECT_EQ(rows, want);
  // Both edges belong to the complete allocation, one from its NodeID and one from its JobID. The
  // "unknown" allocation names neither and adds no edge.
  ASSERT_EQ(s->edges.size(), 2u);
  EXPECT_EQ(s->edges[0].source, "nomad-node/" + node);
  EXPECT_EQ(s->edges[0].kind, "scheduled (observed)");
  EXPECT_EQ(s->edges[1].source, "nomad-job/web");
  EXPECT_EQ(s->edges[1].kind, "owns (observed)");
  EXPECT_TRUE(s->diagnostics.empty());
  // With index=0 a blocking query answers at once instead of waiting for a change. "default" and
  // "global" are the values used while no setting overrides them, and Consul gets no dc parameter
  // at all.
  EXPECT_EQ(nomad.server.requests()[0].target,
            "/v1/nodes?namespace=default&region=global&index=0&wait=1s");
  EXPECT_EQ(consul.server.requests()[0].target, "/v1/catalog/services?index=0&wait=1s");
}

TEST(LiveRead, OriginChecksGiveDiagnosticsNotFailures) {
  FakeNomad nomad;
  FakeConsul consul;
  const std::string o = nomad.server.origin();
  const std::string host_port = o.substr(7);
  // An origin may hold only scheme, host and port. A path, a query, even an empty "?" or "#", user
  // information, another scheme or a missing scheme each rule it out.
  const std::string bad[] = {o + "/ui", o + "/?x=1", o + "?", o + "#", "http://user@" + host_port,
                             "http://:pw@" + host_port, "ftp://" + host_port, host_port, "not a url"};
  for (const auto& origin : bad) {
    auto s = observe(origin, consul.server.origin());
    ASSERT_TRUE(s) << origin;
    // One bad Nomad origin gives three lines because each of the three lists reports for itself.
    EXPECT_EQ(s->diagnostics, (std::vector<std::string>{line("nomad-node"), line("nomad-job"),
                                                        line("nomad-allocation")}))
        << origin;
    EXPECT_EQ(s->resources.size(), 3u) << origin << ": the Consul source is still read";
  }
  // The scheme is matched without regard to case and a lone trailing slash is accepted. The text
  // after the last colon of the origin is the port.
  auto upper = observe("HTTP://127.0.0.1:" + o.substr(o.rfind(':') + 1) + "/", consul.server.origin());
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->diagnostics.empty());
}

TEST(LiveRead, NamespaceRegionAndDatacenterSettings) {
  FakeNomad nomad;
  FakeConsul consul;
  {
    Env env;
    // A namespace of "*" stops all four sources, Consul included, although Consul's request never
    // carries the Nomad namespace.
    env.set("NOMAD_NAMESPACE", "*");
    auto s = observe(nomad.server.origin(), consul.server.origin());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->diagnostics.size(), 4u);
    EXPECT_TRUE(s->resources.empty());
  }
  {
    Env env;
    // A region set to the empty string is not the same as an unset one: unset gives "global",
    // empty gives four diagnostics.
    env.set("NOMAD_REGION", "");
    auto s = observe(nomad.server.origin(), consul.server.origin());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->diagnostics.size(), 4u);
  }
  {
    Env env;
    // Only the exact value "*" is refused; "**" is sent as it stands. The space in the region is
    // encoded as "+", and an empty datacenter, unlike an empty region, is accepted and sent as
    // "dc=".
    env.set("NOMAD_NAMESPACE", "**");
    env.set("NOMAD_REGION", "eu west");
    env.set("CONSUL_DATACENTER", "");
    auto s = observe(nomad.server.origin(), consul.server.origin());
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->diagnostics.empty());
    EXPECT_EQ(nomad.server.requests().back().target,
              "/v1/allocations?namespace=**&region=eu+west&index=0&wait=1s");
    EXPECT_EQ(consul.server.requests().back().target, "/v1/catalog/services?dc=&index=0&wait=1s");
    // The namespace in a resource's data is the one that was asked for, so it follows the setting.
    EXPECT_EQ((*parse_json(s->resources[0].data.text()))["namespace"], "**");
  }
}

TEST(LiveRead, DeniedSourceAndWrongShapes) {
  {
    FakeNomad nomad;
    FakeConsul consul;
    nomad.status["/v1/jobs"] = 403;
    auto s = observe(nomad.server.origin(), consul.server.origin());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->diagnostics, std::vector<std::string>{line("nomad-job")});
    EXPECT_EQ(s->resources.size(), 6u);  // nodes 1, allocations 2, services 3
  }
  {
    FakeNomad nomad;
    FakeConsul consul;
    // An object where Nomad should send a list is an error of the whole read, unlike the 403
    // above, which loses one list and keeps the rest.
    nomad.bodies["/v1/jobs"] = R"({"error":"no"})";
    auto s = observe(nomad.server.origin(), consul.server.origin());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, kInvalidNomadList);
  }
  {
    FakeNomad nomad;
    FakeConsul consul;
    // Consul's catalog is an object keyed by service name, so here it is the list that has the
    // wrong shape.
    consul.body = "[]";
    auto s = observe(nomad.server.origin(), consul.server.origin());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, kInvalidConsulCatalog);
  }
}

TEST(LiveRead, ConnectionRefusedIsADiagnostic) {
  unsigned short closed;
  {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so the
    // number must be copied out before then, and afterwards nothing listens on it.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  FakeConsul consul;
  auto s = observe("http://127.0.0.1:" + std::to_string(closed), consul.server.origin());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->diagnostics.size(), 3u);
}

TEST(LiveRead, TokensGoOnlyIntoHeaders) {
  FakeNomad nomad;
  nomad.token = "nomad-s3cret";
  FakeConsul consul;
  Env env;
  env.set("NOMAD_TOKEN", "nomad-s3cret");
  env.set("CONSUL_HTTP_TOKEN", "consul-s3cret");
  auto s = observe(nomad.server.origin(), consul.server.origin());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->diagnostics.empty());
  // Gathers the places where a token could show up by mistake: the snapshot, the cache's own
  // answer and every request target. The header check below shows that the Consul token was
  // nevertheless sent.
  auto text = to_json(*s) + platform::run_sync(cache::answer(true));
  for (auto& r : nomad.server.requests()) text += r.target;
  for (auto& r : consul.server.requests()) text += r.target;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(consul.server.requests()[0].header("X-Consul-Token"), "consul-s3cret");

  nomad.token = "other";
  // Without this step the second read could be served from answers kept by the first and never
  // meet the fake's new token.
  cache::advance_clock_for_testing(2s);
  auto denied = observe(nomad.server.origin(), consul.server.origin());
  ASSERT_TRUE(denied);
  for (auto& d : denied->diagnostics) EXPECT_EQ(d.find("s3cret"), std::string::npos);
  // The three Nomad lists are denied; Consul still accepts its token and adds no line.
  EXPECT_EQ(denied->diagnostics.size(), 3u);
}

// Values are copied unchanged whatever their JSON type: a number keeps the text the peer wrote,
// and one past 64 bits is still JSON; objects inside a kept value come out with sorted keys.
TEST(LiveRead, KeptValuesAreCopiedAsWritten) {
  struct Case {
    const char* name;
    std::string node;  // one element of the nodes list
    std::string data;  // the resource's data
  };
  // Closes each expected object. These two keys come last because keys sort by byte value, where
  // capitals precede small letters: "Status" comes before "namespace".
  const std::string tail = R"(,"namespace":"default","region":"global"})";
  const Case cases[] = {
      {"exponent", R"({"ID":"n","ModifyIndex":1.0E2})", R"({"ID":"n","ModifyIndex":1.0E2)" + tail},
      {"beyond 64 bits", R"({"ID":"n","ModifyIndex":123456789012345678901234567890})",
       R"({"ID":"n","ModifyIndex":123456789012345678901234567890)" + tail},
      {"negative beyond 64 bits", R"({"ID":"n","ModifyIndex":-99999999999999999999})",
       R"({"ID":"n","ModifyIndex":-99999999999999999999)" + tail},
      {"fraction and minus zero", R"({"ID":"n","ModifyIndex":[0.10,-0,1e400]})",
       R"({"ID":"n","ModifyIndex":[0.10,-0,1e400])" + tail},
      {"nested object", "{\"ID\":\"n\",\"Name\":{\"b\":1, \"a\":{\"d\":[true,null],\"c\":\"\\u00e9\\n\"}}}",
       "{\"ID\":\"n\",\"Name\":{\"a\":{\"c\":\"\xc3\xa9\\n\",\"d\":[true,null]},\"b\":1}" + tail},
      {"repeated key keeps the last", R"({"ID":"n","Status":"a","Status":"b"})",
       R"({"ID":"n","Status":"b")" + tail},
      {"escaped key", R"({"I\u0044":"n"})", R"({"ID":"n")" + tail},
  };
  FakeNomad nomad;
  FakeConsul consul;
  for (const auto& c : cases) {
    {
      // The fake's server shares these fields, so they change under its mutex. The block ends
      // before observe() so that the lock is free while the request is answered.
      std::lock_guard g(nomad.mutex);
      nomad.bodies["/v1/nodes"] = "[" + c.node + "]";
      ++nomad.index;  // a changed index answers at once
    }
    cache::advance_clock_for_testing(2s);
    auto s = observe(nomad.server.origin(), consul.server.origin());
    ASSERT_TRUE(s) << c.name;
    EXPECT_TRUE(s->diagnostics.empty()) << c.name;
    ASSERT_FALSE(s->resources.empty()) << c.name;
    EXPECT_EQ(s->resources[0].id, "nomad-node/n") << c.name;
    EXPECT_EQ(dump_json(s->resources[0].data), c.data) << c.name;
  }
}
