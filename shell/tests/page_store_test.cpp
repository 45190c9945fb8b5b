// The generated page store against its source folder, its look-up fall-backs, damaged entries and
// the script digests added to a policy.
#include "pages.hpp"
#include "platform/child.hpp"
#include "shell/page_store.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrune::shell {
namespace {

const std::filesystem::path kPages = std::filesystem::path(KESTRUNE_SOURCE_DIR) / "shell/tests/shell/pages";

// Reads in binary mode so the result can be compared byte for byte. A file that cannot be opened
// gives an empty string and no error.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the quoted CSP source with OpenSSL directly, so the expected digests do not come from the
// store under test. SHA-256 gives n = 32 bytes, which makes 4 * (34 / 3) = 44 base64 characters.
std::string digest_source(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  // The extra byte is for the NUL that EVP_EncodeBlock writes after its output. Its return value
  // leaves that NUL out, so the resize cuts the string back to 44.
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  b64.resize(std::size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), d, int(n))));
  return "'sha256-" + b64 + "'";
}

TEST(PageStore, EveryFileOfTheFolderComesBackByteForByte) {
  const auto& store = shelltest::pages();
  std::size_t files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(kPages)) {
    // The recursive iterator yields directories too, and counting them would break the comparison
    // with the number of entries at the end.
    if (!f.is_regular_file()) continue;
    ++files;
    // Store paths are rooted at the folder and use forward slashes, so sub/index.html on disk is
    // looked up as /sub/index.html.
    auto path = "/" + std::filesystem::relative(f.path(), kPages).generic_string();
    const PageEntry* e = store.find(path);
    ASSERT_NE(e, nullptr) << path;
    auto bytes = decompress(*e);
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(*bytes, read(f.path())) << path;
    // A tiny file can grow when compressed, so up to 15 bytes of overhead pass: a 10-byte file may
    // take 25 but not 26.
    EXPECT_LT(e->compressed.size(), e->size + 16) << path;
  }
  // The loop shows that no file is missing from the store; equal counts show that the store holds
  // nothing beyond the folder.
  EXPECT_EQ(store.entries().size(), files);
}

TEST(PageStore, LookupFallsBackToHtmlThenIndexThenTheRootIndex) {
  const auto& store = shelltest::pages();
  struct Case {
    std::string_view asked, served;
  };
  // The match is case-sensitive, so /PAGE.JS ends at the root index although /page.js exists. The
  // empty path is accepted as well and also ends there.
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
  // The last fall-back is an ordinary entry, so a store without a root index answers null even
  // when asked for that page by name.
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
  // Each case alters one field of a good entry. In the last two the stream is intact and only the
  // recorded size is off by one, so decompressing without error is not enough: the length must
  // match in both directions.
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
  std::vector<std::string> want;
  for (const auto& f : std::filesystem::recursive_directory_iterator(kPages))
    if (f.path().extension() == ".js") want.push_back(digest_source(read(f.path())));
  // With fewer than two scripts the comparison below would say nothing about the order.
  ASSERT_GE(want.size(), 2u);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(shelltest::pages().script_digests(), want);
  // The length is 8 for the opening quote and sha256-, 44 for the base64 text and 1 for the
  // closing quote.
  for (const auto& d : want) EXPECT_EQ(d.size(), 53u);
}

TEST(PageStore, ScriptSourcesGoIntoScriptSrc) {
  const std::vector<std::string> two = {"'sha256-a'", "'sha256-b'"};
  struct Case {
    std::string_view name, policy, want;
  };
  // The sources go at the end of the script-src directive, before its semicolon if it has one. The
  // directive name must match whole, or script-src-elem would receive them. Without a script-src
  // one is appended holding just the digests; it does not take over 'self' from default-src.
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
  // No sources means no change. Appending an empty script-src here would block the scripts that
  // default-src allows.
  EXPECT_EQ(with_script_sources("default-src 'self'", {}), "default-src 'self'");
}

// The generator refuses what it cannot store faithfully and leaves no half-written source behind.
TEST(PageStoreGenerator, RefusesBadInputAndWritesNothing) {
  auto out = std::filesystem::path(KESTRUNE_BINARY_DIR) / "tmp" / "generator";
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  // Makes one asset argument in the form path=file, the store path first and the file on disk
  // after it.
  auto pair = [](std::string path, const std::filesystem::path& file) {
    path += '=';
    path += file.string();
    return path;
  };
  const auto page = kPages / "page.js";
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    int want_status;
  };
  // Status 1 stands for a file that cannot be read, 2 for arguments that are wrong in themselves.
  // The missing file comes second, after a good one, so the generator fails with part of its input
  // already acceptable.
  const Case cases[] = {
      {"missing file", {pair("/a.js", page), pair("/b.js", out / "nope.js")}, 1},
      {"path given twice", {pair("/a.js", page), pair("/a.js", page)}, 2},
      {"relative path", {pair("a.js", page)}, 2},
      {"no assets", {}, 2},
  };
  for (const auto& c : cases) {
    platform::ChildSpec spec;
    spec.argv = {std::string(KESTRUNE_BINARY_DIR) + "/bin/kestrune-page-store",
                 (out / "store").string(), "ns", "store"};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    auto child = platform::Child::spawn(spec);
    ASSERT_TRUE(child) << c.name;
    int status = child->wait();
    // wait() gives a raw wait status. WIFEXITED comes first because WEXITSTATUS means nothing for
    // a child that was ended by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.want_status) << c.name;
    // The cases share this folder, so a file left by one of them would fail the later ones too.
    EXPECT_TRUE(std::filesystem::is_empty(out)) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::shell
