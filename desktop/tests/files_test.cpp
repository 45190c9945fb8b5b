/*
 * Runs the same listing, reading and writing calls against the local disk (a null server) and
 * against an ssh server on this machine, and compares results or exact error texts. One server
 * object serves the whole suite, while each test gets its own temporary directory that is filled
 * and checked with plain filesystem calls. The write tests also look for leftover temporary files,
 * and two of them cut a write short to show that the old content survives. The last test goes
 * through the awaitable wrappers instead of the direct functions.
 */
#include "desktop/src/terminal/files.hpp"

#include "desktop/tests/terminal/sshd.hpp"
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

namespace kestrune::terminal {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Callers pass the prefix of the temporary files a write would use, ".tmp" locally and
// ".kestrune." over ssh, and an empty result means none stayed behind. The directory iterator
// skips "." and "..", so even the prefix "." reports only real entries.
std::vector<std::string> leftovers(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// Both sides see the same disk, since the server runs on this machine: each test builds its
// fixture locally and then checks the local and the remote answer. A null server is local.
class Files : public ::testing::Test {
 protected:
  // Runs once before the first test. The object then outlives each single test, so a test that
  // changes its state has to put it back.
  static void SetUpTestSuite() { sshd_ = new testing::Sshd(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  // The canonical path holds no links, so a linked temporary directory cannot mix with the links
  // that the tests create on purpose.
  void SetUp() override { dir_ = fs::canonical(testing::make_temp_dir("kestrune-files")); }
  void TearDown() override {
    // Repeated here because a failed ASSERT leaves the test body early; without it the next test
    // would inherit a connection that is cut short.
    sshd_->use_wrapper(false);
    fs::remove_all(dir_);
  }
  std::optional<Server> remote() const { return sshd_->known(); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  static testing::Sshd* sshd_;
  fs::path dir_;
};
testing::Sshd* Files::sshd_ = nullptr;

TEST_F(Files, ListingOrderLinksAndNames) {
  fs::create_directories(dir_ / "z");
  // The names probe byte order ('.' before 'A' before 'a') and a newline, which must not split one
  // entry into two. The last name is not valid UTF-8 and is absent from both expected lists.
  for (const char* f : {"b", "A", "a", ".hidden", "line\nfeed", "\xff\xfe-not-utf8"})
    write_text(dir_ / f, "");
  fs::create_directory_symlink(dir_ / "z", dir_ / "linkdir");
  fs::create_symlink(dir_ / "missing", dir_ / "broken");

  // Directories come first, then the names in byte order. Locally a link is followed, so linkdir
  // counts as a directory, while the link whose target is missing is listed as a file.
  std::vector<Entry> local = {{"linkdir", true}, {"z", true},  {".hidden", false},
                              {"A", false},      {"a", false}, {"b", false},
                              {"broken", false}, {"line\nfeed", false}};
  // find does not follow links, so a linked directory is a file over ssh.
  std::vector<Entry> over_ssh = {{"z", true},       {".hidden", false}, {"A", false},
                               {"a", false},      {"b", false},       {"broken", false},
                               {"line\nfeed", false}, {"linkdir", false}};
  auto got = list_directory(std::nullopt, dir_.string());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, local);
  // Here linkdir moves from first place to last: as a file it sorts after "line\nfeed", because
  // 'e' is below 'k'.
  got = list_directory(remote(), dir_.string());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, over_ssh);

  EXPECT_EQ(to_json(std::vector<Entry>{{"z", true}, {"a\"b", false}}).dump(),
            R"([{"name":"z","directory":true},{"name":"a\"b","directory":false}])");
}

TEST_F(Files, EmptyMissingAndRefusedDirectories) {
  fs::create_directories(dir_ / "empty");
  for (auto server : {std::optional<Server>{}, remote()}) {
    auto empty = list_directory(server, at("empty"));
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());
    // The explicit length of 9 keeps the NUL inside the string (4 + 1 + 4 bytes). Passed on as a C
    // string it would silently name /tmp, so the call has to refuse it.
    auto nul = list_directory(server, std::string("/tmp\0/etc", 9));
    EXPECT_EQ(nul.error().message, kNulInArgument);
  }
  EXPECT_EQ(list_directory(std::nullopt, at("missing")).error().message,
            "No such file or directory");
  // Over ssh the system's own text does not come through; the failure is reported with one fixed
  // message.
  EXPECT_EQ(list_directory(remote(), at("missing")).error().message, kSshFailed);
}

TEST_F(Files, ListingsStopAtFiveThousand) {
  // 600 directories and 5500 files make 6100 entries, more than a listing may hold. Starting the
  // file numbers at 10000 gives each five digits, so name order equals number order.
  for (int i = 0; i < 600; ++i) fs::create_directory(dir_ / ("d" + std::to_string(i)));
  for (int i = 0; i < 5500; ++i) write_text(dir_ / ("f" + std::to_string(10000 + i)), "");

  // Locally only the first 5000 that the system returns are read at all.
  auto local = list_directory(std::nullopt, dir_.string());
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(local->size(), kMaxEntries);
  // Which 5000 entries come back depends on the order in which the system returns them, so only
  // the count and the ordering are checked here, not the names.
  EXPECT_TRUE(std::is_sorted(local->begin(), local->end(), [](const Entry& a, const Entry& b) {
    return a.directory != b.directory ? a.directory : a.name < b.name;
  }));

  // Over ssh everything is sorted first, so every directory is kept.
  auto remote_listing = list_directory(remote(), dir_.string());
  ASSERT_TRUE(remote_listing) << remote_listing.error().message;
  ASSERT_EQ(remote_listing->size(), kMaxEntries);
  EXPECT_EQ(std::count_if(remote_listing->begin(), remote_listing->end(),
                          [](const Entry& e) { return e.directory; }),
            600);
  // The 600 directories leave 4400 places for files, which are f10000 to f14399.
  EXPECT_EQ(remote_listing->back().name, "f14399");
}

TEST_F(Files, ReadLimitsAndChecks) {
  // This file sits exactly on the limit and the next is one byte above it, so the pair pins the
  // limit as inclusive.
  write_text(dir_ / "exact", std::string(kMaxTextBytes, 'a'));
  write_text(dir_ / "over", std::string(kMaxTextBytes + 1, 'a'));
  write_text(dir_ / "nul", std::string("a\0b", 3));
  // A lone 0xe9 byte is an incomplete UTF-8 sequence; the file below spells the same letter as the
  // valid pair c3 a9.
  write_text(dir_ / "latin1", "caf\xe9");
  write_text(dir_ / "text", "h\xc3\xa9llo\n");
  fs::create_symlink(dir_ / "text", dir_ / "link");
  fs::create_directories(dir_ / "dir");
  struct Case {
    std::string name;
    std::string_view local, remote;  // the error, or empty for success
  };
  // A NUL byte is reported with the same text as an oversized file. A directory and a missing path
  // share one message on each side, so a caller cannot tell them apart.
  const Case cases[] = {
      {"exact", "", ""},
      {"text", "", ""},
      {"link", "", ""},
      {"over", kTextTooLarge, kSshTooLarge},
      {"nul", kTextTooLarge, kTextTooLarge},
      {"latin1", kNotUtf8, kNotUtf8},
      {"dir", kChooseRegularFile, kSshFailed},
      {"missing", kChooseRegularFile, kSshFailed},
  };
  for (const auto& c : cases) {
    for (bool over_ssh : {false, true}) {
      auto server = over_ssh ? remote() : std::nullopt;
      auto want = over_ssh ? c.remote : c.local;
      auto got = read_text_file(server, at(c.name));
      if (want.empty()) {
        ASSERT_TRUE(got) << c.name << (over_ssh ? " over ssh: " : ": ") << got.error().message;
        EXPECT_EQ(*got, read_text(dir_ / c.name)) << c.name;
      } else {
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message, want) << c.name << (over_ssh ? " over ssh" : "");
      }
    }
  }
}

TEST_F(Files, WriteReplacesContentKeepingPermissionsAndLinks) {
  write_text(dir_ / "target", "old");
  // A mode that a newly created file would not get under the usual umask, so a replacement that
  // forgets to copy the permissions shows up.
  fs::permissions(dir_ / "target", fs::perms(0640));
  fs::create_symlink(dir_ / "target", dir_ / "link");

  // The write has to resolve the link first: renaming a temporary file onto the link's own path
  // would turn the link into a regular file and leave the target old.
  ASSERT_TRUE(write_text_file(std::nullopt, at("link"), "new \xe2\x9c\x93"));
  EXPECT_EQ(read_text(dir_ / "target"), "new \xe2\x9c\x93");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(fs::status(dir_ / "target").permissions(), fs::perms(0640));
  EXPECT_TRUE(leftovers(dir_, ".tmp").empty());

  ASSERT_TRUE(write_text_file(remote(), at("target"), "remote"));
  EXPECT_EQ(read_text(dir_ / "target"), "remote");
  EXPECT_EQ(fs::status(dir_ / "target").permissions(), fs::perms(0640));
  EXPECT_TRUE(leftovers(dir_, ".kestrune.").empty());

  // The remote script replaces no link: what a link names stays as it was.
  auto via_link = write_text_file(remote(), at("link"), "through the link");
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().message, kSshFailed);
  EXPECT_EQ(read_text(dir_ / "target"), "remote");
}

TEST_F(Files, WriteRefusalsChangeNothing) {
  fs::create_directories(dir_ / "dir");
  write_text(dir_ / "target", "old");
  struct Case {
    std::string name, text;
    std::string_view local, remote;
  };
  // Writing replaces existing files only, so a missing name fails and is not created. The last
  // name keeps its NUL through the length of 8; cut at the NUL it would name the existing target
  // and overwrite it.
  const Case cases[] = {
      {"missing", "x", "No such file or directory", kSshFailed},
      {"dir", "x", kChooseRegularFile, kSshFailed},
      {"target", std::string(kMaxTextBytes + 1, 'x'), kTextTooLarge, kTextTooLarge},
      {"target", std::string("a\0b", 3), kTextTooLarge, kTextTooLarge},
      {std::string("target\0x", 8), "x", kNulInArgument, kNulInArgument},
  };
  for (const auto& c : cases) {
    for (bool over_ssh : {false, true}) {
      auto got = write_text_file(over_ssh ? remote() : std::nullopt, at(c.name), c.text);
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, over_ssh ? c.remote : c.local) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_EQ(read_text(dir_ / "target"), "old");
  // The prefix "." covers the temporary names of both the local and the remote write.
  EXPECT_EQ(leftovers(dir_, ".").size(), 0u);
  // Exactly the limit passes.
  EXPECT_TRUE(write_text_file(std::nullopt, at("target"), std::string(kMaxTextBytes, 'y')));
}

TEST_F(Files, LocalWriteCutShortLeavesTheOldFileWhole) {
  std::string old(3000, 'o');
  write_text(dir_ / "target", old);
  // A file-size limit makes the write into the temporary file fail part way.
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of ending the process.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered, since an unprivileged process could not raise a lowered hard
  // limit again. The value lies between the 3000 old bytes and the 20000 new ones, so the write
  // starts and then fails.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto got = write_text_file(std::nullopt, at("target"), std::string(20000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Checked only after the limit is restored: it applies to the whole process, and an early return
  // would leave it in force for later tests.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "File too large");
  EXPECT_EQ(read_text(dir_ / "target"), old);
  EXPECT_TRUE(leftovers(dir_, ".tmp").empty());
}

TEST_F(Files, RemoteWriteCutShortLeavesTheOldFileWhole) {
  std::string old(3000, 'o');
  write_text(dir_ / "target", old);
  sshd_->use_wrapper(true);  // the connection delivers only the first 100 bytes
  // Only 100 of the 20000 bytes arrive, so the remote side has to treat the content as incomplete
  // and must not put it in place of the target.
  auto got = write_text_file(remote(), at("target"), std::string(20000, 'n'));
  sshd_->use_wrapper(false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kSshFailed);
  EXPECT_EQ(read_text(dir_ / "target"), old);
  EXPECT_TRUE(leftovers(dir_, ".kestrune.").empty());
}

// run_sync drives each awaitable wrapper to its end. The write goes over ssh and the read is
// local, so the text has to pass through the shared disk.
TEST_F(Files, CommandsRunOnTheBlockingPool) {
  write_text(dir_ / "note", "before");
  auto listing = platform::run_sync(browse_directory(std::nullopt, dir_.string()));
  ASSERT_TRUE(listing);
  EXPECT_EQ(*listing, (std::vector<Entry>{{"note", false}}));
  ASSERT_TRUE(platform::run_sync(write_workspace_file(remote(), at("note"), "after")));
  auto text = platform::run_sync(read_workspace_file(std::nullopt, at("note")));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "after");
}

}  // namespace
}  // namespace kestrune::terminal
