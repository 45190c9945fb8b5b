// Shared by the workspace, intent and receipts tests: a throwaway directory tree built in the
// test (files, links, pipes, sockets), and one request through a console router.
#pragma once

#include "console/src/web/web.hpp"

#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kestrune::testing {

namespace fs = std::filesystem;

// Owns one directory for the length of a test. The destructor removes the whole tree, and copying
// is deleted so that two objects never remove the same one.
struct TempTree {
  fs::path path;
  TempTree() {
    // A writable array, because mkdtemp overwrites the trailing X characters in place.
    char tmpl[] = "/tmp/kestrune-test-XXXXXX";
    // Canonical, so that absolute paths built from it carry no link of the system's own, for
    // example where /tmp is itself a link.
    path = fs::canonical(::mkdtemp(tmpl));
  }
  ~TempTree() { fs::remove_all(path); }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  void write(const std::string& rel, std::string_view bytes = "x") const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::binary) << bytes;
  }
  // The target is stored as given: a relative one such as "real.md" is resolved from the link's
  // own directory, and a missing one leaves a dangling link.
  void link(const fs::path& target, const std::string& rel) const {
    fs::create_directories((path / rel).parent_path());
    fs::create_symlink(target, path / rel);
  }
  void fifo(const std::string& rel) const {
    fs::create_directories((path / rel).parent_path());
    ASSERT_EQ(::mkfifo((path / rel).c_str(), 0600), 0);
  }
};

// A listening-capable Unix socket bound at a path; closed (the file stays) when dropped.
struct BoundSocket {
  int fd = -1;
  explicit BoundSocket(const fs::path& where) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto& name = where.native();
    EXPECT_LT(name.size(), sizeof addr.sun_path);
    // Copies at most one byte less than the array holds; addr starts zeroed, so the name stays
    // NUL-terminated.
    std::copy_n(name.begin(), std::min(name.size(), sizeof addr.sun_path - 1), addr.sun_path);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // Declare the socket after its TempTree: locals are destroyed in reverse, so the descriptor
  // closes before the tree is removed.
  ~BoundSocket() { ::close(fd); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
};

inline web::SharedRouter sample_router(const fs::path& repo) {
  return web::router_with_assets(
      web::Console{repo, std::string(web::kUnenrolledWorkspace), std::nullopt},
      web::OperationRoot{repo}, web::AssetRoot{repo / "no-editor"});
}

inline web::Response serve(const web::SharedRouter& router, web::http::verb method,
                           std::string target,
                           std::string_view content_type = {},  // none when empty
                           std::string body = {}) {
  web::Request request{method, target, 11};
  if (!content_type.empty()) request.set(web::http::field::content_type, content_type);
  request.body() = std::move(body);
  // Derives Content-Length from the body, so it has to follow the body assignment.
  request.prepare_payload();
  // Drives the router's asynchronous answer to its end, so a test gets a plain Response.
  return platform::run_sync(router->serve(std::move(request)));
}

// An absent field reads as "", the same as an empty one; expect_bare therefore uses count() to
// prove that Content-Type is missing.
inline std::string header(const web::Response& r, std::string_view name) {
  return std::string(r[name]);
}

// An empty answer: the status alone, with the console's policy and no Content-Type.
inline void expect_bare(const web::Response& r, web::http::status status,
                        const std::string& what) {
  EXPECT_EQ(r.result(), status) << what;
  EXPECT_EQ(r.body(), "") << what;
  EXPECT_EQ(r.count(web::http::field::content_type), 0u) << what;
  EXPECT_EQ(header(r, "Content-Security-Policy"), web::kPolicy) << what;
}

}  // namespace kestrune::testing
