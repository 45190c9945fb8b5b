/*
 * Drives terminal sessions end to end, with real shells on real ptys, and checks the channel, the
 * JSON form and the command line directly. A session test starts an id in its own Terminal, types
 * with terminal_write and polls terminal_read until a marker shows or the session closes. The read
 * that reports the close also frees the id. Several tests change or measure state of the whole
 * process, such as SHELL, open descriptors and threads, so they must not run side by side in one
 * process.
 */
#include "desktop/src/terminal/terminal.hpp"

#include "desktop/tests/terminal/sshd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

namespace kestrune::terminal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The local terminal's login shell is whatever SHELL names; a plain POSIX shell keeps prompts and
// start-up files out of the way.
class LocalShell : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("SHELL", "/bin/sh", 1); }
};
// Registration has to happen before the tests run, and initialising this variable does that;
// nothing reads the pointer. GoogleTest owns the object and deletes it.
const auto* const kShell = ::testing::AddGlobalTestEnvironment(new LocalShell);

// What one wait collected. A false closed means that the wait ended on its condition, on a read
// error or at the deadline.
struct Screen {
  std::string bytes;
  bool closed = false;
};

// Polls the session as the page does, until `done` holds or the session closes. The deadline only
// keeps a broken build from hanging the suite; nothing is asserted about time.
Screen read_until(Terminal& t, std::uint32_t id, const std::function<bool(const std::string&)>& done) {
  Screen s;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto out = terminal_read(t, id);
    if (!out) {
      // The ASSERT macros return without a value and so cannot be used in a function that returns
      // a Screen; the failure is recorded and what was read so far is handed back.
      ADD_FAILURE() << out.error().message;
      return s;
    }
    // A read hands over its output once, and a marker may be split between two reads, so the
    // condition is tested on the whole text collected so far.
    s.bytes += out->bytes;
    // Tested before the condition, so a marker that arrives with the last read still reports the
    // session as closed.
    if (out->closed) {
      s.closed = true;
      return s;
    }
    if (done(s.bytes)) return s;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "gave up waiting; screen so far:\n" << s.bytes;
  return s;
}

// The needle is copied into the predicate, which therefore stays valid after the caller's string
// is gone.
auto contains(std::string needle) {
  return [needle](const std::string& s) { return s.find(needle) != std::string::npos; };
}

// Typed text is echoed; splitting a marker with "" lets a wait match only the command's output.
Screen run_line(Terminal& t, std::uint32_t id, const std::string& line, const std::string& marker) {
  // The shell runs the line only when the newline arrives. For example, echo RE""ADY is echoed as
  // typed, while its output is READY.
  EXPECT_TRUE(terminal_write(t, id, line + "\n"));
  return read_until(t, id, contains(marker));
}

TEST(Channel, HoldsCapacityStringsAndReportsEitherEndGoing) {
  // Filling the queue to exactly kQueueStrings shows that the limit counts strings, and that a
  // full queue refuses at once. Receiving "0" first shows the order and frees one slot for the
  // next send.
  auto [tx, rx] = bounded_channel(kQueueStrings);
  for (std::size_t i = 0; i < kQueueStrings; ++i) {
    std::string s = std::to_string(i);
    ASSERT_EQ(tx->try_send(s), Channel::Status::ok) << i;
  }
  std::string extra = "extra";
  EXPECT_EQ(tx->try_send(extra), Channel::Status::full);
  std::string got;
  ASSERT_EQ(rx->try_recv(got), Channel::Status::ok);
  EXPECT_EQ(got, "0");
  EXPECT_EQ(tx->try_send(extra), Channel::Status::ok);

  // The sender going leaves the queued strings readable, then reports the end.
  { Sender gone = std::move(tx); }
  // One string was taken out and one put in since the queue was full, so kQueueStrings are left to
  // drain.
  std::size_t drained = 0;
  while (rx->try_recv(got) == Channel::Status::ok) ++drained;
  EXPECT_EQ(drained, kQueueStrings);
  EXPECT_EQ(rx->try_recv(got), Channel::Status::disconnected);

  auto [tx2, rx2] = bounded_channel(1);
  { Receiver gone = std::move(rx2); }
  EXPECT_EQ(tx2->try_send(extra), Channel::Status::disconnected);
  // Unlike try_send, send waits for room; with the receiver gone it must return false, or a thread
  // blocked in it could never be joined.
  EXPECT_FALSE(tx2->send("blocked sender is released"));
}

TEST(TerminalOutputJson, BytesAsNumbersThenClosed) {
  // Byte 0xff has to come out as 255, although a signed char would hold it as -1. The length 3
  // keeps the NUL in the string.
  EXPECT_EQ(to_json(TerminalOutput{std::string("A\0\xff", 3), false}).dump(),
            R"({"bytes":[65,0,255],"closed":false})");
  EXPECT_EQ(to_json(TerminalOutput{"", true}).dump(), R"({"bytes":[],"closed":true})");
}

TEST(TerminalSize, ClampsBeforeReachingThePty) {
  struct Case {
    std::uint16_t rows, cols;
    PtySize want;
  };
  // Rows are held to 2..300 and columns to 2..500, each on its own: 65535 by 0 becomes 300 by 2.
  const Case cases[] = {
      {0, 1, {2, 2}},         {1000, 1000, {300, 500}}, {24, 80, {24, 80}},
      {2, 500, {2, 500}},     {301, 501, {300, 500}},   {65535, 0, {300, 2}},
  };
  // Builds the text stty size prints, rows before columns, in brackets so that a number cannot
  // match part of a longer one.
  auto stty = [](PtySize s) { return "[" + std::to_string(s.rows) + " " + std::to_string(s.cols) + "]"; };
  Terminal t;
  ASSERT_TRUE(terminal_start(t, 1, std::nullopt, std::nullopt, 24, 80));
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_size(c.rows, c.cols), c.want);
    ASSERT_TRUE(terminal_resize(t, 1, c.rows, c.cols));
    // The echoed line holds $(stty size) and not the numbers, so the marker can only come from the
    // command's output. The shell is asked because it sees the size the pty really has.
    auto screen = run_line(t, 1, "echo \"[$(stty size)]\"", stty(c.want));
    EXPECT_NE(screen.bytes.find(stty(c.want)), std::string::npos) << screen.bytes;
  }
  ASSERT_TRUE(terminal_stop(t, 1));

  // A new terminal opens at the clamped size too.
  ASSERT_TRUE(terminal_start(t, 2, std::nullopt, std::nullopt, 0, 1));
  auto screen = run_line(t, 2, "echo \"[$(stty size)]\"", "[2 2]");
  EXPECT_NE(screen.bytes.find("[2 2]"), std::string::npos) << screen.bytes;
}

TEST(TerminalCommand, SshWordsAndRemoteDirectory) {
  auto cmd = terminal_command(Server{"deploy@web-01", 2222}, std::nullopt);
  ASSERT_TRUE(cmd) << cmd.error().message;
  // Only the end of the path is compared, because the ssh that is found depends on PATH.
  EXPECT_TRUE(cmd->program.ends_with("/ssh")) << cmd->program;
  // -tt asks for a remote terminal even when a command is given, and "ask" lets ssh put its host
  // key question to the user. The "--" ends the options, so the destination after it cannot be
  // read as one.
  std::vector<std::string> want = {"ssh", "-o", "ForwardAgent=no", "-o", "ClearAllForwardings=yes",
                                   "-o", "ConnectTimeout=10", "-p", "2222", "-tt", "-o",
                                   "StrictHostKeyChecking=ask", "--", "deploy@web-01"};
  EXPECT_EQ(cmd->argv, want);
  EXPECT_EQ(cmd->environment, std::vector<std::string>{"TERM=xterm-256color"});
  EXPECT_FALSE(cmd->directory);

  auto with_path = terminal_command(Server{"web", {}}, "/srv/app");
  ASSERT_TRUE(with_path);
  // The command is wrapped in /bin/sh -c so that its syntax does not depend on the login shell.
  // The && keeps a failed cd from opening a shell in the wrong directory, and exec replaces the
  // wrapper with the login shell.
  EXPECT_EQ(with_path->argv.back(),
            "/bin/sh -c 'CDPATH= cd '\\''/srv/app'\\'' && exec \"${SHELL:-/bin/sh}\" -l'");
}

TEST(TerminalCommand, RefusalsBeforeAnyPtyIsOpened) {
  auto dir = testing::make_temp_dir("kestrune-term");
  testing::write_text(dir / "file", "x");
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  struct Case {
    std::optional<Server> server;
    std::optional<std::string> path;
    std::string_view error;  // empty: accepted
  };
  // The explicit lengths keep the bytes after each NUL: "/tmp\0/etc" is 9 bytes, and cut at the
  // NUL it would name /tmp, an existing directory. A path that is a file gets the program's own
  // message, a missing one the system's text.
  const Case cases[] = {
      {Server{"-oProxyCommand=touch", {}}, std::nullopt, kBadTarget},
      {Server{"web", 0}, std::nullopt, kBadTarget},
      {Server{std::string("web\0x", 5), {}}, std::nullopt, kBadTarget},
      {std::nullopt, (dir / "file").string(), kChooseLocalDirectory},
      {std::nullopt, (dir / "missing").string(), "No such file or directory"},
      {std::nullopt, std::string("/tmp\0/etc", 9), kNulInArgument},
      {Server{"web", {}}, std::string("/tmp\0x", 6), kNulInArgument},
  };
  Terminal t;
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    auto got = terminal_start(t, id, c.server, c.path, 24, 80);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message, c.error);
    // A refused start must not leave an entry behind. The macro evaluates its argument once, so
    // each row moves on to a fresh id.
    EXPECT_FALSE(t.sessions.contains(id++));
  }
  auto link = terminal_command(std::nullopt, (dir / "link").string());
  ASSERT_TRUE(link);
  // The link is resolved before the session starts. Comparing with the canonical path also holds
  // when the temporary folder itself lies behind a link.
  EXPECT_EQ(link->directory, fs::canonical(dir / "real").string());
  fs::remove_all(dir);
}

TEST(TerminalSession, StartsInTheLinkTarget) {
  auto dir = testing::make_temp_dir("kestrune-term");
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  Terminal t;
  ASSERT_TRUE(terminal_start(t, 1, std::nullopt, (dir / "link").string(), 24, 80));
  // pwd -P prints the directory with links resolved, so the expected text is the target's
  // canonical path and not the link's.
  auto want = "[" + fs::canonical(dir / "real").string() + "]";
  auto screen = run_line(t, 1, "echo \"[$(pwd -P)]\"", want);
  EXPECT_NE(screen.bytes.find(want), std::string::npos) << screen.bytes;
  terminal_stop(t, 1);
  fs::remove_all(dir);
}

TEST(TerminalSession, OutputUntilClosedThenTheIdIsFree) {
  Terminal t;
  ASSERT_TRUE(terminal_start(t, 7, std::nullopt, std::nullopt, 24, 80));
  ASSERT_TRUE(terminal_write(t, 7, "printf 'one\\ntwo\\n'; exit\n"));
  // The condition never holds, so the wait normally ends with the close and collects all the
  // output.
  auto screen = read_until(t, 7, [](const std::string&) { return false; });
  EXPECT_TRUE(screen.closed);
  // The shell prints bare newlines; the pty's output processing turns each into a carriage return
  // and a newline.
  EXPECT_NE(screen.bytes.find("one\r\ntwo\r\n"), std::string::npos) << screen.bytes;
  EXPECT_FALSE(t.sessions.contains(7));
  // A poll that comes after the close gets an empty, closed result and not an error, so the page
  // may ask once too often.
  auto after = terminal_read(t, 7);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->closed);
  EXPECT_TRUE(after->bytes.empty());
  EXPECT_TRUE(terminal_start(t, 7, std::nullopt, std::nullopt, 24, 80));
  terminal_stop(t, 7);
}

TEST(TerminalSession, SecondStartWithALiveIdLeavesItRunning) {
  Terminal t;
  ASSERT_TRUE(terminal_start(t, 3, std::nullopt, std::nullopt, 24, 80));
  auto again = terminal_start(t, 3, std::nullopt, std::nullopt, 24, 80);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kSessionExists);
  // The refused start must not have replaced or stopped the first shell, which still has to
  // answer.
  auto screen = run_line(t, 3, "echo still\"\"alive", "stillalive");
  EXPECT_FALSE(screen.closed);
  EXPECT_TRUE(terminal_stop(t, 3));
  // Stopping an id that is already gone succeeds, so callers need not know whether the session
  // ended first.
  EXPECT_TRUE(terminal_stop(t, 3));
}

TEST(TerminalSession, UnknownIdsAndTheInputLimit) {
  Terminal t;
  auto read = terminal_read(t, 42);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->closed);
  EXPECT_TRUE(terminal_resize(t, 42, 10, 10));
  EXPECT_TRUE(terminal_stop(t, 42));
  // Exactly kMaxInputBytes passes and one byte more is refused. No session has this id, so the
  // size limit applies even where the input would go nowhere.
  EXPECT_TRUE(terminal_write(t, 42, std::string(kMaxInputBytes, 'x')));
  auto over = terminal_write(t, 42, std::string(kMaxInputBytes + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, kInputTooLarge);
}

TEST(TerminalSession, FullInputQueueRefusesTheWriteAndKeepsTheSession) {
  Terminal t;
  ASSERT_TRUE(terminal_start(t, 1, std::nullopt, std::nullopt, 24, 80));
  // A child that never reads: once the pty's input buffer is full the writer thread blocks.
  run_line(t, 1, "stty raw -echo; echo RE\"\"ADY; exec sleep 1000", "READY");
  std::string chunk(kMaxInputBytes, 'k');
  std::optional<std::string> refusal;
  std::size_t accepted = 0;
  // The bound makes a queue that never fills fail at the assertion below instead of looping for
  // ever.
  for (int i = 0; i < 1000 && !refusal; ++i) {
    auto got = terminal_write(t, 1, chunk);
    if (got) {
      ++accepted;
    } else {
      refusal = got.error().message;
    }
  }
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, kChannelFull);
  // The count can exceed the queue's capacity, because the writer thread takes strings out until
  // the pty accepts no more.
  EXPECT_GE(accepted, kQueueStrings);
  auto read = terminal_read(t, 1);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->closed);
  EXPECT_TRUE(t.sessions.contains(1));
  terminal_stop(t, 1);
}

// The reader waits while the output queue is full, so a burst larger than the queue arrives
// whole, in reads of at most 16 strings.
TEST(TerminalSession, LargeOutputArrivesWholeInBoundedReads) {
  Terminal t;
  ASSERT_TRUE(terminal_start(t, 1, std::nullopt, std::nullopt, 24, 80));
  // Raw mode stops the pty from changing newlines and zero bytes, so the output can be counted
  // exactly. With exec, head takes the shell's place and the session closes when it ends, with no
  // further prompt.
  ASSERT_TRUE(terminal_write(t, 1, "stty raw -echo; echo RE\"\"ADY; exec head -c 1000000 /dev/zero\n"));
  std::string all;
  std::size_t largest = 0;
  for (bool closed = false; !closed;) {
    std::this_thread::sleep_for(20ms);  // let the queue fill, as the page's polling does
    auto out = terminal_read(t, 1);
    ASSERT_TRUE(out);
    largest = std::max(largest, out->bytes.size());
    all += out->bytes;
    closed = out->closed;
  }
  // The prompt and the echoed line come before the marker and are not counted. The 6 added below
  // is the length of "READY\n"; everything after it must be the 1000000 zero bytes.
  auto ready = all.find("READY\n");
  ASSERT_NE(ready, std::string::npos) << all.substr(0, 200);
  EXPECT_EQ(all.size() - (ready + 6), 1000000u);
  EXPECT_LE(largest, kStringsPerRead * kReadChunkBytes);
}

// Signal n is bit n - 1 of the hexadecimal SigIgn mask: a mask ending in 1 includes SIGHUP, one
// ending in 6 has only bits 1 and 2 in that digit and does not. If the process is gone the text is
// empty and the result is false.
bool ignores_sighup(pid_t pid) {
  auto status = testing::read_text("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (!std::regex_search(status, m, std::regex("SigIgn:\\s*([0-9a-f]+)"))) return false;
  return (std::stoull(m[1].str(), nullptr, 16) & 1ull) != 0;  // bit 0 is SIGHUP
}

TEST(TerminalSession, ChildIgnoringHangUpIsKilledAndReaped) {
  Terminal t;
  ASSERT_TRUE(terminal_start(t, 1, std::nullopt, std::nullopt, 24, 80));
  // An ignored signal stays ignored across exec, and exec keeps the process id, so the printed $$
  // is also the pid of the sleep.
  auto screen = run_line(t, 1, "trap '' HUP; echo PID=$$ MA\"\"RK; exec sleep 1000", "MARK");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(screen.bytes, m, std::regex("PID=([0-9]+) MARK"))) << screen.bytes;
  pid_t pid = std::stoi(m[1].str());
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // MARK is printed before the exec, so the name in /proc may still be the shell's; the test waits
  // until sleep has taken over.
  while (testing::read_text("/proc/" + std::to_string(pid) + "/comm") != "sleep\n" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ignores_sighup(pid)) << "the fixture must ignore the hang-up";

  ASSERT_TRUE(terminal_stop(t, 1));
  // Gone from the process table means killed and reaped, not left as a zombie.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // Signal 0 delivers nothing and only checks that the process exists. It still succeeds for a
  // zombie, so ESRCH shows that the child was reaped as well as killed.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// For /proc/self/fd the count includes the descriptor that the listing itself opens. Each call
// adds the same one, so two counts can be compared.
std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// The shell's terminal is all it holds: no descriptor of this process (a socket, a file) that
// lacks close-on-exec reaches it.
TEST(TerminalSession, ChildHoldsOnlyItsTerminal) {
  // Both descriptors are opened without close-on-exec on purpose: a child that inherited them
  // would list them and break the count of three.
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  int file = ::open("/proc/self/status", O_RDONLY);
  ASSERT_GE(socket, 0);
  ASSERT_GE(file, 0);
  ::setenv("SHELL", KESTRUNE_BINARY_DIR "/tests/fd-list", 1);
  Terminal t;
  auto started = terminal_start(t, 1, std::nullopt, std::nullopt, 24, 80);
  ::setenv("SHELL", "/bin/sh", 1);
  // SHELL was set back before this assertion, so a failed start cannot leave later tests with the
  // listing program as their shell.
  ASSERT_TRUE(started) << started.error().message;
  auto screen = read_until(t, 1, [](const std::string&) { return false; });
  ASSERT_TRUE(screen.closed);
  std::map<int, std::string> fds;
  std::istringstream lines(screen.bytes);
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // Each line is a number, a blank and a target: "0 /dev/pts/3" becomes fds[0] = "/dev/pts/3".
    // The carriage return the pty added is removed first, or it would end up in the target.
    fds[std::stoi(l)] = l.substr(l.find(' ') + 1);
  }
  ASSERT_EQ(fds.size(), 3u) << screen.bytes;
  EXPECT_TRUE(fds[0].starts_with("/dev/pts/")) << screen.bytes;
  EXPECT_EQ(fds[1], fds[0]) << screen.bytes;
  EXPECT_EQ(fds[2], fds[0]) << screen.bytes;
  ::close(socket);
  ::close(file);
}

// A child that has its terminal raw and reads nothing leaves the writer waiting on a full pty;
// stopping or dropping the session still ends both threads and gives back every descriptor.
TEST(TerminalSession, StopAndDropEndTheWriterOfAStuckChild) {
  for (bool drop : {false, true}) {
    // Both counts are taken before the Terminal exists, as the level to return to once it is gone.
    auto threads = entries("/proc/self/task");
    auto fds = entries("/proc/self/fd");
    {
      Terminal t;
      ASSERT_TRUE(terminal_start(t, 1, std::nullopt, std::nullopt, 24, 80));
      run_line(t, 1, "stty raw -echo; echo RE\"\"ADY; exec sleep 1000", "READY");
      std::string chunk(kMaxInputBytes, 'k');
      bool refused = false;
      for (int i = 0; i < 1000 && !refused; ++i) refused = !terminal_write(t, 1, chunk);
      ASSERT_TRUE(refused) << "the input queue never filled";
      // In the drop case the scope ends with the session still alive, so destroying the Terminal
      // has to stop it.
      if (!drop) {
        ASSERT_TRUE(terminal_stop(t, 1));
      }
    }
    // At most: threads of an earlier test may still be ending while this one runs.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((entries("/proc/self/task") > threads || entries("/proc/self/fd") > fds) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_LE(entries("/proc/self/task"), threads) << (drop ? "drop" : "stop") << ": threads left";
    EXPECT_LE(entries("/proc/self/fd"), fds) << (drop ? "drop" : "stop") << ": descriptors left";
  }
}

// Keeps one server for the suite. Its constructor puts the ssh wrapper first on PATH, and
// terminal_start has to find that wrapper for the test host names to resolve.
class SshTerminal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd_ = new testing::Sshd(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  static testing::Sshd* sshd_;
};
testing::Sshd* SshTerminal::sshd_ = nullptr;

TEST_F(SshTerminal, OpensTheLoginShellInTheRemoteDirectory) {
  // The blanks and quotes in the name have to survive the login shell and the inner /bin/sh before
  // cd sees them.
  auto dir = testing::make_temp_dir("kestrune remote 'dir'");
  Terminal t;
  ASSERT_TRUE(terminal_start(t, 1, sshd_->known(), dir.string(), 24, 80));
  auto want = "[" + fs::canonical(dir).string() + "]";
  auto screen = run_line(t, 1, "echo \"[$(pwd -P)]\" \"[$TERM]\"; exit", want);
  EXPECT_NE(screen.bytes.find(want), std::string::npos) << screen.bytes;
  // TERM is set for the local ssh, which passes it on when it requests the remote terminal.
  EXPECT_NE(screen.bytes.find("[xterm-256color]"), std::string::npos) << screen.bytes;
  // If the first wait already saw the close, the id is free and this read reports closed again.
  screen = read_until(t, 1, [](const std::string&) { return false; });
  EXPECT_TRUE(screen.closed);
  fs::remove_all(dir);
}

TEST_F(SshTerminal, FirstContactAsksInTheTerminal) {
  Terminal t;
  ASSERT_TRUE(terminal_start(t, 1, sshd_->unknown(), std::nullopt, 24, 80));
  // ssh_output fails outright on this host; here ssh has a terminal, so its question appears as
  // ordinary output and the session stays open for an answer.
  auto screen = read_until(t, 1, contains("continue connecting"));
  EXPECT_NE(screen.bytes.find("continue connecting"), std::string::npos) << screen.bytes;
  EXPECT_FALSE(screen.closed);
  // Answering no makes ssh give up, which ends the session without a login.
  ASSERT_TRUE(terminal_write(t, 1, "no\n"));
  screen = read_until(t, 1, [](const std::string&) { return false; });
  EXPECT_TRUE(screen.closed);
}

}  // namespace
}  // namespace kestrune::terminal
