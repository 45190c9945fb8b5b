#include "platform/child.hpp"

#include "platform/runtime.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace kestrune::platform {
namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void reap_in_background(pid_t pid) {
  if (pid <= 0) return;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Result<Child> Child::spawn(const ChildSpec& spec) {
  if (spec.argv.empty()) return fail("no program to run");
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno_text(errno));
  if (spec.pipe_input && ::pipe2(in, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return fail(errno_text(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.pipe_input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Close-on-exec cannot be had everywhere (Asio's sockets, descriptors of the libraries), so
  // the child sheds all but 0, 1 and 2 itself; glibc falls back to a scan where close_range is
  // missing, and the spawn fails rather than leak.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (spec.directory) posix_spawn_file_actions_addchdir_np(&actions, spec.directory->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto argv_words = spec.argv;
  auto argv = pointers(argv_words);
  std::vector<std::string> env_words;
  std::vector<char*> envp;
  if (spec.environment) {
    env_words = *spec.environment;
    envp = pointers(env_words);
  }
  char** env = spec.environment ? envp.data() : environ;

  pid_t pid = -1;
  int rc = spec.search_path
               ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env)
               : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (spec.pipe_input) ::close(in[0]);
  if (rc != 0) {
    ::close(out[0]);
    if (spec.pipe_input) ::close(in[1]);
    return fail(errno_text(rc));
  }
  Child child;
  child.pid_ = pid;
  child.out_ = out[0];
  child.in_ = spec.pipe_input ? in[1] : -1;
  return child;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::exchange(o.out_, -1)),
      in_(std::exchange(o.in_, -1)),
      reaped_(std::exchange(o.reaped_, false)),
      status_(std::exchange(o.status_, 0)),
      lost_(std::exchange(o.lost_, {})) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    drop();
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::exchange(o.out_, -1);
    in_ = std::exchange(o.in_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    status_ = std::exchange(o.status_, 0);
    lost_ = std::exchange(o.lost_, {});
  }
  return *this;
}

Child::~Child() { drop(); }

void Child::drop() {
  close_fd(out_);
  close_fd(in_);
  if (pid_ > 0 && !reaped_ && lost_.empty()) {
    ::kill(pid_, SIGKILL);
    if (auto ended = try_wait(); ended && !*ended) reap_in_background(pid_);
  }
  pid_ = -1;
  reaped_ = false;
  lost_.clear();
}

int Child::release_output() { return std::exchange(out_, -1); }
int Child::release_input() { return std::exchange(in_, -1); }
void Child::close_input() { close_fd(in_); }

Result<std::optional<int>> Child::try_wait() {
  if (pid_ <= 0) return std::optional<int>();
  if (reaped_) return std::optional<int>(status_);
  if (!lost_.empty()) return fail(lost_);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // The pid is no child of ours any more (reaped elsewhere, SIGCHLD ignored): it must never
    // be signalled again, since the number may already name another process.
    lost_ = errno_text(errno);
    return fail(lost_);
  }
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
    return std::optional<int>(status);
  }
  return std::optional<int>();
}

int Child::wait() {
  // Never waitpid(-1): an owner without a child must not take another child's status.
  if (pid_ <= 0 || reaped_) return status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = status;
  return status;
}

void Child::kill() {
  if (pid_ > 0 && !reaped_ && lost_.empty()) ::kill(pid_, SIGKILL);
}

bool Captured::exited_zero() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

namespace {

using CaptureResult = boost::system::result<Captured, CaptureError>;

asio::awaitable<CaptureResult> read_to_end(Child& child, std::size_t max_bytes) {
  asio::posix::stream_descriptor out(co_await asio::this_coro::executor, child.release_output());
  Captured captured;
  char buffer[8192];
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(buffer),
                                                asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      if (captured.output.size() + n > max_bytes)
        co_return CaptureError{CaptureFailure::too_large, {}};
      captured.output.append(buffer, n);
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return CaptureError{CaptureFailure::io, ec.message()};
  }
  // Output ended; the child is about to exit. Poll briefly rather than block a worker.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto status = child.try_wait();
    if (!status) co_return CaptureError{CaptureFailure::io, status.error().message};
    if (*status) {
      captured.status = **status;
      co_return captured;
    }
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<CaptureResult> capture(ChildSpec spec, std::chrono::steady_clock::duration limit,
                                       std::size_t max_bytes) {
  auto spawned = Child::spawn(spec);
  if (!spawned) co_return CaptureError{CaptureFailure::spawn, spawned.error().message};
  Child child = std::move(*spawned);
  auto outcome = co_await with_timeout(read_to_end(child, max_bytes), limit);
  if (!outcome) co_return CaptureError{CaptureFailure::timed_out, {}};
  // On failure the child is dropped here: killed, and reaped off this thread.
  co_return std::move(*outcome);
}

}  // namespace kestrune::platform
