// The IDE address rules and the proposal's file: what opens where, what is refused, the name the
// save dialog suggests, and a write that replaces the file.
#include "desktop/src/main/ide.hpp"

#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace kestrune;
using namespace kestrune::desktop;
namespace fs = std::filesystem;

TEST(IdeTarget, WhereEachAddressGoes) {
  struct Case {
    const char* url;
    const char* error;  // nullptr when accepted
    bool in_window;
    const char* href;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8443/ide/?token=x#frag", nullptr, true, "http://127.0.0.1:8443/ide/?token=x#frag"},
      {"http://127.1:9000/", nullptr, true, "http://127.0.0.1:9000/"},
      {"HTTP://127.0.0.1", nullptr, true, "http://127.0.0.1/"},
      {"https://127.0.0.1:8443/", nullptr, false, "https://127.0.0.1:8443/"},
      {"http://localhost:8080/", nullptr, false, "http://localhost:8080/"},
      {"http://[::1]:8080/", nullptr, false, "http://[::1]:8080/"},
      {"https://IDE.Example.com/x", nullptr, false, "https://ide.example.com/x"},
      {"http://user@127.0.0.1/", "Use an HTTP(S) capability URL without credentials", false, ""},
      {"http://:secret@127.0.0.1/", "Use an HTTP(S) capability URL without credentials", false, ""},
      {"ftp://127.0.0.1/", "Use an HTTP(S) capability URL without credentials", false, ""},
      {"file:///etc/passwd", "Use an HTTP(S) capability URL without credentials", false, ""},
      {"mailto:ops@example.com", "Use an HTTP(S) capability URL without credentials", false, ""},
      {"localhost:8080", "Use an HTTP(S) capability URL without credentials", false, ""},
      {"127.0.0.1:8080", "Invalid IDE URL", false, ""},
      {"no scheme here", "Invalid IDE URL", false, ""},
      {"", "Invalid IDE URL", false, ""},
      {"http://", "Invalid IDE URL", false, ""},
  };
  for (const auto& c : cases) {
    auto got = ide_target(c.url);
    // Refused rows compare only the message; their in_window and href values are fillers.
    if (c.error) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message, c.error) << c.url;
    } else {
      ASSERT_TRUE(got) << c.url << ": " << got.error().message;
      EXPECT_EQ(got->in_window, c.in_window) << c.url;
      EXPECT_EQ(got->url.href(), c.href) << c.url;
    }
  }
}

TEST(IdeTarget, WindowFollowsOnlyHttpOnTheLoopbackAddress) {
  for (auto allowed : {"http://127.0.0.1:1/", "http://127.0.0.1:65000/other?x#y", "http://127.1/"})
    EXPECT_TRUE(ide_navigation_allowed(allowed)) << allowed;
  for (auto refused : {"https://127.0.0.1/", "http://localhost/", "http://[::1]/",
                       "http://127.0.0.2/", "about:blank", "app://localhost/index.html",
                       "kestrune://localhost/", "data:text/html,x", "not a url"})
    EXPECT_FALSE(ide_navigation_allowed(refused)) << refused;
}

TEST(Proposal, SuggestedFileName) {
  // The suggestion is the last real path component, so "a/b/./" gives "b". An empty name, one that
  // ends in "..", or one that is not UTF-8 gets the fixed fallback; "a/.." is not resolved to a
  // parent.
  const std::pair<const char*, const char*> cases[] = {
      {"ops/nomad/web.nomad.hcl", "web.nomad.hcl"},
      {"notes/", "notes"},
      {"a/b/./", "b"},
      {"plain.txt", "plain.txt"},
      {"", "proposal.txt"},
      {"/", "proposal.txt"},
      {".", "proposal.txt"},
      {"..", "proposal.txt"},
      {"a/..", "proposal.txt"},
      {"a/\xff.txt", "proposal.txt"},
      {"dir/\xc3\xa9t\xc3\xa9.md", "\xc3\xa9t\xc3\xa9.md"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(suggested_file_name(name), want) << name;
}

class ProposalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/proposal-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(ProposalFile, ReplacesAnExistingFileWhole) {
  auto path = dir_ / "job.hcl";
  // The stream is a temporary, so the file is flushed and closed before the next line. Its 4096
  // bytes are longer than the new text, so an overwrite without truncation would leave a tail of
  // 'o'.
  std::ofstream(path) << std::string(4096, 'o');
  ASSERT_TRUE(write_proposal(path, "new text\n"));
  EXPECT_EQ(read(path), "new text\n");
  // A path that does not exist yet is created, and empty text is a valid proposal.
  ASSERT_TRUE(write_proposal(dir_ / "fresh.txt", ""));
  EXPECT_EQ(read(dir_ / "fresh.txt"), "");
}

TEST_F(ProposalFile, ReportsTheSystemsTextAndLeavesNothing) {
  auto got = write_proposal(dir_ / "missing" / "x.txt", "text");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "No such file or directory");
  // Root bypasses permission checks, so the refused write would succeed there.
  if (geteuid() != 0) {
    fs::create_directory(dir_ / "locked");
    // Read and execute allow looking into the directory but not creating an entry in it.
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = write_proposal(dir_ / "locked" / "x.txt", "text");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, "Permission denied");
    // Removing entries needs write permission on their directory, so the mode is restored before
    // TearDown deletes the tree.
    fs::permissions(dir_ / "locked", fs::perms::owner_all);
  }
}

TEST(Proposal, TooLargeIsRefusedBeforeAnyDialog) {
  // Not started: a dialog attempt would fail with another text.
  shell::App app{shell::AppConfig{}};
  auto run = [&](std::size_t size) {
    return platform::run_sync(save_proposal(app, "x.txt", std::string(size, 'a')));
  };
  // One byte above the limit is enough to be refused, and the exact text shows that the size check
  // came before the app was used.
  auto refused = run(kMaxProposalBytes + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Proposal exceeds 1 MiB");
}
