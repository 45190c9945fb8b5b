/*
 * Checks how a server record becomes ssh argument words and shell text, first with fixed tables
 * and then against a real sshd on loopback. The tables compare exact strings, error texts
 * included. The SshOutput tests share one Sshd and go through ssh_output, which finds ssh on the
 * PATH that Sshd changes, so the server has to exist before the first call. The awkward words link
 * both halves: local shells read them back first, then they serve as file names over the
 * connection.
 */
#include "desktop/src/terminal/ssh.hpp"

#include "desktop/tests/terminal/sshd.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <set>

namespace kestrune::terminal {
namespace {

using testing::Sshd;
namespace fs = std::filesystem;

// Reads to end of file before waiting, because a child with more output than the pipe holds would
// block on its write and never exit. A failed spawn comes back as text, so the caller's comparison
// shows the reason.
std::string run_capture(std::vector<std::string> argv, std::optional<std::string> dir = {}) {
  auto child = platform::Child::spawn({std::move(argv), true, std::move(dir), {}, false});
  if (!child) return "spawn failed: " + child.error().message;
  std::string out;
  char buffer[4096];
  // Zero (end of file) and a negative result (error) both end the loop. Only the n bytes just read
  // are appended, so zero bytes in the output survive.
  for (ssize_t n; (n = ::read(child->output_fd(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  child->wait();
  return out;
}

TEST(ServerTarget, RefusesWhatCouldPassAsAnOption) {
  struct Case {
    std::string destination;
    std::optional<std::uint16_t> port;
    bool ok;
  };
  // Port 0 is refused although the name is good, so target() judges both fields. The length 5 in
  // the last row keeps the NUL and the x; without it the string would end at "web" and test a
  // plain name.
  const Case cases[] = {
      {"web-01", {}, true},
      {"deploy@web-01", {}, true},
      {"web:01", {}, true},
      {"192.168.1.10", 2222, true},
      {"a_b.c", 65535, true},
      {"", {}, false},
      {"-oProxyCommand=touch", {}, false},
      {"a@b@c", {}, false},
      {"user@", {}, false},
      {"\xc3\xa9host", {}, false},
      {"web 01", {}, false},
      {"web-01", 0, false},
      {std::string("web\0x", 5), {}, false},
  };
  for (const auto& c : cases) {
    Server s{c.destination, c.port};
    auto got = s.target();
    if (c.ok) {
      ASSERT_TRUE(got) << c.destination;
      EXPECT_EQ(*got, c.destination);
    } else {
      ASSERT_FALSE(got) << c.destination;
      EXPECT_EQ(got.error().message, kBadTarget);
    }
  }
}

// An absent port leaves the choice to ssh and its configuration, while an explicit one is passed
// even when it is 22, the usual default.
TEST(ServerArgs, SharedOptionWordsThenThePort) {
  std::vector<std::string> base = {"-o", "ForwardAgent=no", "-o", "ClearAllForwardings=yes",
                                   "-o", "ConnectTimeout=10"};
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ((Server{"h", {}}.args()), base);
  base.insert(base.end(), {"-p", "22"});
  EXPECT_EQ((Server{"h", 22}.args()), base);
}

// The record may be an object, whose unknown keys such as "path" are skipped, or an array, which
// needs both elements even when the port is null. Port 0 is read without complaint here; target()
// is what refuses it.
TEST(ReadServer, ObjectsArraysAndRefusals) {
  struct Case {
    std::string_view json;
    std::optional<Server> want;  // nullopt with error empty means the local machine
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"destination":"web","port":2222,"path":"/srv"})", Server{"web", 2222}, ""},
      {R"({"destination":"web","port":null})", Server{"web", {}}, ""},
      {R"({"destination":"web","port":0})", Server{"web", 0}, ""},
      {R"(["web",22])", Server{"web", 22}, ""},
      {R"(["web",null])", Server{"web", {}}, ""},
      {"null", std::nullopt, ""},
      {R"({"port":22})", {}, "missing field `destination`"},
      {R"({"destination":"a","destination":"b"})", {}, "duplicate field `destination`"},
      {R"({"destination":"a","port":1,"port":2})", {}, "duplicate field `port`"},
      {R"({"destination":"a","port":65536})", {}, "invalid value: integer `65536`, expected u16"},
      {R"({"destination":"a","port":-1})", {}, "invalid value: integer `-1`, expected u16"},
      {R"({"destination":"a","port":"22"})", {}, "invalid type: string \"22\", expected u16"},
      {R"({"destination":7})", {}, "invalid type: integer `7`, expected a string"},
      {R"(["web"])", {}, "invalid length 1, expected struct Server with 2 elements"},
      {R"(["web",22,1])", {}, "invalid length 3, expected struct Server with 2 elements"},
      {R"("web")", {}, "invalid type: string \"web\", expected struct Server"},
  };
  for (const auto& c : cases) {
    auto got = parse_server(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.json << ": " << got.error().message;
      // The outer level tells parsed from refused, the inner one a server from the local machine.
      // Both sides must agree on the inner level before the fields below are dereferenced.
      ASSERT_EQ(got->has_value(), c.want.has_value()) << c.json;
      if (c.want) {
        EXPECT_EQ((*got)->destination, c.want->destination) << c.json;
        EXPECT_EQ((*got)->port, c.want->port) << c.json;
      }
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error().message, c.error) << c.json;
    }
  }
  // Repeated keys inside an ignored value are not the record's own.
  EXPECT_TRUE(parse_server(R"({"destination":"a","x":{"k":1,"k":2}})"));
}

TEST(ShellWords, QuotingAndRemotePaths) {
  struct Case {
    std::string_view input, quoted, remote;
  };
  // A quote or backslash is written outside the single quotes: it's closes them, adds \' and
  // reopens them. Backslashes need this because fish treats them as escapes even inside single
  // quotes. For remote paths only "~" and "~/" become "$HOME"; other relative names, "~user/x"
  // included, get "./" in front, so none can start with a dash.
  const Case cases[] = {
      {"", "''", "'./'"},
      {"~", "'~'", "\"$HOME\""},
      {"~/", "'~/'", "\"$HOME\"/''"},
      {"~/src/app", "'~/src/app'", "\"$HOME\"/'src/app'"},
      {"/etc/nomad.d", "'/etc/nomad.d'", "'/etc/nomad.d'"},
      {"src", "'src'", "'./src'"},
      {"~user/x", "'~user/x'", "'./~user/x'"},
      {"it's", "'it'\\''s'", "'./it'\\''s'"},
      {"'''", "''\\'''\\'''\\'''", "'./'\\'''\\'''\\'''"},
      {"a\\b", "'a'\\\\'b'", "'./a'\\\\'b'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.input), c.quoted) << c.input;
    EXPECT_EQ(remote_path(c.input), c.remote) << c.input;
  }
  // The empty CDPATH applies to this one cd, which could otherwise search other directories for a
  // relative name and print the one it chose.
  EXPECT_EQ(remote_directory("~/src"), "CDPATH= cd \"$HOME\"/'src'");
}

// Words that a careless quoting would let a shell split, expand or run.
const std::vector<std::string>& awkward_words() {
  // Words containing "touch pwned" would leave a file of that name if a shell ran them, and the
  // tests look for it afterwards.
  static const std::vector<std::string> words = {
      "plain",        "with blank",      "it's",        "dollar $HOME ${X:-y}",
      "back`tick`",   "$(touch pwned)",  "new\nline",   "-n",
      "--",           "non-ascii \xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "back\\slash",
      "x\\'; touch pwned; #", "double \"q\" \\\"", "star * ?",  "semi;colon|pipe&",
      "trailing\\",   "\\'\\'",          "tab\there",   "",
  };
  return words;
}

// sshd hands the remote command line to the login shell with -c; whichever shell that is, the
// inner /bin/sh must receive the same words.
TEST(ShellWords, EveryLoginShellReadsTheSameWords) {
  // The shells start in this directory, so a word that was run by mistake leaves its file where
  // the last check looks.
  auto dir = testing::make_temp_dir("kestrune-quote");
  for (std::string shell : {"sh", "bash", "dash", "fish"}) {
    for (const auto& word : awkward_words()) {
      // Two layers: the inner quoting protects the word from /bin/sh, the outer one protects the
      // whole printf command from the login shell. The '%s' format prints the word without
      // interpreting its backslashes or adding a newline.
      std::string line = "/bin/sh -c " + shell_quote("printf '%s' " + shell_quote(word));
      EXPECT_EQ(run_capture({shell, "-c", line}, dir.string()), word) << shell << " read " << line;
      EXPECT_EQ(run_capture({shell, "-c", "printf '%s' " + shell_quote(word)}, dir.string()), word)
          << shell;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  fs::remove_all(dir);
}

// One server serves the whole suite, since each Sshd generates keys and starts a process. Deleting
// it at the end also restores PATH and removes its folder.
class SshOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd_ = new Sshd(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  static Sshd* sshd_;
};
Sshd* SshOutput::sshd_ = nullptr;

TEST_F(SshOutput, OutputExitStatusAndCap) {
  struct Case {
    std::string command;
    std::size_t want_bytes;  // when no error is expected
    std::string_view error;
  };
  // A nonzero exit is a failure even when something was printed. The cap is inclusive: 1048576
  // bytes arrive whole, one more is refused.
  const Case cases[] = {
      {"printf hello", 5, ""},
      {"exit 1", 0, kSshFailed},
      {"printf 'printed anyway'; exit 1", 0, kSshFailed},
      {"head -c 1048576 /dev/zero", 1048576, ""},
      {"head -c 1048577 /dev/zero", 0, kSshTooLarge},
  };
  for (const auto& c : cases) {
    auto got = ssh_output(sshd_->known(), c.command, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.command << ": " << got.error().message;
      EXPECT_EQ(got->size(), c.want_bytes) << c.command;
    } else {
      ASSERT_FALSE(got) << c.command;
      EXPECT_EQ(got.error().message, c.error) << c.command;
    }
  }
  EXPECT_EQ(ssh_output(sshd_->known(), "printf hello", std::nullopt).value(), "hello");
}

TEST_F(SshOutput, EndlessOutputIsRefusedWithoutReadingItAll) {
  // The reader stops at the cap and closes its pipe, so ssh fails on its next write instead of
  // running into the time limit.
  auto got = ssh_output(sshd_->known(), "cat /dev/zero", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message == kSshFailed || got.error().message == kSshTooLarge)
      << got.error().message;
}

TEST_F(SshOutput, InputReachesTheRemoteCommandByteForByte) {
  // The explicit length 18 carries the text past its embedded NUL. The 300000 bytes added next go
  // well beyond the 65536 a Linux pipe holds by default.
  std::string input("line one\n\0binary\xff\n", 18);
  input += std::string(300000, 'x');
  auto got = ssh_output(sshd_->known(), "cat", input);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, input);
}

TEST_F(SshOutput, UnknownHostKeyFailsInBatchModeWithoutPrompting) {
  // This is the same server under a name whose known_hosts file is empty. An accepted key would
  // have been written to that file.
  auto got = ssh_output(sshd_->unknown(), "printf hello", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kSshFailed);
  EXPECT_EQ(testing::read_text(sshd_->dir() / "empty_known_hosts"), "");  // nothing accepted
}

TEST_F(SshOutput, RemoteThatHangsIsKilledAtTheLimit) {
  // The sleep must outlast the limit in ssh_output; if it ended first, the call would succeed with
  // empty output.
  auto got = ssh_output(sshd_->known(), "sleep 40", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kSshTimedOut);
}

TEST_F(SshOutput, BackgroundProcessHoldingTheOutputRunsIntoTheLimit) {
  // The remote shell exits at once, but the background sleep inherited its output and keeps it
  // open. The text already printed does not turn the time-out into a success.
  auto got = ssh_output(sshd_->known(), "sleep 40 & printf started", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kSshTimedOut);
}

// Children reaped by the system (SIGCHLD ignored) make the exit query fail; that is reported at
// once with the system's text, not waited out as a time-out.
TEST_F(SshOutput, ExitQueryErrorIsTheSystemsText) {
  // The disposition belongs to the whole process, so it is put back before the first assertion can
  // leave the test.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  auto got = ssh_output(sshd_->known(), "printf hello", std::nullopt);
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "No child processes");
}

TEST_F(SshOutput, RefusalsBeforeAnythingStarts) {
  EXPECT_EQ(ssh_output(Server{"-oProxyCommand=touch /tmp/x", {}}, "true", std::nullopt)
                .error()
                .message,
            kBadTarget);
  EXPECT_EQ(ssh_output(sshd_->known(), std::string("cat /tmp/a\0b", 12), std::nullopt)
                .error()
                .message,
            kNulInArgument);
  auto empty = testing::make_temp_dir("kestrune-nossh");
  // A copy is needed because setenv may invalidate the pointer getenv returned. PATH is restored
  // before any assertion so that later tests still find ssh.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", empty.string().c_str(), 1);
  auto missing = ssh_output(sshd_->known(), "true", std::nullopt);
  ::setenv("PATH", path.c_str(), 1);
  fs::remove_all(empty);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST_F(SshOutput, QuotedPathsTouchExactlyTheNamedFileOnTheServer) {
  auto root = testing::make_temp_dir("kestrune-remote-names");
  int n = 0;
  for (const auto& word : awkward_words()) {
    if (word.empty()) continue;
    // Each word gets its own directory, so the listing must hold exactly one name; a split word
    // would give other names. The words contain no slash, which keeps each a single file name.
    auto dir = root / std::to_string(n++);
    fs::create_directories(dir);
    auto got = ssh_output(sshd_->known(), ": > " + remote_path((dir / word).string()), std::nullopt);
    ASSERT_TRUE(got) << word << ": " << got.error().message;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{word}) << word;
  }
  // A remote command starts in the user's home directory, so that is where a word run by mistake
  // would leave its file.
  EXPECT_FALSE(fs::exists(fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/") / "pwned"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace kestrune::terminal
