#include "platform/child.hpp"
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace kestrune::platform;
using namespace std::chrono_literals;

namespace {

// A zombie is still in the process table with state Z; a reaped child is gone.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

const std::string kFdList = std::string(KESTRUNE_BINARY_DIR) + "/tests/fd-list";

// The descriptors of fd-list's answer, number to what it names.
std::map<int, std::string> descriptors(const std::string& listing) {
  std::map<int, std::string> out;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    auto blank = line.find(' ');
    out[std::stoi(line.substr(0, blank))] = line.substr(blank + 1);
  }
  return out;
}

// SIGCHLD ignored: the kernel reaps children itself and waitpid refuses their pids.
struct ChildrenReapedBySystem {
  struct sigaction old {};
  ChildrenReapedBySystem() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &old);
  }
  ~ChildrenReapedBySystem() { ::sigaction(SIGCHLD, &old, nullptr); }
};

ChildSpec sh(std::string script) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", std::move(script)};
  return spec;
}

}  // namespace

TEST(Child, DroppedChildIsKilledAndReaped) {
  pid_t pid;
  {
    auto child = Child::spawn(sh("sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
  }
  EXPECT_TRUE(process_gone(pid)) << "child " << pid << " still running or a zombie";
}

TEST(Child, StandardInputIsTheNullDevice) {
  // A closed fd 0 would be reused by the child's next open; /dev/null reads as empty instead.
  auto got = run_sync(capture(sh("cat; readlink /proc/self/fd/0"), 10s, 4096));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->output, "/dev/null\n");
  EXPECT_TRUE(got->exited_zero());
}

TEST(Child, SpawnFailureIsAValue) {
  ChildSpec spec;
  spec.argv = {"/nonexistent/program"};
  auto child = Child::spawn(spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "No such file or directory");
}

TEST(Capture, Limits) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds limit;
    std::size_t max;
    std::optional<CaptureFailure> failure;
    std::string output;
  };
  const Case cases[] = {
      {"fits", "printf abc", 10s, 3, std::nullopt, "abc"},
      {"one byte over", "printf abcd", 10s, 3, CaptureFailure::too_large, ""},
      {"stderr discarded", "echo err >&2; printf out", 10s, 16, std::nullopt, "out"},
      {"too slow", "sleep 30", 100ms, 16, CaptureFailure::timed_out, ""},
  };
  for (const auto& c : cases) {
    auto got = run_sync(capture(sh(c.script), c.limit, c.max));
    if (c.failure) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, *c.failure) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->output, c.output) << c.name;
    }
  }
}

TEST(Capture, ExitStatusIsKept) {
  auto got = run_sync(capture(sh("exit 3"), 10s, 16));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->exited_zero());
  EXPECT_EQ(WEXITSTATUS(got->status), 3);
}

// Waiting twice, or on an owner without a child, must not wait for some other child of the
// process and take its status.
TEST(Child, WaitNeverTakesAnotherChildsStatus) {
  auto other = Child::spawn(sh("exit 7"));
  ASSERT_TRUE(other);
  auto child = Child::spawn(sh("exit 3"));
  ASSERT_TRUE(child);
  EXPECT_EQ(WEXITSTATUS(child->wait()), 3);
  EXPECT_EQ(WEXITSTATUS(child->wait()), 3);
  Child empty;
  EXPECT_EQ(empty.wait(), 0);
  EXPECT_EQ(WEXITSTATUS(other->wait()), 7) << "the other child's status must still be there";
}

// Whatever this process holds without close-on-exec (a library's socket, a file) stays out of the
// child: it gets its standard descriptors and nothing else.
TEST(Child, HoldsOnlyItsStandardDescriptors) {
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  int file = ::open("/proc/self/status", O_RDONLY);
  ASSERT_GE(socket, 0);
  ASSERT_GE(file, 0);
  for (bool pipe_input : {false, true}) {
    ChildSpec spec;
    spec.argv = {kFdList};
    spec.pipe_input = pipe_input;
    auto got = run_sync(capture(spec, 10s, 65536));
    ASSERT_TRUE(got) << got.error().message;
    auto fds = descriptors(got->output);
    ASSERT_EQ(fds.size(), 3u) << got->output;
    EXPECT_EQ(fds[0].starts_with("pipe:"), pipe_input) << got->output;
    EXPECT_TRUE(fds[1].starts_with("pipe:")) << got->output;
    EXPECT_EQ(fds[2], "/dev/null") << got->output;
  }
  ::close(socket);
  ::close(file);
}

// A pid that waitpid refuses is an error at once, not a child that seems to run for ever.
TEST(Child, WaitErrorsAreReported) {
  ChildrenReapedBySystem reaped;
  auto child = Child::spawn(sh("exit 0"));
  ASSERT_TRUE(child);
  kestrune::Result<std::optional<int>> ended = std::optional<int>();
  for (int i = 0; i < 2000 && ended && !*ended; ++i) {
    ended = child->try_wait();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(ended) << "the exit was reported as a status";
  EXPECT_EQ(ended.error().message, "No child processes");
  EXPECT_FALSE(child->try_wait()) << "the error stays";

  auto captured = run_sync(capture(sh("exit 0"), 60s, 16));
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().kind, CaptureFailure::io);
  EXPECT_EQ(captured.error().message, "No child processes");
}
