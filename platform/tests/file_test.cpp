#include "platform/file.hpp"

#include "platform/tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kestrune::platform;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLimit = 100000;  // more than one read of the helper's first chunk

}  // namespace

TEST(ReadRegularFile, OnlyWholeRegularFilesWithinTheLimit) {
  kestrune::testing::TempDir dir;
  dir.write("empty", "");
  dir.write("exact", std::string(kLimit, 'a'));
  dir.write("over", std::string(kLimit + 1, 'a'));
  dir.write("sparse", "");
  fs::resize_file(dir.path() / "sparse", std::uintmax_t{1} << 40);
  fs::create_directory(dir.path() / "dir");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  fs::create_symlink("exact", dir.path() / "link");

  struct Case {
    const char* name;
    std::string want;  // the content, or "!" followed by the error
  };
  const Case cases[] = {
      {"empty", ""},
      {"exact", std::string(kLimit, 'a')},
      {"link", std::string(kLimit, 'a')},
      {"over", "!" + std::string(kTooLarge)},
      {"sparse", "!" + std::string(kTooLarge)},
      {"dir", "!Is a directory"},
      {"fifo", "!" + std::string(kNotRegular)},
      {"zero", "!" + std::string(kNotRegular)},
      {"missing", "!No such file or directory"},
  };
  auto cut = read_regular_file(dir.path().native() + std::string("/exact\0.md", 10), kLimit);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, kNulInPath);

  for (const auto& c : cases) {
    auto got = read_regular_file(dir.path() / c.name, kLimit);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.want.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// The size a file claims is no bound either way: a /proc file claims 0 bytes and holds more.
TEST(ReadRegularFile, ReadsPastTheClaimedSizeUpToTheLimit) {
  auto status = read_regular_file("/proc/self/status", kLimit);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_NE(status->find("Name:"), std::string::npos);
  auto cut = read_regular_file("/proc/self/status", 16);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, kTooLarge);
}
