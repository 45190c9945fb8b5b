// The generated page store against its source folder, its look-up fall-backs, damaged entries and
// the script digests added to a policy.
#include "pages.hpp"
#include "shell/page_store.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrune::shell {
namespace {

const std::filesystem::path kPages = std::filesystem::path(KESTRUNE_SOURCE_DIR) / "shell/tests/shell/pages";

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string digest_source(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  b64.resize(std::size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), d, int(n))));
  return "'sha256-" + b64 + "'";
}

TEST(PageStore, EveryFileOfTheFolderComesBackByteForByte) {
  const auto& store = shelltest::pages();
  std::size_t files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(kPages)) {
    if (!f.is_regular_file()) continue;
    ++files;
    auto path = "/" + std::filesystem::relative(f.path(), kPages).generic_string();
    const PageEntry* e = store.find(path);
    ASSERT_NE(e, nullptr) << path;
    auto bytes = decompress(*e);
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(*bytes, read(f.path())) << path;
    EXPECT_LT(e->compressed.size(), e->size + 16) << path;
  }
  EXPECT_EQ(store.entries().size(), files);
}

TEST(PageStore, LookupFallsBackToHtmlThenIndexThenTheRootIndex) {
  const auto& store = shelltest::pages();
  struct Case {
    std::string_view asked, served;
  };
  const Case cases[] = {
      {"/about.html", "/about.html"},  {"/about", "/about.html"},
      {"/sub", "/sub/index.html"},     {"/sub/", "/sub/index.html"},
      {"/sub/index", "/sub/index.html"}, {"/missing", "/index.html"},
      {"/", "/index.html"},            {"", "/index.html"},
      {"/page.js", "/page.js"},        {"/PAGE.JS", "/index.html"},
      {"/LICENSE", "/LICENSE"},
  };
  for (const auto& c : cases) {
    const PageEntry* e = store.lookup(c.asked);
    ASSERT_NE(e, nullptr) << c.asked;
    EXPECT_EQ(e->path, c.served) << c.asked;
  }
  EXPECT_EQ(PageStore().lookup("/index.html"), nullptr);
}

TEST(PageStore, ContentTypesFollowTheExtension) {
  const auto& store = shelltest::pages();
  EXPECT_EQ(store.find("/index.html")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(store.find("/page.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(store.find("/LICENSE")->content_type, "text/plain; charset=utf-8");
}

TEST(PageStore, DamagedEntriesFailInsteadOfServingGarbage) {
  const PageEntry& good = *shelltest::pages().find("/page.js");
  std::vector<std::uint8_t> cut(good.compressed.begin(), good.compressed.end() - 2);
  std::vector<std::uint8_t> junk = {1, 2, 3, 4, 5};
  struct Case {
    std::string_view name;
    PageEntry entry;
  };
  const Case cases[] = {
      {"truncated stream", {good.path, good.content_type, cut, good.size, good.sha256_base64}},
      {"not brotli", {good.path, good.content_type, junk, good.size, good.sha256_base64}},
      {"longer than recorded", {good.path, good.content_type, good.compressed, good.size - 1, good.sha256_base64}},
      {"shorter than recorded", {good.path, good.content_type, good.compressed, good.size + 1, good.sha256_base64}},
  };
  for (const auto& c : cases) {
    auto got = decompress(c.entry);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, "page store entry is corrupt") << c.name;
  }
}

TEST(PageStore, ScriptDigestsAreTheSortedDigestsOfEveryScript) {
  std::vector<std::string> want = {digest_source(read(kPages / "page.js")),
                                   digest_source(read(kPages / "second.js"))};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(shelltest::pages().script_digests(), want);
  for (const auto& d : want) EXPECT_EQ(d.size(), 53u);
}

TEST(PageStore, ScriptSourcesGoIntoScriptSrc) {
  const std::vector<std::string> two = {"'sha256-a'", "'sha256-b'"};
  struct Case {
    std::string_view name, policy, want;
  };
  const Case cases[] = {
      {"middle", "default-src 'self'; script-src 'self'; style-src 'self'",
       "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self'"},
      {"last", "default-src 'self'; script-src 'self'",
       "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'"},
      {"not script-src-elem", "script-src-elem 'self'; script-src 'none'",
       "script-src-elem 'self'; script-src 'none' 'sha256-a' 'sha256-b'"},
      {"none yet", "default-src 'self'", "default-src 'self'; script-src 'sha256-a' 'sha256-b'"},
      {"empty", "", "script-src 'sha256-a' 'sha256-b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_script_sources(c.policy, two), c.want) << c.name;
  EXPECT_EQ(with_script_sources("default-src 'self'", {}), "default-src 'self'");
}

}  // namespace
}  // namespace kestrune::shell
