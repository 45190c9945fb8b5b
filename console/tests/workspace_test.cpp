/*
 * Tests the workspace functions directly on throwaway trees, with no router between. The path
 * checks has_prefix and allowed are tried on text alone; list and read then run against real
 * files, links, pipes and sockets. Expected listings go through the helper listed, which reports a
 * failure and carries on with no names, while tests that want a failure call list themselves. The
 * last test joins the two halves: what list names in the bundled sample, read must open.
 */
#include "console/src/workspace/workspace.hpp"

#include "console/src/inventory/inventory.hpp"
#include "workspace/support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace kestrune::workspace;
using namespace std::literals;
using kestrune::testing::TempTree;
namespace fs = std::filesystem;

namespace {

// Every path below root with its type and size: what a read or a listing must leave as it found.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Does not follow links, so a link is recorded as a link and a dangling one raises no error.
    // Only regular files are asked for a size.
    auto st = it->symlink_status();
    out.push_back(it->path().native() + " " + std::to_string(static_cast<int>(st.type())) + " " +
                  (fs::is_regular_file(st) ? std::to_string(it->file_size()) : ""));
  }
  // Directory iteration has no fixed order; sorting makes two snapshots comparable.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> listed(const fs::path& root) {
  auto names = list(root);
  EXPECT_TRUE(names) << (names ? "" : names.error().message);
  return names ? *names : std::vector<std::string>{};
}

}  // namespace

// Whole components are compared, so "/w/xy" is not below "/w/x", while doubled and trailing
// slashes do not count. ".." is not resolved: "/w/y/../x" differs from "/w/x" at its second
// component.
TEST(WorkspacePaths, PrefixByComponents) {
  EXPECT_TRUE(has_prefix("/w/x/y", "/w//x/"));
  EXPECT_FALSE(has_prefix("/w/xy", "/w/x"));
  EXPECT_FALSE(has_prefix("/w/y/../x", "/w/x"));
}

TEST(WorkspaceAllowed, RootsExtensionsAndPlainNames) {
  struct Case {
    // A view built with the sv suffix keeps the bytes after an embedded NUL. From a plain literal,
    // "docs/a.md\0.md" would shrink to "docs/a.md", which is allowed, and the case would test
    // another name.
    std::string_view rel;
    bool want;
  };
  // No tree exists here: the verdict rests on the name alone. Extensions are matched with case.
  // Inside a path, doubled slashes, "." and a trailing slash are tolerated, but a leading "./", a
  // leading "/" and ".." anywhere are refused.
  const Case cases[] = {
      {"iac/nomad/web.hcl", true},
      {"iac/nomadic/web.hcl", false},  // a prefix of the name is not a prefix of the path
      {"iac/nomad/JOB.HCL", false},
      {"docs/Readme.Md", false},
      {"docs/notes.txt", false},
      {"docs/a.d/b.md", true},
      {"docs/.md", false},  // its only dot starts the name: no extension
      {"docs/.notes.md", true},
      {"docs/a.", false},
      {"docs/a.\xff", false},
      {"docs", false},
      {"workspace.zq", true},
      {"workspace.zq/inner.md", true},
      {"workspace.zqx", false},
      {"terminal-ide/README.md", true},
      {"terminal-ide/OTHER.md", false},
      {"ops/nomad/jobs/web.hcl", true},
      {"ops/nomad/quadlet/marrowgleam.kube", false},
      {"ansible/site.yml", true},
      {"iac/k8s/web.yaml", true},
      {"iac/terraform/main.tf", true},
      {"docs/a.md/", true},
      {"docs//a.md", true},
      {"docs/./a.md", true},
      {"./docs/a.md", false},
      {"/docs/a.md", false},
      {"iac/../docs/a.md", false},
      {"docs/../docs/a.md", false},
      {"", false},
      {"iac/terraform/terraform.tfstate\0.tf"sv, false},
      {"docs/a.md\0.md"sv, false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.rel), c.want) << c.rel;
}

TEST(WorkspaceList, WhatAListingHoldsAndSkips) {
  TempTree outside;
  outside.write("elsewhere/secret.md");
  outside.write("real.md");

  TempTree ws;
  ws.write("workspace.zq");
  ws.write("iac/nomad/web.hcl");
  ws.write("iac/nomad/JOB.HCL");
  ws.write("iac/nomadic/a.hcl");
  // Depth counts components below the root iac/nomad: a, b, c, d and e.hcl make five.
  ws.write("iac/nomad/a/b/c/d/e.hcl");    // depth 5: listed
  ws.write("iac/nomad/a/b/c/d/e/f.hcl");  // depth 6: not
  ws.write("docs/notes.txt");
  // allowed() accepts this name, yet the listing leaves it out, as it does the folder .git below:
  // names that start with a dot are readable but not listed.
  ws.write("docs/.notes.md");
  ws.write("docs/.git/config.md");
  ws.write("docs/a.d/b.md");
  // The byte FF is not valid UTF-8, so the listing shows U+FFFD (EF BF BD) in its place. The
  // listed name is then no longer the name on disk.
  ws.write("docs/\xff.md");
  ws.write("ops/nomad/quadlet/marrowgleam.kube");
  ws.write("ops/nomad/jobs/batch.hcl");
  // Links are skipped without failing the listing, wherever they stand: a file, a whole root, a
  // dangling target, or a root that points to a folder inside the same tree.
  ws.link(outside.path / "real.md", "docs/linked.md");
  ws.link(outside.path / "elsewhere", "ansible");
  ws.link(ws.path / "missing", "iac/k8s/dangling.yaml");
  ws.write("terraform-outside/main.tf");
  ws.link(ws.path / "terraform-outside", "iac/terraform");

  // In byte order, so the replaced name, which begins with EF, follows "a.d".
  const std::vector<std::string> want = {
      "docs/a.d/b.md",           "docs/\xEF\xBF\xBD.md",      "iac/nomad/a/b/c/d/e.hcl",
      "iac/nomad/web.hcl",       "ops/nomad/jobs/batch.hcl", "workspace.zq",
  };
  EXPECT_EQ(listed(ws.path), want);
  EXPECT_EQ(kestrune::inventory::dump_json(kestrune::inventory::Json(listed(ws.path))),
            "[\"docs/a.d/b.md\",\"docs/\xEF\xBF\xBD.md\",\"iac/nomad/a/b/c/d/e.hcl\","
            "\"iac/nomad/web.hcl\",\"ops/nomad/jobs/batch.hcl\",\"workspace.zq\"]");
}

// "iac" is not a root but the parent of several. Looking only at the last component of iac/nomad
// would find a real directory and miss the link above it.
TEST(WorkspaceList, LinkedParentHidesEveryRootBelowIt) {
  TempTree real;
  real.write("nomad/web.hcl");
  real.write("k8s/web.yaml");
  TempTree ws;
  ws.link(real.path, "iac");
  ws.write("docs/a.md");
  EXPECT_EQ(listed(ws.path), std::vector<std::string>{"docs/a.md"});
}

TEST(WorkspaceList, RootWithoutSourcesIsEmptyAndAMissingRootIsUnavailable) {
  TempTree ws;
  ws.write("README.md");
  EXPECT_EQ(listed(ws.path), std::vector<std::string>{});

  // A missing root and a root that is a regular file give the same fixed message, whereas a
  // directory without sources is a valid empty listing.
  for (const auto& root : {ws.path / "missing", ws.path / "README.md"}) {
    auto names = list(root);
    ASSERT_FALSE(names) << root;
    EXPECT_EQ(names.error().message, kUnavailable);
  }
}

TEST(WorkspaceList, SpecialFileInARootFailsTheListing) {
  TempTree pipe;
  pipe.write("docs/a.md");
  pipe.fifo("docs/pipe.md");
  EXPECT_FALSE(list(pipe.path));  // and returns at once: a pipe is never opened for reading

  TempTree sock;
  sock.write("docs/a.md");
  // The socket's name has no source extension, and the listing still fails: the kind of file
  // counts even where the name would never be listed.
  kestrune::testing::BoundSocket bound(sock.path / "docs/s");
  EXPECT_FALSE(list(sock.path));
}

// Pins the number of names and their order, not which of the 250 survive the cut. The order is
// bytewise, so "n10.md" comes before "n2.md".
TEST(WorkspaceList, AtMostTwoHundredNamesAlwaysSorted) {
  TempTree ws;
  for (int i = 0; i < 250; ++i) ws.write("docs/n" + std::to_string(i) + ".md");
  auto names = listed(ws.path);
  EXPECT_EQ(names.size(), kMaxNames);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(WorkspaceList, EveryEntryReadSpendsTheSharedBudget) {
  // Spent in iac/nomad by names that are never listed; docs comes later in walk order.
  struct Case {
    int fillers;
    bool docs_listed;
  };
  // With 1998 fillers the two roots hold 1999 entries and docs/a.md is still reached; one more
  // filler and it is not. Running out shortens the listing quietly, since listed() expects success
  // in both cases.
  for (auto c : {Case{1998, true}, Case{1999, false}}) {
    TempTree ws;
    for (int i = 0; i < c.fillers; ++i) ws.write("iac/nomad/." + std::to_string(i));
    ws.write("docs/a.md");
    auto names = listed(ws.path);
    EXPECT_EQ(names == std::vector<std::string>{"docs/a.md"}, c.docs_listed) << c.fillers;
  }
}

TEST(WorkspaceRead, ServesOnlyContainedRegularUtf8Sources) {
  TempTree outside;
  outside.write("secret.md", "secret");
  outside.write("dir/x.md", "secret");

  TempTree ws;
  ws.write("docs/a.md", "# Notes\n");
  ws.write("docs/real.md", "real");
  // Stays inside docs and is refused all the same. A link that remains in the tree gives
  // kSymlinkDenied and one that leaves it gives kEscapes; the folder links iac/k8s and iac/nomad
  // repeat the pair for a parent directory.
  ws.link("real.md", "docs/link.md");
  ws.link(outside.path / "secret.md", "docs/escape.md");
  ws.link(outside.path / "dir", "iac/nomad");
  ws.write("iac/examples/inner/x.hcl", "inner");
  ws.link(ws.path / "iac/examples/inner", "iac/k8s");
  // A folder and a pipe with acceptable names, so only a check of the file type can refuse them. A
  // blocking open of the pipe for reading would hang the test, as nothing writes to it.
  fs::create_directories(ws.path / "docs/dir.md");
  ws.fifo("docs/pipe.md");
  // E9 opens a three-byte UTF-8 sequence, and here the file ends right after it.
  ws.write("docs/latin1.md", "caf\xe9");
  // The limit is inclusive: exactly kMaxSourceBytes is served and one byte more is refused.
  ws.write("docs/exact.md", std::string(kMaxSourceBytes, 'a'));
  ws.write("docs/over.md", std::string(kMaxSourceBytes + 1, 'a'));
  {
    std::ofstream(ws.path / "docs/sparse.md");
    // Grows the empty file to 10 GiB without writing data. It must be refused as too large like
    // the file that is over by a single byte.
    fs::resize_file(ws.path / "docs/sparse.md", 10ull << 30);
  }

  struct Case {
    std::string rel;
    std::string want_text;   // when served
    std::string want_error;  // fixed text, or "*" for the system's own
  };
  const Case cases[] = {
      {"docs/a.md", "# Notes\n", ""},
      {"docs//a.md", "# Notes\n", ""},
      {"docs/exact.md", std::string(kMaxSourceBytes, 'a'), ""},
      {"iac/../docs/a.md", "", std::string(kOutsideRoots)},
      {(ws.path / "docs/a.md").native(), "", std::string(kOutsideRoots)},
      {"docs/a.txt", "", std::string(kOutsideRoots)},
      {"docs/missing.md", "", "*"},
      {"docs/link.md", "", std::string(kSymlinkDenied)},
      {"iac/k8s/x.hcl", "", std::string(kSymlinkDenied)},
      {"docs/escape.md", "", std::string(kEscapes)},
      {"iac/nomad/x.md", "", std::string(kEscapes)},
      {"docs/dir.md", "", std::string(kNotRegular)},
      {"docs/pipe.md", "", std::string(kNotRegular)},
      {"docs/latin1.md", "", std::string(kestrune::inventory::kNotUtf8)},
      {"docs/over.md", "", std::string(kTooLarge)},
      {"docs/sparse.md", "", std::string(kTooLarge)},
  };
  // Taken before the reads and compared after them, to show that neither served nor refused reads
  // change any path, type or size.
  const auto before = tree(ws.path);
  for (const auto& c : cases) {
    auto got = read(ws.path, c.rel);
    if (c.want_error.empty()) {
      // An assertion that ends the test, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.rel << ": " << got.error().message;
      EXPECT_EQ(*got, c.want_text) << c.rel;
    } else {
      ASSERT_FALSE(got) << c.rel;
      if (c.want_error != "*") {
        EXPECT_EQ(got.error().message, c.want_error) << c.rel;
      }
    }
  }
  EXPECT_EQ(tree(ws.path), before);
}

// Between the checks by name and the open, "docs/sub" keeps trading places with a link to a
// folder outside: whatever the timing, the outside file is never served.
TEST(WorkspaceRead, NeverFollowsADirectorySwappedForALink) {
  TempTree outside;
  outside.write("x.md", "outside");
  TempTree ws;
  ws.write("docs/sub/x.md", "inside");
  ws.link(outside.path, "docs/swap");
  const auto sub = ws.path / "docs/sub";
  const auto swap = ws.path / "docs/swap";

  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps both names in one step, so docs/sub always exists, either as the real
  // folder or as the link.
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  // A read that fails during a swap is acceptable and counted in neither. Results are only counted
  // inside the loop, because an ASSERT that returned early would destroy a running thread and end
  // the program.
  int inside = 0, leaked = 0;
  for (int i = 0; i < 20000; ++i) {
    auto got = read(ws.path, "docs/sub/x.md");
    if (got && *got == "inside") ++inside;
    if (got && *got == "outside") ++leaked;
  }
  // Must come before join, which would otherwise wait for ever on the swapper's loop.
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  // Without this, reads that failed every time would also give zero leaks and pass.
  EXPECT_GT(inside, 0) << "the swap must leave the real folder in place now and then";
}

// Links are refused below the root, but the root itself may be reached through one.
TEST(WorkspaceRead, RootGivenThroughALinkIsResolvedFirst) {
  TempTree ws;
  ws.write("real/docs/a.md", "a");
  ws.link(ws.path / "real", "via");
  auto got = read(ws.path / "via", "docs/a.md");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "a");
  EXPECT_FALSE(read(ws.path / "missing", "docs/a.md"));
}

TEST(WorkspaceSample, EveryListedSourceOfTheBundledSampleOpens) {
  const fs::path sample = fs::path(KESTRUNE_SOURCE_DIR) / "console/sample";
  auto names = listed(sample);
  // Guards the loop below, which would pass on an empty listing without opening anything.
  EXPECT_GE(names.size(), 10u);
  for (const auto& name : names) {
    auto text = read(sample, name);
    EXPECT_TRUE(text) << name << ": " << (text ? "" : text.error().message);
  }
  // The declared pod source sits beside the roots and stays out of the listing.
  EXPECT_EQ(std::count(names.begin(), names.end(), "ops/nomad/quadlet/marrowgleam.kube"), 0);
}
