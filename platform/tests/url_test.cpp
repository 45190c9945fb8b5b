#include "platform/url.hpp"

#include "platform/child.hpp"
#include "platform/runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

using namespace kestrune;
using namespace std::string_view_literals;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kFails = "";  // want: the parse is refused

struct Case {
  std::string_view input;
  std::string_view base;  // "" for none
  std::string_view want;  // href, or kFails
  // Node 20's URL answers otherwise: it predates a later correction of the standard, or errs.
  bool node_differs = false;
};

constexpr std::string_view kRfcBase = "http://a/b/c/d;p?q";

// Written from the standard; the oracle test below also runs every row through Node's URL.
const Case kCases[] = {
    // Hosts: case, percent-decoding, refusals, slashes before the authority.
    {"HTTP://EXAMPLE.COM/", "", "http://example.com/"},
    {"http://ExAmPle.CoM:80/x", "", "http://example.com/x"},
    {"http://example.com.", "", "http://example.com./"},
    {"http://a..b/", "", "http://a..b/"},
    {"http://%65xample.com/", "", "http://example.com/"},
    {"http://exa mple.com/", "", kFails},
    {"http://a%20b/", "", kFails},
    {"http://a<b/", "", kFails},
    {"http://a%zzb/", "", kFails},
    {"http://a^b/", "", kFails},
    {"http:///example.com/", "", "http://example.com/"},
    {"http:\\\\example.com\\a", "", "http://example.com/a"},
    {"http://", "", kFails},
    {"http:", "", kFails},
    {"http://:80/", "", kFails},
    {"http://@/", "", kFails},
    {"http://u@/", "", kFails},
    {"foo://exa mple/", "", kFails},
    {"foo://EXAMPLE.com/", "", "foo://EXAMPLE.com/"},
    {"foo://a%zz/", "", "foo://a%zz/"},
    {"foo://\xC3\xA9/", "", "foo://%C3%A9/"},
    {"foo://", "", "foo://"},
    {"foo:///x", "", "foo:///x"},
    // IPv4 number forms: decimal, octal, hex, fewer parts, limits.
    {"http://127.1/", "", "http://127.0.0.1/"},
    {"http://0x7f.0.0.1/", "", "http://127.0.0.1/"},
    {"http://0177.0.0.1/", "", "http://127.0.0.1/"},
    {"http://2130706433/", "", "http://127.0.0.1/"},
    {"http://0x7F000001/", "", "http://127.0.0.1/"},
    {"http://%31%32%37.1/", "", "http://127.0.0.1/"},
    {"http://4294967295/", "", "http://255.255.255.255/"},
    {"http://4294967296/", "", kFails},
    {"http://0x100000000/", "", kFails},
    {"http://1.2.3.4./", "", "http://1.2.3.4/"},
    {"http://999999999.", "", "http://59.154.201.255/"},
    {"http://0x7f.", "", "http://0.0.0.127/"},
    {"http://a.1.", "", kFails},
    {"http://./", "", "http://./"},
    {"http://1.2.3.4.5/", "", kFails},
    {"http://1.256/", "", "http://1.0.1.0/"},
    {"http://256.1/", "", kFails},
    {"http://1.2.3.08/", "", kFails},
    {"http://foo.09/", "", kFails},
    {"http://foo.0x/", "", kFails},
    {"http://0x/", "", "http://0.0.0.0/"},
    {"http://1.2.3.4a/", "", "http://1.2.3.4a/"},
    {"foo://127.1/", "", "foo://127.1/"},
    // IPv6: compression of the first longest zero run, embedded IPv4, refusals.
    {"http://[::1]/", "", "http://[::1]/"},
    {"http://[0:0:0:0:0:0:0:1]/", "", "http://[::1]/"},
    {"http://[1:0:0:2:0:0:0:3]/", "", "http://[1:0:0:2::3]/"},
    {"http://[1:0:0:2:0:0:3:4]/", "", "http://[1::2:0:0:3:4]/"},
    {"http://[1:2:3:4:5:6:7:0]/", "", "http://[1:2:3:4:5:6:7:0]/"},
    {"http://[1:0:0:0:0:0:0:0]/", "", "http://[1::]/"},
    {"http://[ABCD::EF]/", "", "http://[abcd::ef]/"},
    {"http://[::]/", "", "http://[::]/"},
    {"http://[::ffff:127.0.0.1]/", "", "http://[::ffff:7f00:1]/"},
    {"http://[1:2:3:4:5:6:1.2.3.4]/", "", "http://[1:2:3:4:5:6:102:304]/"},
    {"http://[::1]:8080/", "", "http://[::1]:8080/"},
    {"http://[2001:db8::1]", "", "http://[2001:db8::1]/"},
    {"http://[1::2::3]/", "", kFails},
    {"http://[1:2:3:4:5:6:7:8:9]/", "", kFails},
    {"http://[1:2:3:4:5:6:7]/", "", kFails},
    {"http://[::1/", "", kFails},
    {"http://[::127.0.0.01]/", "", kFails},
    {"http://[::1.2.3]/", "", kFails},
    {"http://[fe80::1%25eth0]/", "", kFails},
    {"http://[0::0:0:0:0:0:0:0]/", "", kFails},
    {"foo://[::1]/", "", "foo://[::1]/"},
    // Ports: default ports dropped per scheme, limits.
    {"http://h:80/", "", "http://h/"},
    {"https://h:443/", "", "https://h/"},
    {"https://h:80/", "", "https://h:80/"},
    {"ws://h:80/", "", "ws://h/"},
    {"wss://h:443/", "", "wss://h/"},
    {"ftp://h:21/", "", "ftp://h/"},
    {"http://h:0080/", "", "http://h/"},
    {"http://h:/", "", "http://h/"},
    {"http://h:4646", "", "http://h:4646/"},
    {"http://h:65535/", "", "http://h:65535/"},
    {"http://h:65536/", "", kFails},
    {"http://h:99999999999999999999/", "", kFails},
    {"http://h:8a/", "", kFails},
    {"http://h:-1/", "", kFails},
    {"foo://h:80/", "", "foo://h:80/"},
    {"file://h:80/", "", kFails},
    // Percent-encoding, each component with its own set.
    {"http://h/a b\"<>`{}", "", "http://h/a%20b%22%3C%3E%60%7B%7D"},
    {"http://h/\xC3\xA9", "", "http://h/%C3%A9"},
    {"http://h/%zz%41", "", "http://h/%zz%41"},
    {"http://h/a^b", "", "http://h/a%5Eb", true},
    {"http://h/?a b\"'<>`#f", "", "http://h/?a%20b%22%27%3C%3E`#f"},
    {"foo://h/?a b'", "", "foo://h/?a%20b'"},
    {"http://h/#a b\"<>`'", "", "http://h/#a%20b%22%3C%3E%60'"},
    {"http://h/a\0b"sv, "", "http://h/a%00b"},
    {"  http://h/\t a\nb  ", "", "http://h/%20ab"},
    {"mailto:a b@c", "", "mailto:a b@c"},
    {"sc:a\x01" "b", "", "sc:a%01b"},
    {"data:text/plain,\xC3\xA9", "", "data:text/plain,%C3%A9"},
    {"sc:a ?b", "", "sc:a%20?b", true},
    {"sc:a  #b", "", "sc:a %20#b", true},
    // Credentials.
    {"http://user@h/", "", "http://user@h/"},
    {"http://:pass@h/", "", "http://:pass@h/"},
    {"http://:@h/", "", "http://h/"},
    {"http://a b:c;d@h/", "", "http://a%20b:c%3Bd@h/"},
    {"http://u:p@ss@h/", "", "http://u:p%40ss@h/"},
    {"http://a@b@h/", "", "http://a%40b@h/"},
    {"http://u:p:q@h/", "", "http://u:p%3Aq@h/"},
    // Dot segments.
    {"http://h/a/./b/../c", "", "http://h/a/c"},
    {"http://h/a/%2e/b/%2E%2e/c", "", "http://h/a/c"},
    {"http://h/../../x", "", "http://h/x"},
    {"http://h/a/..", "", "http://h/"},
    {"http://h/a/.", "", "http://h/a/"},
    {"http://h/a/..%2F", "", "http://h/a/..%2F"},
    {"http://h/a\\..\\b", "", "http://h/b"},
    {"foo://h/a/../b", "", "foo://h/b"},
    {"foo:/a/../..//b", "", "foo:/.//b"},
    {"foo:a/../b", "", "foo:a/../b"},
    {"foo://h/..", "", "foo://h/", true},
    {"foo://h/..?x", "", "foo://h/?x", true},
    // Special and opaque schemes, file URLs.
    {"HtTp://h", "", "http://h/"},
    {"foo://h", "", "foo://h"},
    {"foo:bar", "", "foo:bar"},
    {"javascript:alert(1)", "", "javascript:alert(1)"},
    {"a+b-c.d://h/", "", "a+b-c.d://h/"},
    {"web+demo:/.//not-a-host/", "", "web+demo:/.//not-a-host/"},
    {"file:///etc/passwd", "", "file:///etc/passwd"},
    {"file://localhost/etc", "", "file:///etc"},
    {"file://LOCALHOST/x", "", "file:///x"},
    {"file:/x", "", "file:///x"},
    {"file:x", "", "file:///x"},
    {"file:c:\\x", "", "file:///c:/x"},
    {"file:///C|/x", "", "file:///C:/x"},
    {"file://host/share", "", "file://host/share"},
    {"ftp://h/f", "", "ftp://h/f"},
    {"1http://h/", "", kFails},
    {"://h", "", kFails},
    {"h", "", kFails},
    {"", "", kFails},
    // References resolved against a base.
    {"g:h", kRfcBase, "g:h"},
    {"g", kRfcBase, "http://a/b/c/g"},
    {"./g", kRfcBase, "http://a/b/c/g"},
    {"g/", kRfcBase, "http://a/b/c/g/"},
    {"/g", kRfcBase, "http://a/g"},
    {"//g", kRfcBase, "http://g/"},
    {"?y", kRfcBase, "http://a/b/c/d;p?y"},
    {"g?y", kRfcBase, "http://a/b/c/g?y"},
    {"#s", kRfcBase, "http://a/b/c/d;p?q#s"},
    {";x", kRfcBase, "http://a/b/c/;x"},
    {"", kRfcBase, "http://a/b/c/d;p?q"},
    {".", kRfcBase, "http://a/b/c/"},
    {"..", kRfcBase, "http://a/b/"},
    {"../../../g", kRfcBase, "http://a/g"},
    {"g;x=1/../y", kRfcBase, "http://a/b/c/y"},
    {"http:g", kRfcBase, "http://a/b/c/g"},
    {"https:g", kRfcBase, "https://g/"},
    {"\\\\h2\\x", kRfcBase, "http://h2/x"},
    {"/v1/nodes", "http://127.0.0.1:4646/", "http://127.0.0.1:4646/v1/nodes"},
    {"/api/routes", "https://Fabio.internal:9998", "https://fabio.internal:9998/api/routes"},
    {"/x", "http://u:p@h/a?q#f", "http://u:p@h/x"},
    {"#f", "sc:opaque", "sc:opaque#f"},
    {"?y", "sc:opaque", kFails},
    {"x", "sc:opaque", kFails},
    {"x#s", "sc:opaque", kFails, true},
    {"file:x", "file:///C:/a/b", "file:///C:/a/x"},
    {"/x", "file:///C:/a", "file:///C:/x"},
    {"..", "file:///C:/", "file:///C:/"},
    {"x", "not a url", kFails},
    // Domain to ASCII (UTS #46, nontransitional, hyphens and lengths unchecked).
    {"http://B\xC3\xBC" "cher.example/", "", "http://xn--bcher-kva.example/"},
    {"http://fa\xC3\x9F.de/", "", "http://xn--fa-hia.de/"},
    {"http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "", "http://ex.com/"},
    {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "", "http://127.0.0.1/"},
    {"http://XN--BCHER-KVA.example/", "", "http://xn--bcher-kva.example/"},
    {"http://%F0%9F%92%A9.la/", "", "http://xn--ls8h.la/"},
    {"http://ab\xC2\xAD" "c/", "", "http://abc/"},
    {"http://ab--\xC3\xBC.de/", "", "http://xn--ab---3ra.de/"},
    {"http://-x-.com/", "", "http://-x-.com/"},
    {"http://\xC3\xBC.-x/", "", "http://xn--tda.-x/"},
    {"http://xn--/", "", kFails},
    {"http://xn--a.xn--nxa/", "", kFails},
    {"http://a\xE2\x80\x8D" "b/", "", kFails},
    {"http://\xE2\x84\x80/", "", kFails},
    {"http://%ff/", "", kFails},
};

Result<url::Url> parse_case(std::string_view input, std::string_view base) {
  if (base.empty()) return url::parse(input);
  auto b = url::parse(base);
  if (!b) return b.error();
  return url::parse(input, &*b);
}

std::string show(std::string_view input, std::string_view base) {
  nlohmann::json j = {{"input", input}, {"base", base}};
  return j.dump();
}

TEST(Url, HandTable) {
  for (const auto& c : kCases) {
    auto got = parse_case(c.input, c.base);
    if (c.want == kFails) {
      EXPECT_FALSE(got) << show(c.input, c.base) << " gave " << got->href();
      if (!got) {
        EXPECT_EQ(got.error().message, url::kInvalidUrl);
      }
    } else {
      ASSERT_TRUE(got) << show(c.input, c.base);
      EXPECT_EQ(got->href(), c.want) << show(c.input, c.base);
    }
  }
}

// A caller that explains a refusal in words needs the rule that ended the parse.
TEST(Url, NamesTheRuleThatRefused) {
  using url::Failure;
  struct Why {
    std::string_view input;
    Failure want;
  };
  const Why cases[] = {
      {"127.0.0.1:4646", Failure::missing_scheme},
      {"", Failure::missing_scheme},
      {"http://", Failure::host_missing},
      {"http://:80/", Failure::host_missing},
      {"http://u@", Failure::host_missing},
      {"http://exa mple.com/", Failure::host_code_point},
      {"http://a%zzb/", Failure::host_code_point},
      {"foo://exa mple/", Failure::host_code_point},
      {"http://xn--/", Failure::domain_to_ascii},
      {"http://1.2.3.4.5/", Failure::ipv4_invalid},
      {"http://256.1/", Failure::ipv4_invalid},
      {"http://[1::2::3]/", Failure::ipv6_invalid},
      {"http://[::1/", Failure::ipv6_invalid},
      {"http://127.0.0.1:46x6", Failure::port_invalid},
      {"http://nomad:port", Failure::port_invalid},
      {"http://h:4646:1", Failure::port_invalid},
      {"http://h:65536/", Failure::port_out_of_range},
  };
  for (const auto& c : cases) {
    Failure why{};
    auto got = url::parse(c.input, nullptr, &why);
    EXPECT_FALSE(got) << c.input;
    EXPECT_EQ(static_cast<int>(why), static_cast<int>(c.want)) << c.input;
  }
}

// Callers tell "no query" from "an empty query", and read a host's kind, which no href shows.
TEST(Url, ComponentsCallersCheck) {
  struct Want {
    std::string_view input;
    std::optional<std::string_view> query, fragment;
    std::string_view username, password, pathname;
  };
  const Want cases[] = {
      {"http://h:4646", {}, {}, "", "", "/"},
      {"http://h/?", "", {}, "", "", "/"},
      {"http://h/#", {}, "", "", "", "/"},
      {"http://h/ui?a=1#x", "a=1", "x", "", "", "/ui"},
      {"http://u@h/", {}, {}, "u", "", "/"},
      {"http://:p@h/", {}, {}, "", "p", "/"},
  };
  for (const auto& c : cases) {
    auto got = url::parse(c.input);
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(got->query, c.query) << c.input;
    EXPECT_EQ(got->fragment, c.fragment) << c.input;
    EXPECT_EQ(got->username, c.username) << c.input;
    EXPECT_EQ(got->password, c.password) << c.input;
    EXPECT_EQ(got->pathname(), c.pathname) << c.input;
  }

  struct Kind {
    std::string_view input;
    url::HostKind kind;
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
  const Kind kinds[] = {
      {"http://Example.com:8080/", url::HostKind::domain, "example.com", 8080},
      {"http://127.1:80/", url::HostKind::ipv4, "127.0.0.1", {}},
      {"http://[::1]:0/", url::HostKind::ipv6, "[::1]", 0},
      {"foo://Example/", url::HostKind::opaque, "Example", {}},
      {"file:///x", url::HostKind::empty, "", {}},
  };
  for (const auto& k : kinds) {
    auto got = url::parse(k.input);
    ASSERT_TRUE(got && got->host) << k.input;
    EXPECT_EQ(got->host->kind, k.kind) << k.input;
    EXPECT_EQ(got->host->text, k.text) << k.input;
    EXPECT_EQ(got->port, k.port) << k.input;
  }
  auto opaque = url::parse("mailto:x@y");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host);
  EXPECT_TRUE(opaque->has_opaque_path());
}

TEST(Url, FormEncoding) {
  struct Enc {
    std::string_view text, want;
  };
  const Enc encodes[] = {
      {"a b", "a+b"},
      {"&=+%#?/", "%26%3D%2B%25%23%3F%2F"},
      {"*-._AZaz09", "*-._AZaz09"},
      {"~!'()", "%7E%21%27%28%29"},
      {"\xC3\xA9", "%C3%A9"},
      {"\xFF", "%EF%BF%BD"},
      {"", ""},
  };
  for (const auto& e : encodes) EXPECT_EQ(url::form_encode(e.text), e.want) << e.text;

  using P = std::vector<url::QueryPair>;
  EXPECT_EQ(url::form_parse("a=1&&b=2+3&c&=d&e=%41%zz&f=x=y"),
            (P{{"a", "1"}, {"b", "2 3"}, {"c", ""}, {"", "d"}, {"e", "A%zz"}, {"f", "x=y"}}));
  EXPECT_EQ(url::form_parse(""), P{});
}

TEST(Url, AppendQueryPairs) {
  struct Append {
    std::string_view url;
    std::vector<url::QueryPair> pairs;
    std::string_view want;
  };
  const Append cases[] = {
      {"http://h/v1/nodes", {{"namespace", "default"}, {"region", "global"}},
       "http://h/v1/nodes?namespace=default&region=global"},
      {"http://h/v1/nodes?namespace=default&region=global", {{"index", "0"}, {"wait", "1s"}},
       "http://h/v1/nodes?namespace=default&region=global&index=0&wait=1s"},
      {"http://h/?", {{"dc", ""}}, "http://h/?dc="},
      {"http://h/#f", {{"a b", "c&d"}}, "http://h/?a+b=c%26d#f"},
      {"http://h/?a%20b=%41", {{"x", "\xC3\xA9"}}, "http://h/?a+b=A&x=%C3%A9"},
      {"http://h/?x", {}, "http://h/?x"},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.url);
    ASSERT_TRUE(u) << c.url;
    url::append_query_pairs(*u, c.pairs);
    EXPECT_EQ(u->href(), c.want) << c.url;
  }
}

// Inputs built from the pieces URLs are made of, with ASCII hosts only, so that Node's answer
// does not hang on its IDNA tables.
std::vector<std::string> generated_inputs() {
  const std::vector<std::string_view> schemes = {"http", "HTTP", "https", "ws", "wss", "ftp",
                                                 "file", "foo", "web+demo", "data", "mailto"};
  const std::vector<std::string_view> joins = {"://", "://", "://", ":/", ":", ":///",
                                               ":\\\\", ":/\\", "://\\"};
  const std::vector<std::string_view> users = {"", "", "", "", "user@", "user:pass@",
                                               "u:p:q@", ":@", "@", "a@b@", "us er:p%41ss@",
                                               "\xC3\xA9:\xC3\x9F@"};
  const std::vector<std::string_view> hosts = {
      "example.com", "EXAMPLE.Com", "a.b.c", "localhost", "127.0.0.1", "127.1", "0x7f.1",
      "0177.0.0.1", "4294967295", "4294967296", "1.2.3.4.", "1.2.3.4.5", "1.256", "0x100000000",
      "09", "foo.09", "foo.0x", "foo.1a", "[::1]", "[::]", "[1:2:3:4:5:6:7:8]", "[1::2:0:0:3]",
      "[0:0:1:0:0:0:0:1]", "[::ffff:192.168.0.1]", "[1:2::3:4:5:6:7]", "[::1", "[g::]",
      "[1:2:3:4:5:6:7:8:9]", "a%41", "a%2e", "%zz", "a b", "a<b", "a|b", "a%00b", "a_b", "",
      "C:", "c|"};
  const std::vector<std::string_view> ports = {"", "", "", ":", ":80", ":443", ":21",
                                               ":8080", ":0", ":65535", ":65536", ":0080",
                                               ":8a", ":-1"};
  const std::vector<std::string_view> paths = {
      "", "", "/", "/a/b/c", "/a/./b", "/a/../b", "/../..", "/a/%2e%2E/b", "/a/.%2e", "//x",
      "/a b", "/\"<>`{}", "/a\\b\\..\\c", "/\xC3\xA9", "/%zz", "/C:/x", "/c|/x", "/.", "/..",
      "/a/."};
  const std::vector<std::string_view> queries = {"", "", "?", "?a=b", "?a b'\"<>`",
                                                 "?\xC3\xA9", "?%zz", "?a=b&c=d"};
  const std::vector<std::string_view> fragments = {"", "", "#", "#x", "#a b\"<>`",
                                                   "#\xC3\xA9", "##"};
  const std::vector<std::string_view> noise = {"\t", "\n", " ", "\x01"};

  std::mt19937 rng(20240601);
  auto pick = [&](const auto& list) { return list[rng() % list.size()]; };
  std::vector<std::string> out;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    auto scheme = pick(schemes);
    s += scheme;
    s += pick(joins);
    s += pick(users);
    s += pick(hosts);
    s += pick(ports);
    const bool special = scheme != "foo" && scheme != "web+demo" && scheme != "data" &&
                         scheme != "mailto";
    auto path = pick(paths);
    // Node 20 drops the path that ".." leaves of a non-special URL's empty path.
    if (!special && (path == "/.." || path == "/../..")) path = "/";
    s += path;
    s += pick(queries);
    s += pick(fragments);
    if (rng() % 4 == 0) {
      std::size_t at = rng() % (s.size() + 1);
      while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
      s.insert(at, pick(noise));
    }
    if (rng() % 8 == 0) s = " " + s + " ";
    out.push_back(std::move(s));
  }
  return out;
}

// Where Node 20 predates the standard's later corrections (a caret in a path, a space ahead of
// the query or fragment of an opaque path), a generated input is not compared.
bool node_would_predate(std::string_view s) {
  std::string kept;
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') kept += c;
  }
  return kept.find('^') != std::string::npos || kept.find(" ?") != std::string::npos ||
         kept.find(" #") != std::string::npos;
}

std::string node_answer(const nlohmann::json& request) {
  auto file = std::filesystem::temp_directory_path() /
              ("kestrune-url-oracle-" + std::to_string(getpid()) + ".json");
  {
    std::ofstream out(file);
    out << request.dump();
  }
  platform::ChildSpec spec;
  spec.argv = {"node", std::string(KESTRUNE_SOURCE_DIR) + "/platform/tests/url/oracle.mjs",
               file.string()};
  spec.search_path = true;
  auto got = platform::run_sync(platform::capture(spec, 120s, std::size_t{64} << 20));
  std::filesystem::remove(file);
  if (!got) return "";
  EXPECT_TRUE(got->exited_zero()) << "node failed on the oracle script";
  return got->output;
}

TEST(Url, AgreesWithNode) {
  struct Input {
    std::string input, base;
  };
  std::vector<Input> inputs;
  for (const auto& c : kCases) {
    if (!c.node_differs) inputs.push_back({std::string(c.input), std::string(c.base)});
  }
  for (auto& s : generated_inputs()) {
    if (!node_would_predate(s)) inputs.push_back({std::move(s), ""});
  }
  const std::vector<std::string_view> bases = {
      "http://user:pass@example.com:8080/a/b/c?q#f", "https://example.com/", "file:///C:/dir/f",
      "file://host/dir/f", "foo://h/a/b", "foo:/a/b", "sc:opaque", "http://h/a/b/"};
  const std::vector<std::string_view> refs = {
      "", "/", "//other/x", "///x", "?y", "#z", "g", "./g", "../g", "../../../g", "g/./h/../i",
      "\\\\x\\y", "http:g", "http:/g", "https:g", "file:g", "C|/x", "/C:/x", "..", ".", ";x",
      "g?y#s", "//[::1]:8/x", "foo:bar", " g ", "/..//x", "//", "\\x", "%2e%2e/x", "c:"};
  for (auto base : bases) {
    for (auto ref : refs) {
      // Node 20 resolves "x#s" against an opaque path as if it were hierarchical.
      if (base == "sc:opaque" && ref.find('#') != std::string_view::npos && ref[0] != '#') continue;
      inputs.push_back({std::string(ref), std::string(base)});
    }
  }

  const std::vector<std::string_view> append_urls = {
      "http://h/", "http://h/?x=1", "http://h/?a+b=%41&&c", "http://h/?#f", "foo://h/p?q"};
  const std::vector<std::string_view> words = {"namespace", "default", "a b", "\xC3\xA9",
                                               "&=+%", "*-._", "~!'()", "", "1s", "\x7F/?#"};
  std::vector<std::pair<std::string, std::vector<url::QueryPair>>> appends;
  std::mt19937 rng(7);
  for (auto u : append_urls) {
    for (int i = 0; i < 20; ++i) {
      std::vector<url::QueryPair> pairs;
      for (unsigned k = 0, count = 1 + rng() % 3; k < count; ++k) {
        pairs.push_back({std::string(words[rng() % words.size()]),
                         std::string(words[rng() % words.size()])});
      }
      appends.push_back({std::string(u), std::move(pairs)});
    }
  }

  nlohmann::json request = {{"parse", nlohmann::json::array()},
                            {"append", nlohmann::json::array()}};
  for (const auto& in : inputs) {
    request["parse"].push_back(
        {{"input", in.input},
         {"base", in.base.empty() ? nlohmann::json() : nlohmann::json(in.base)}});
  }
  for (const auto& [u, pairs] : appends) {
    auto list = nlohmann::json::array();
    for (const auto& p : pairs) list.push_back({p.name, p.value});
    request["append"].push_back({{"url", u}, {"pairs", list}});
  }

  auto answer = nlohmann::json::parse(node_answer(request), nullptr, false);
  ASSERT_FALSE(answer.is_discarded()) << "node gave no JSON answer";
  ASSERT_EQ(answer["parsed"].size(), inputs.size());
  ASSERT_EQ(answer["appended"].size(), appends.size());

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& in = inputs[i];
    const auto& want = answer["parsed"][i];
    auto got = parse_case(in.input, in.base);
    const auto where = show(in.input, in.base);
    if (want.is_null()) {
      EXPECT_FALSE(got) << where << " gave " << got->href() << " but Node refuses it";
      continue;
    }
    if (!got) {
      ADD_FAILURE() << where << " refused but Node gives " << want["href"];
      continue;
    }
    const std::pair<const char*, std::string> parts[] = {
        {"href", got->href()},         {"origin", got->origin()},
        {"protocol", got->protocol()}, {"username", got->username},
        {"password", got->password},   {"host", got->host_port()},
        {"hostname", std::string(got->hostname())}, {"port", got->port_text()},
        {"pathname", got->pathname()}, {"search", got->search()},
        {"hash", got->hash()}};
    for (const auto& [name, value] : parts) {
      EXPECT_EQ(value, want[name].get<std::string>()) << name << " of " << where;
    }
    // A serialised URL reads back as itself.
    auto again = url::parse(got->href());
    ASSERT_TRUE(again) << where;
    EXPECT_EQ(again->href(), got->href()) << where;
  }

  for (std::size_t i = 0; i < appends.size(); ++i) {
    auto u = url::parse(appends[i].first);
    ASSERT_TRUE(u);
    url::append_query_pairs(*u, appends[i].second);
    EXPECT_EQ(u->href(), answer["appended"][i].get<std::string>()) << appends[i].first;
  }
}

// Input that is not UTF-8 reads as a decoder would hand it on: one U+FFFD for each maximal
// ill-formed part, then percent-encoded like any other code point.
TEST(Url, IllFormedUtf8IsReplaced) {
  struct Bytes {
    std::string_view input, want;
  };
  const Bytes cases[] = {
      {"http://h/\xFF", "http://h/%EF%BF%BD"},
      {"http://h/?\xC3", "http://h/?%EF%BF%BD"},
      {"http://h/#\xE2\x82", "http://h/#%EF%BF%BD"},
      {"http://h/\xF0\x9F\x92z", "http://h/%EF%BF%BDz"},
      {"http://h/\xC0\xAF", "http://h/%EF%BF%BD%EF%BF%BD"},
      {"http://h/\xED\xA0\x80", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"http://h/\xE2\x82\xAC\xFF", "http://h/%E2%82%AC%EF%BF%BD"},
      {"foo://\xFF/", "foo://%EF%BF%BD/"},
      {"http://u\xFF@h/", "http://u%EF%BF%BD@h/"},
  };
  for (const auto& c : cases) {
    auto got = url::parse(c.input);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(got->href(), c.want);
  }
  EXPECT_FALSE(url::parse("http://\xFF/"));
}

// Arbitrary bytes, ill-formed UTF-8 included, are refused or give an ASCII href that reads back
// as itself; nothing crashes.
TEST(Url, ArbitraryBytesGiveFailureOrStableHref) {
  const std::string alphabet = "htpsfile:/\\?#@[]%.0123456789abcdefxX \t\n\x01\x7F\xC3\xA9\xFF\xED";
  std::mt19937 rng(99);
  auto base = url::parse("http://u:p@h/a/b?q#f");
  ASSERT_TRUE(base);
  for (int i = 0; i < 20000; ++i) {
    std::string s = (i % 3 == 0) ? "http://" : (i % 3 == 1) ? "foo:" : "";
    for (unsigned k = 0, len = rng() % 24; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    auto got = url::parse(s, i % 2 ? &*base : nullptr);
    if (!got) continue;
    auto href = got->href();
    for (char c : href) {
      ASSERT_LT(static_cast<unsigned char>(c), 0x80)
          << nlohmann::json(href).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
    auto again = url::parse(href);
    ASSERT_TRUE(again) << href;
    EXPECT_EQ(again->href(), href);
  }
}

}  // namespace
