/*
 * Checks the unit-name rule and the property parser on plain strings, and the systemctl and podman
 * reads against shell scripts that play those programs. A case writes its script and sets the
 * environment before it runs the call, because the child starts inside the call. The call fills a
 * Snapshot passed by reference, and what it added before an error stays there. Some failures
 * return an error, others succeed and leave a diagnostic line.
 */
#include "console/src/host/host.hpp"
#include "platform/runtime.hpp"
#include "platform/tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace kestrune;
using namespace kestrune::host;
using inventory::Json;
using inventory::Snapshot;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A stand-in that first logs its arguments, one a line, to argv.log in its folder.
struct Dir : kestrune::testing::TempDir {
  // Arguments are logged before the body runs, so they are kept even if it exits early or hangs.
  // Several runs add up in one log, in order.
  std::string program(const std::string& name, const std::string& body) const {
    return TempDir::program(name, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                      (path() / "argv.log").string() + "'; done\n" + body);
  }
  std::string log() const { return read("argv.log"); }
};

using Env = kestrune::testing::ScopedEnv;

Snapshot empty() { return {"live-read", {}, {}, {}}; }

// Waits about two seconds, 400 times 5 ms. A killed child stays in /proc as a zombie until it is
// waited for, so gone means reaped too.
bool gone(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace

TEST(UnitName, Rules) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The limit is 128 bytes with the suffix: 120 + 8 passes, 121 + 8 does not. The last case states
  // its length, since the literal alone would end at the NUL.
  const Case cases[] = {
      {"nginx.service", true},       {".service", true},
      {"getty@tty1.service", true},  {"a_b-c.d.service", true},
      {"", false},                   {"nginx.Service", false},
      {"nginx.socket", false},       {"-x.service", false},
      {"a b.service", false},        {"caf\xC3\xA9.service", false},
      {std::string(120, 'a') + ".service", true},
      {std::string(121, 'a') + ".service", false},
      {std::string("a\0.service", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_unit_name(c.name), c.valid) << c.name;
}

TEST(UnitProperties, Lines) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // A line splits at its first equals sign, so Result=a=b keeps a=b. A carriage return is dropped
  // only right before a newline; elsewhere it belongs to the value.
  const Case cases[] = {
      {"basic", "Id=a.service\nActiveState=active\n", R"({"ActiveState":"active","Id":"a.service"})"},
      {"empty value", "ActiveState=\n", R"({"ActiveState":""})"},
      {"further equals", "Result=a=b\n", R"({"Result":"a=b"})"},
      {"no equals skipped", "junk\n\nX=1", R"({"X":"1"})"},
      {"empty key", "=v\n", R"({"":"v"})"},
      {"crlf", "A=1\r\nB=2\r\n", R"({"A":"1","B":"2"})"},
      {"later wins", "A=1\nA=2\n", R"({"A":"2"})"},
      {"lone cr kept", "A=1\r", R"({"A":"1\r"})"},
      {"cr inside a line kept", "A=1\rB=2\n", R"({"A":"1\rB=2"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(inventory::dump_json(unit_properties(c.text)), c.want) << c.name;
}

TEST(ScopedUnits, SettingsAndPerUnitFailures) {
  Dir dir;
  // With --user in front, the unit is the third argument rather than the second, so the pattern
  // looks at both joined. The limit is 128 KiB: big prints one byte more, exact prints 15 + 131057
  // = 131072 bytes and is still read.
  auto systemctl = dir.program("systemctl", R"(case "$2$3" in
  *bad.service*) exit 3 ;;
  *big.service*) head -c 131073 /dev/zero | tr '\0' x ;;
  *exact.service*) printf 'ActiveState=up\n'; head -c 131057 /dev/zero | tr '\0' x ;;
  *) printf 'Id=%s\nActiveState=active\nSubState=running\n' "$2" ;;
esac)");
  struct Case {
    const char* name;
    std::optional<std::string> units, scope;
    std::string error;  // empty: success
    std::vector<std::string> ids;
    std::vector<std::string> lines;
  };
  // Unset units succeed with nothing read, but a set, empty value is one invalid name. Names are
  // checked one at a time: a.service is already read when the space before b.service ends the
  // call. A failed or oversized run costs just its own unit.
  const Case cases[] = {
      {"not enrolled", std::nullopt, std::nullopt, "", {}, {}},
      {"no scope", "a.service", std::nullopt, std::string(kExplicitScope), {}, {}},
      {"capital scope", "a.service", "System", std::string(kExplicitScope), {}, {}},
      {"empty piece", "", "system", std::string(kInvalidUnit), {}, {}},
      {"space after comma", "a.service, b.service", "system", std::string(kInvalidUnit),
       {"systemd/system/a.service"}, {}},
      {"failures are lines", "bad.service,big.service,exact.service", "system", "",
       {"systemd/system/exact.service"},
       {"systemd bad.service: unavailable or denied", "systemd big.service: unavailable or denied"}},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.units) env.set("KESTRUNE_SYSTEMD_UNITS", *c.units);
    if (c.scope) env.set("KESTRUNE_SYSTEMD_SCOPE", *c.scope);
    auto s = empty();
    auto r = platform::run_sync(scoped_units(s, systemctl));
    if (c.error.empty()) {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
    std::vector<std::string> ids;
    for (auto& res : s.resources) ids.push_back(res.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(s.diagnostics, c.lines) << c.name;
  }
}

TEST(ScopedUnits, SeventeenRefusedBeforeAnyRunAndSixteenRead) {
  Dir dir;
  auto systemctl = dir.program("systemctl", "printf 'ActiveState=active\\n'");
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += (i ? "," : "") + std::string("u") + std::to_string(i) + ".service";
  {
    Env env;
    env.set("KESTRUNE_SYSTEMD_UNITS", sixteen + ",x.service");
    env.set("KESTRUNE_SYSTEMD_SCOPE", "system");
    auto s = empty();
    auto r = platform::run_sync(scoped_units(s, systemctl));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kTooManyUnits);
    // Unlike a bad name, which is met after earlier units were read, the count is checked before
    // the first process starts.
    EXPECT_EQ(dir.log(), "") << "no systemctl may run";
  }
  Env env;
  env.set("KESTRUNE_SYSTEMD_UNITS", sixteen);
  env.set("KESTRUNE_SYSTEMD_SCOPE", "user");
  auto s = empty();
  ASSERT_TRUE(platform::run_sync(scoped_units(s, systemctl)));
  ASSERT_EQ(s.resources.size(), 16u);
  EXPECT_EQ(s.resources[0].id, "systemd/user/u0.service");
  EXPECT_EQ(s.resources[0].status, "active");
  EXPECT_EQ(inventory::dump_json(s.resources[0].data),
            R"({"host":"local","properties":{"ActiveState":"active"},"provenance":"systemctl show","scope":"user"})");
  // The cut leaves the first run's arguments and the start of the second, so the second unit gets
  // a run of its own. u10.service cannot match, as a 0 follows its 1.
  auto log = dir.log();
  EXPECT_EQ(log.substr(0, log.find("u1.service")),
            "--user\nshow\nu0.service\n" + std::string(kUnitProperties) + "\n--no-pager\n--user\nshow\n");
}

TEST(ScopedUnits, MissingActiveStateIsUnknown) {
  Dir dir;
  auto systemctl = dir.program("systemctl", "printf 'Id=a.service'");
  Env env;
  env.set("KESTRUNE_SYSTEMD_UNITS", "a.service");
  env.set("KESTRUNE_SYSTEMD_SCOPE", "system");
  auto s = empty();
  ASSERT_TRUE(platform::run_sync(scoped_units(s, systemctl)));
  EXPECT_EQ(s.resources.at(0).status, "unknown");
}

// A hanging systemctl is killed at its deadline and reaped; the unit becomes a line.
TEST(Systemctl, HangingChildIsKilledAtTheDeadline) {
  Dir dir;
  // exec turns the shell into sleep under the same pid; otherwise the file would name the shell
  // and not the process that hangs.
  auto systemctl = dir.program("systemctl", "echo $$ > '" + (dir.path() / "pid").string() + "'; exec sleep 60");
  std::vector<std::string> args = {"show", "a.service"};
  auto r = platform::run_sync(host::systemctl(Scope::system, args, systemctl));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kSystemctlDeadline);
  std::ifstream in(dir.path() / "pid");
  pid_t pid = 0;
  in >> pid;
  // A missing or empty pid file leaves 0 here, and as /proc/0 does not exist, gone() would then
  // succeed without any child having been seen.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone(pid)) << "child " << pid << " left running or unreaped";
}

TEST(PodmanObserve, Answers) {
  const std::string pod =
      R"({"Id":"4e1f","Name":"marrowgleam","State":"Running","Containers":[{"Id":"c1","Name":"workspace","State":"running"},{"Id":"c2"}]})";
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // empty: success
    std::string mode;
    std::vector<std::string> ids;
    std::vector<std::string> lines;
  };
  // Podman that fails or prints no JSON is no error: the call succeeds with one diagnostic and the
  // mode unchanged. JSON that parses but has the wrong content is an error. The pod is added
  // before its containers, so a numeric id in the second one fails the call with the pod and
  // container a already recorded.
  const Case cases[] = {
      {"object pod", "printf '%s' '" + pod + "'", "", "host-read",
       {"observed/marrowgleam", "podman-container/c1", "podman-container/c2"}, {}},
      {"array pod", "printf '[%s]' '" + pod + "'", "", "host-read",
       {"observed/marrowgleam", "podman-container/c1", "podman-container/c2"}, {}},
      {"empty array", "printf '[]'", std::string(kEmptyInspect), "live-read", {}, {}},
      {"not JSON", "printf 'Error: no pod'", "", "live-read", {}, {std::string(kPodmanUnavailable)}},
      {"non-zero exit", "printf '{}'; exit 125", "", "live-read", {}, {std::string(kPodmanUnavailable)}},
      {"name in another case", R"(printf '{"Name":"Marrowgleam"}')", std::string(kUnexpectedPod),
       "live-read", {}, {}},
      {"container id a number", R"(printf '{"Name":"marrowgleam","Containers":[{"Id":"a"},{"Id":7}]}')",
       std::string(kMissingContainerId), "host-read", {"observed/marrowgleam", "podman-container/a"}, {}},
      {"no containers", R"(printf '{"Name":"marrowgleam","Containers":null}')", "", "host-read",
       {"observed/marrowgleam"}, {}},
      {"too large", "head -c 1048577 /dev/zero", "", "live-read", {}, {std::string(kPodmanUnavailable)}},
  };
  for (const auto& c : cases) {
    Dir dir;
    auto podman = dir.program("podman", c.script);
    auto s = empty();
    auto r = platform::run_sync(observe(s, podman));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
    EXPECT_EQ(s.mode, c.mode) << c.name;
    std::vector<std::string> ids;
    for (auto& res : s.resources) ids.push_back(res.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(s.diagnostics, c.lines) << c.name;
    if (!c.ids.empty()) {
      EXPECT_EQ(s.edges.at(0).kind, "declared name matches observed local pod") << c.name;
      // One edge ties the declared name to the pod, which leaves one for each container, also
      // after the numeric-id error.
      EXPECT_EQ(s.edges.size(), c.ids.size()) << c.name;
    }
  }
}

TEST(PodmanObserve, PodResourceArgumentsAndEnvironment) {
  Dir dir;
  auto podman = dir.program("podman", "env > '" + (dir.path() / "env").string() +
                                          R"('; printf '{"Name":"marrowgleam","Containers":[{"Id":"c"}]}')");
  Env env;
  // Podman takes a remote connection from these two variables; left in the child's environment,
  // they could make the answer describe another machine.
  env.set("CONTAINER_HOST", "ssh://elsewhere");
  env.set("CONTAINER_CONNECTION", "remote");
  env.set("KESTRUNE_KEPT", "yes");
  auto s = empty();
  ASSERT_TRUE(platform::run_sync(observe(s, podman)));
  EXPECT_EQ(dir.log(), "--remote=false\npod\ninspect\nmarrowgleam\n");
  std::ifstream in(dir.path() / "env");
  std::string seen{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(seen.find("CONTAINER_HOST"), std::string::npos);
  EXPECT_EQ(seen.find("CONTAINER_CONNECTION"), std::string::npos);
  EXPECT_NE(seen.find("KESTRUNE_KEPT=yes"), std::string::npos);
  const auto& p = s.resources.at(0);
  EXPECT_EQ(p.label, "Marrowgleam \xC2\xB7 local observation");
  EXPECT_EQ(p.status, "unknown");
  EXPECT_EQ(inventory::dump_json(p.data),
            R"({"id":null,"owner":"quadlet","provenance":"podman pod inspect marrowgleam"})");
  EXPECT_EQ(s.resources.at(1).label, "unnamed");
  EXPECT_EQ(inventory::dump_json(s.resources.at(1).data), R"({"owner":"quadlet","provenance":"local Podman"})");
}

TEST(PodmanObserve, UnresolvablePathsStartNothing) {
  // An unresolvable path is an error, not the diagnostic left by a podman run that fails.
  for (std::string path : {std::string(), std::string("/nonexistent/podman")}) {
    auto s = empty();
    auto r = platform::run_sync(observe(s, path));
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().message.starts_with(kEnrollPodman)) << path;
    EXPECT_TRUE(s.resources.empty() && s.diagnostics.empty()) << path;
  }
}
