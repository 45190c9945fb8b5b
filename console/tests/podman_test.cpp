// The Podman observer against the real podman: a pod named "marrowgleam" with one container,
// created and removed by the test. The name is fixed, so every case here holds a CTest lock and,
// across checkouts on one machine, a file lock. Time-outs, bad answers and the deadline are
// tested with stand-ins (host_test, assembly_test), since a real podman cannot be made to do them.
#include "console/src/host/host.hpp"
#include "platform/child.hpp"
#include "platform/runtime.hpp"
#include "platform/tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

using namespace kestrune;
using inventory::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPodman = "/usr/bin/podman";
constexpr const char* kLabel = "kestrune.test=podman-observer";

struct Run {
  bool ok = false;
  std::string out;  // standard output, trailing line feed removed
  std::string err;
};

// podman with its standard error kept, for the skip message.
Run podman(const kestrune::testing::TempDir& dir, const std::string& args) {
  auto err = dir.path() / "podman.err";
  platform::ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", std::string(kPodman) + " " + args + " 2>'" + err.string() + "'"};
  auto got = platform::run_sync(platform::capture(spec, 120s, 1 << 20));
  Run r;
  if (!got) {
    r.err = got.error().message;
    return r;
  }
  r.ok = got->exited_zero();
  r.out = got->output;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  r.err = dir.read("podman.err");
  return r;
}

class RealPod : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    program_ = fs::canonical(kPodman, ec).string();
    if (ec) GTEST_SKIP() << "podman is not installed (Debian's package \"podman\"); skipped";
    lock_ = ::open("/tmp/kestrune-podman-marrowgleam.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(lock_, 0);
    ASSERT_EQ(::flock(lock_, LOCK_EX), 0);
    if (podman(dir_, "pod exists marrowgleam").ok) {
      // Left by an earlier run of this test, or the operator's own pod, which is not ours to touch.
      auto labels = podman(dir_, "pod inspect --format '{{.Labels}}' marrowgleam");
      if (labels.out.find("kestrune.test:podman-observer") == std::string::npos)
        GTEST_SKIP() << "a pod named marrowgleam that this test did not create exists; skipped";
      podman(dir_, "pod rm -f marrowgleam");
    }
    auto pod = podman(dir_, std::string("pod create --infra=false --label ") + kLabel +
                                " --name marrowgleam");
    if (!pod.ok) GTEST_SKIP() << "podman cannot run here, skipped: " << pod.err;
    created_ = true;
    pod_id_ = pod.out;
    fs::create_directories(dir_.path() / "rootfs");
    auto container = podman(dir_, "create --pod marrowgleam --name web-1 --rootfs '" +
                                      (dir_.path() / "rootfs").string() + "' /bin/true");
    ASSERT_TRUE(container.ok) << container.err;
    container_id_ = container.out;
  }

  void TearDown() override {
    if (created_) {
      auto removed = podman(dir_, "pod rm -f marrowgleam");
      EXPECT_TRUE(removed.ok) << removed.err;
    }
    if (lock_ >= 0) ::close(lock_);
  }

  kestrune::testing::TempDir dir_;
  std::string program_;
  int lock_ = -1;
  bool created_ = false;
  std::string pod_id_, container_id_;
};

}  // namespace

TEST_F(RealPod, ObservedPodAndContainerAsPodmanReportsThem) {
  inventory::Snapshot s{"live-read", {}, {}, {}};
  auto r = platform::run_sync(host::observe(s, program_));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(s.mode, "host-read");
  EXPECT_TRUE(s.diagnostics.empty());
  ASSERT_EQ(s.resources.size(), 2u);
  const auto& pod = s.resources[0];
  EXPECT_EQ(pod.id, "observed/marrowgleam");
  EXPECT_EQ(pod.kind, "podman-pod");
  EXPECT_EQ(pod.status, "Created");
  EXPECT_EQ(inventory::dump_json(pod.data),
            R"({"id":")" + pod_id_ + R"(","owner":"quadlet","provenance":"podman pod inspect marrowgleam"})");
  const auto& container = s.resources[1];
  EXPECT_EQ(container.id, "podman-container/" + container_id_);
  EXPECT_EQ(container.kind, "container");
  EXPECT_EQ(container.label, "web-1");
  EXPECT_EQ(container.status, "created");
  ASSERT_EQ(s.edges.size(), 2u);
  EXPECT_EQ(s.edges[0].source, "marrowgleam");
  EXPECT_EQ(s.edges[0].target, "observed/marrowgleam");
  EXPECT_EQ(s.edges[1].source, "observed/marrowgleam");
  EXPECT_EQ(s.edges[1].target, container.id);
  EXPECT_EQ(s.edges[1].kind, "contains (observed)");
}
