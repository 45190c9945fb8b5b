// Terminal and remote-file costs: the echo round trip through the session queues, the output
// throughput of the page's polling (a read every 35 ms, at most 64 KiB each) beside that design
// ceiling, and 5,000-entry directory listings locally and over a real sshd.
#include "desktop/src/terminal/files.hpp"
#include "desktop/src/terminal/terminal.hpp"
#include "desktop/tests/terminal/sshd.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

using namespace kestrune;
using namespace kestrune::terminal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Drives terminal sessions as the page does and times echo latency, bulk output and directory
// listing. A session is started, sent a set-up command and drained until its READY marker, so
// shell start-up stays out of the echo and output timings. Two yardsticks stand beside the
// results: a bare pseudo-terminal for the echo, and the most that polling can carry for the
// output. The listing benchmarks each build a temporary directory that is removed when they end.
constexpr auto kPagePoll = 35ms;

// Searches all the text so far and not just the last read, since the marker can arrive in two
// pieces such as "REA" and "DY". It gives up after 30 seconds, or when the session fails or
// closes, and then returns what it has seen, without the marker.
std::string drain_until(Terminal& t, std::uint32_t id, std::string_view marker) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (seen.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto out = terminal_read(t, id);
    if (!out || out->closed) break;
    seen += out->bytes;
  }
  return seen;
}

// A terminal whose child echoes each byte back at once, as an interactive program does.
void start_echo(Terminal& t, std::uint32_t id) {
  ::setenv("SHELL", "/bin/sh", 1);
  (void)terminal_start(t, id, std::nullopt, std::nullopt, 24, 80);
  (void)terminal_write(t, id, "stty raw -echo; echo RE\"\"ADY; exec cat\n");
  // The command spells the marker RE""ADY, so the terminal's echo of the typed line does not
  // match; only the output of echo does. By then stty has switched off line buffering and echo, so
  // each byte comes back once, from cat.
  drain_until(t, id, "READY");
}

}  // namespace

static void BM_EchoRoundTrip(benchmark::State& state) {
  Terminal t;
  start_echo(t, 1);
  for (auto _ : state) {
    (void)terminal_write(t, 1, "x");
    // An empty read means the byte is not back yet, so the loop reads again without a pause of its
    // own; a failed or closed session ends it.
    for (;;) {
      auto out = terminal_read(t, 1);
      if (!out || out->closed || !out->bytes.empty()) break;
    }
  }
  terminal_stop(t, 1);
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same echo straight on a pseudo-terminal, without threads or queues: the difference to the
// round trip above is what the session machinery adds.
static void BM_EchoRoundTripBarePty(benchmark::State& state) {
  int master = -1;
  // Returns 0 in the child, which turns into the shell, while the parent goes on with the master
  // side.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", "stty raw -echo; printf R; exec cat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  char c;
  // The R is printed after stty has run, so from here on an x can only come back from cat and not
  // from the terminal's own echo.
  while (::read(master, &c, 1) == 1 && c != 'R') {
  }
  for (auto _ : state) {
    if (::write(master, "x", 1) != 1) break;
    if (::read(master, &c, 1) != 1) break;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
}
BENCHMARK(BM_EchoRoundTripBarePty)->UseRealTime()->Unit(benchmark::kMicrosecond);

static void BM_Cat50MBAtPagePolling(benchmark::State& state) {
  auto dir = testing::make_temp_dir("kestrune-bench");
  constexpr std::size_t kBytes = 50 * 1000 * 1000;
  {
    std::string block(1 << 20, 'a');
    std::ofstream out(dir / "big", std::ios::binary);
    // The last block is cut to size: 47 full blocks make 49,283,072 bytes and the 48th writes the
    // remaining 716,928.
    for (std::size_t written = 0; written < kBytes; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kBytes - written)));
  }
  ::setenv("SHELL", "/bin/sh", 1);
  double ratio = 0, rate = 0, per_read = 0;
  for (auto _ : state) {
    Terminal t;
    (void)terminal_start(t, 1, std::nullopt, std::nullopt, 24, 80);
    (void)terminal_write(t, 1, "stty raw -echo; echo RE\"\"ADY; exec cat " + (dir / "big").string() + "\n");
    drain_until(t, 1, "READY");
    std::size_t received = 0, reads = 0;
    auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (;;) {
      // Counts on from the previous due time and not from now, so the time a read takes does not
      // lengthen the 35 ms rhythm.
      next += kPagePoll;
      std::this_thread::sleep_until(next);
      auto out = terminal_read(t, 1);
      if (!out) break;
      received += out->bytes.size();
      ++reads;
      // Checked after the bytes are added, so output that comes with the closing read still
      // counts. Since cat replaced the shell, the end of the file also ends the session.
      if (out->closed) break;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    rate = static_cast<double>(received) / took.count();
    // The most one read may return, divided by the polling interval: 64 KiB every 35 ms is about
    // 1.79 MiB/s, so 50 MB need at least 26 seconds.
    double ceiling = static_cast<double>(kStringsPerRead * kReadChunkBytes) /
                     std::chrono::duration<double>(kPagePoll).count();
    ratio = rate / ceiling;
    per_read = reads ? static_cast<double>(received) / static_cast<double>(reads) : 0;
    // Reports only the polling phase; starting the session and waiting for READY are left out,
    // which is why the benchmark uses manual time.
    state.SetIterationTime(took.count());
  }
  state.counters["MiB/s"] = rate / (1 << 20);
  state.counters["ceiling_MiB/s"] =
      static_cast<double>(kStringsPerRead * kReadChunkBytes) / 0.035 / (1 << 20);
  state.counters["of_ceiling"] = ratio;
  state.counters["bytes_per_read"] = per_read;
  fs::remove_all(dir);
}
BENCHMARK(BM_Cat50MBAtPagePolling)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

namespace {

struct Listing {
  fs::path dir = testing::make_temp_dir("kestrune-bench-list");
  Listing() {
    for (int i = 0; i < 5000; ++i) {
      // Every tenth entry is a directory, which gives 500 directories and 4,500 empty files.
      if (i % 10 == 0) {
        fs::create_directory(dir / ("dir-" + std::to_string(i)));
      } else {
        testing::write_text(dir / ("file-" + std::to_string(i) + ".tf"), "");
      }
    }
  }
  ~Listing() { fs::remove_all(dir); }
};

}  // namespace

static void BM_ListDirectory5000Local(benchmark::State& state) {
  Listing l;
  for (auto _ : state) {
    auto entries = list_directory(std::nullopt, l.dir.string());
    // Anything but the full 5,000 entries is an error, so a partial listing cannot pass as a fast
    // one.
    if (!entries || entries->size() != 5000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ListDirectory5000Local)->Unit(benchmark::kMillisecond);

static void BM_ListDirectory5000OverSsh(benchmark::State& state) {
  Listing l;
  testing::Sshd sshd;
  for (auto _ : state) {
    // The same listing call as in the local benchmark, with the SSH target in place of nullopt, so
    // the difference between the two is the cost of going remote.
    auto entries = list_directory(sshd.known(), l.dir.string());
    if (!entries || entries->size() != 5000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(entries);
  }
}
// Real time, because much of a remote listing is spent waiting for another process, which this
// thread's CPU time would not show.
BENCHMARK(BM_ListDirectory5000OverSsh)->UseRealTime()->Unit(benchmark::kMillisecond);
