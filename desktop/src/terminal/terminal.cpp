/*
 * Starts shells and ssh clients on pseudo-terminals and passes their bytes through queues.
 * terminal_start builds the command, opens the pty, forks the child and detaches two threads:
 * reader_loop carries pty output into one queue, writer_loop carries the other queue into the pty.
 * terminal_read and terminal_write only take from or add to those queues without waiting on them,
 * while terminal_resize goes straight to the pty master. The table commands work on the sessions
 * under one mutex and refuse once the table is poisoned. The threads never touch the table: they
 * end when their queue's other end goes, the wake-up pipe closes or the pty fails.
 */
#include "desktop/src/terminal/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

extern char** environ;

namespace kestrune::terminal {
namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

// Marks the table poisoned when a command leaves by an exception while holding the lock.
class TableLock {
 public:
  // The exception count is taken on entry and compared on exit, so a command called while some
  // earlier exception is already unwinding does not poison the table by mistake.
  explicit TableLock(Terminal& t) : t_(t), lock_(t.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~TableLock() {
    // A destructor's body runs before its members are destroyed, so the flag is written while
    // lock_ still holds the mutex.
    if (std::uncaught_exceptions() > exceptions_) t_.poisoned = true;
  }
  bool poisoned() const { return t_.poisoned; }

 private:
  Terminal& t_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// Picks the login shell or the home directory from the user's passwd entry. A failed lookup, a
// missing entry and an empty field all give nullopt, so callers may use front() on a result.
std::optional<std::string> passwd_field(bool shell) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system sets no limit, hence the fixed fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  const char* v = shell ? found->pw_shell : found->pw_dir;
  if (!v || !*v) return std::nullopt;
  // The entry's strings point into the local buffer, so the value has to be copied out before
  // returning.
  return std::string(v);
}

// Only absolute paths are accepted, because execve does no path search and terminal_command relies
// on finding a slash.
std::string login_shell() {
  if (const char* s = std::getenv("SHELL"); s && s[0] == '/') return s;
  if (auto s = passwd_field(true); s && s->front() == '/') return *s;
  return "/bin/sh";
}

std::optional<std::string> home_directory() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return std::string(h);
  return passwd_field(false);
}

// Returns the first entry that is an executable regular file. The regular-file test matters
// because directories usually carry the execute bit too.
Result<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    // At the last entry colon is npos and substr takes all that is left, so "/usr/bin:/bin" tests
    // /bin before the loop ends.
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail("could not find \"" + name + "\" on the search path");
}

// Builds the null-terminated array execve expects. The pointers lead into words, which must
// outlive the result and stay unmodified.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> child_environment(const std::vector<std::string>& added) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The name keeps its "=", so an added "TERM=xterm-256color" replaces an inherited "TERM="
    // entry but leaves "TERMINFO=" alone.
    auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = std::any_of(added.begin(), added.end(),
                                [&](const std::string& a) { return a.starts_with(name); });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), added.begin(), added.end());
  return env;
}

struct Pty {
  Fd master;
  Fd slave;
};

Result<Pty> open_pty(PtySize size) {
  // O_NOCTTY, here and on the slave, keeps the pty from becoming this process's own controlling
  // terminal; the child claims it later. Any early return closes what is already open through Fd.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return fail(errno_text(errno));
  // Non-blocking, so that neither thread can be stuck in the pty when the session goes (a raw
  // child that reads nothing fills its input and a blocked write outlives even the child). The
  // child's side is its own open of the slave and stays blocking.
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(errno_text(errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail(errno_text(errno));
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return fail(errno_text(rc));
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) return fail(errno_text(errno));
  // The size is set before a child exists, so the program finds it right from its first query.
  winsize ws{size.rows, size.cols, 0, 0};
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return fail(errno_text(errno));
  return Pty{std::move(master), std::move(slave)};
}

// The copy shares the master's open file description and so is non-blocking too. A plain dup would
// lose close-on-exec.
Result<Fd> duplicate(const Fd& fd) {
  Fd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) return fail(errno_text(errno));
  return copy;
}

// Only async-signal-safe calls between fork and exec: this process has many threads.
Result<PtyChild> spawn(const Command& command, Fd slave) {
  // Whatever allocates or takes a lock happens before the fork: another thread may hold the
  // allocator's lock at that moment, and in the child nobody would ever release it.
  std::string program = command.program;
  auto argv_words = command.argv;
  auto argv = pointers(argv_words);
  auto env_words = child_environment(command.environment);
  auto envp = pointers(env_words);
  std::optional<std::string> directory = command.directory;
  // A directory the caller chose must be entered or the start fails. The home directory is only a
  // default, and failing to enter it leaves the child where it is.
  bool directory_required = directory.has_value();
  if (!directory) directory = home_directory();

  rlimit limit{};
  int open_max = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                     ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX))
                     : 65536;
  // Tells the parent how exec went. A successful execve closes the write end and the parent reads
  // 0 bytes; a failing step sends its errno instead.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno_text(errno));
  sigset_t none;
  sigemptyset(&none);

  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(errno_text(e));
  }
  if (pid == 0) {
    int s = slave.get();
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    auto die = [&](int code) {
      ssize_t ignored = ::write(report[1], &code, sizeof code);
      (void)ignored;
      ::_exit(127);
    };
    // The order is fixed: only a session leader without a terminal can take the slave as its
    // controlling terminal. The dup2 copies lose close-on-exec and so survive into the program.
    if (::setsid() < 0) die(errno);
    if (::ioctl(s, TIOCSCTTY, 0) != 0) die(errno);
    if (::dup2(s, 0) < 0 || ::dup2(s, 1) < 0 || ::dup2(s, 2) < 0) die(errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals and the blocked mask pass through exec, so both are reset. The calls for
    // SIGKILL and SIGSTOP fail, which does no harm.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing else of this process may leak into the shell. The report pipe must live until
    // exec, hence close-on-exec for the rest; a kernel without that flag gets them closed.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
      for (int fd = 3; fd < open_max; ++fd)
        if (fd != report[1]) ::close(fd);
    if (directory && ::chdir(directory->c_str()) != 0 && directory_required) die(errno);
    ::execve(program.c_str(), argv.data(), envp.data());
    die(errno);
  }
  ::close(report[1]);
  // While this process held a slave open, the master would never report that the child side had
  // closed, and the reader would not end.
  slave = Fd();
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof code)) {
    int status;
    // The failed child is reaped here because no PtyChild will exist to do it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(errno_text(code));
  }
  return PtyChild(pid);
}

// The signal mask belongs to the calling thread, so the rest of the process keeps its own.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Waits until the pty is ready for `events`; false once the session has gone (its end of the
// wake-up pipe closed) or polling itself fails.
bool ready(const Fd& pty, short events, const Fd& wake) {
  pollfd fds[2] = {{pty.get(), events, 0}, {wake.get(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Going wins over readiness when both are reported. Nothing is ever written to the wake-up
    // pipe; closing its write end raises POLLHUP, which poll reports unasked. Errors on the pty
    // count as ready and surface in the caller's read or write.
    return n > 0 && fds[1].revents == 0;
  }
}

// On return the destroyed Sender disconnects the queue, which is how terminal_read learns of the
// end once it has drained the rest.
void reader_loop(Fd fd, Fd wake, Sender out) {
  char buffer[kReadChunkBytes];
  for (;;) {
    if (!ready(fd, POLLIN, wake)) return;
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;  // EIO once the child side has closed
    // A full queue blocks here, so unread output backs up into the pty and slows the child instead
    // of growing memory: at most 32 strings of 4096 bytes, 131072 bytes, are queued.
    if (!out->send(std::string(buffer, static_cast<std::size_t>(n)))) return;
  }
}

// Idle, it waits in recv and ends when the session's Sender goes; with the pty full, it waits in
// ready and ends by the wake-up pipe.
void writer_loop(Fd fd, Fd wake, Receiver in) {
  block_sigpipe();
  while (auto bytes = in->recv()) {
    std::string_view rest = *bytes;
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!ready(fd, POLLOUT, wake)) return;
        continue;
      }
      if (n <= 0) return;
      // A write may take only part: 4096 of 10000 bytes leaves 5904 for the next round.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

bool Channel::send(std::string bytes) {
  std::unique_lock g(mutex_);
  // Both ends wait on the one condition variable, so every change notifies all waiters and their
  // conditions decide who goes on.
  changed_.wait(g, [&] { return receiver_gone_ || queue_.size() < capacity_; });
  if (receiver_gone_) return false;
  queue_.push_back(std::move(bytes));
  changed_.notify_all();
  return true;
}

// The string is moved from only on ok; on full or disconnected the caller still has it.
Channel::Status Channel::try_send(std::string& bytes) {
  std::lock_guard g(mutex_);
  if (receiver_gone_) return Status::disconnected;
  if (queue_.size() >= capacity_) return Status::full;
  queue_.push_back(std::move(bytes));
  changed_.notify_all();
  return Status::ok;
}

std::optional<std::string> Channel::recv() {
  std::unique_lock g(mutex_);
  changed_.wait(g, [&] { return sender_gone_ || !queue_.empty(); });
  // An empty queue after the wait means the sender has gone. Strings queued before that are handed
  // out first.
  if (queue_.empty()) return std::nullopt;
  auto bytes = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return bytes;
}

Channel::Status Channel::try_recv(std::string& out) {
  std::lock_guard g(mutex_);
  if (queue_.empty()) return sender_gone_ ? Status::disconnected : Status::empty;
  out = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return Status::ok;
}

void Channel::close_sender() {
  std::lock_guard g(mutex_);
  sender_gone_ = true;
  changed_.notify_all();
}

void Channel::close_receiver() {
  std::lock_guard g(mutex_);
  receiver_gone_ = true;
  // Nobody will read these any more. A sender blocked on a full queue wakes and gets false.
  queue_.clear();
  changed_.notify_all();
}

Channels bounded_channel(std::size_t capacity) {
  auto c = std::make_shared<Channel>(capacity);
  return Channels{Sender(c), Receiver(c)};
}

// Out-of-range sizes are adjusted, not refused: 0 by 1000 becomes 2 by 500.
PtySize clamp_size(std::uint16_t rows, std::uint16_t cols) {
  return PtySize{std::clamp(rows, kMinRows, kMaxRows), std::clamp(cols, kMinCols, kMaxCols)};
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // Leaving -1 in the source means each descriptor has one owner and is closed once.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Hangs the child up, then looks at 0, 50, 100, 150 and 200 ms whether it has ended, so the caller
// waits about 200 ms at most before SIGKILL.
PtyChild::~PtyChild() {
  if (pid_ <= 0) return;
  auto reaped = [pid = pid_] {
    int status;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // ECHILD means there is no such child left to wait for, which counts as done.
    return r == pid || (r < 0 && errno == ECHILD);
  };
  ::kill(pid_, SIGHUP);
  for (int check = 0; check < 5; ++check) {
    if (reaped()) return;
    if (check < 4) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  // The final wait runs on its own thread with a copy of the pid, so neither the caller nor this
  // object has to last until the killed child is gone.
  std::thread([pid = pid_] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Result<Command> terminal_command(const std::optional<Server>& server,
                                 const std::optional<std::string>& path) {
  // A NUL would silently cut the path short once it becomes a C string.
  if (path && holds_nul(*path)) return fail(std::string(kNulInArgument));
  Command command;
  if (!server) {
    command.program = login_shell();
    // "/bin/zsh" has its last slash at 4 and gives the argv[0] "-zsh".
    auto slash = command.program.rfind('/');
    command.argv = {"-" + command.program.substr(slash + 1)};  // a login shell
    if (path) {
      char* canonical = ::realpath(path->c_str(), nullptr);
      if (!canonical) return fail(errno_text(errno));
      std::string dir(canonical);
      ::free(canonical);
      // realpath resolves plain files as well, so the directory test is separate.
      struct stat st{};
      if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(std::string(kChooseLocalDirectory));
      command.directory = std::move(dir);
    }
  } else {
    auto words = server->args();
    auto destination = server->target();
    if (!destination) return destination.error();
    auto program = find_on_path("ssh");
    if (!program) return program.error();
    command.program = std::move(*program);
    command.argv = {"ssh"};
    command.argv.insert(command.argv.end(), words.begin(), words.end());
    // -tt asks for a remote terminal even when a command is given, and "--" keeps a destination
    // that begins with "-" from being read as an option.
    for (const char* w : {"-tt", "-o", "StrictHostKeyChecking=ask", "--"})
      command.argv.emplace_back(w);
    command.argv.push_back(*destination);
    // Without a path ssh opens the remote login shell itself. With one, "&&" means that no shell
    // starts if the directory step fails.
    if (path)
      command.argv.push_back("/bin/sh -c " +
                             shell_quote(remote_directory(*path) +
                                         " && exec \"${SHELL:-/bin/sh}\" -l"));
  }
  command.environment = {"TERM=xterm-256color"};
  return command;
}

// Bytes go out as numbers from 0 to 255 because a read can split a character: "ok" becomes
// [111,107].
nlohmann::ordered_json to_json(const TerminalOutput& out) {
  auto bytes = nlohmann::ordered_json::array();
  for (unsigned char c : out.bytes) bytes.push_back(c);
  return nlohmann::ordered_json{{"bytes", std::move(bytes)}, {"closed", out.closed}};
}

// Steps that can return an error come before the threads start, and until then the local owners
// close or end whatever was made. The lock is held throughout, so two starts with the same id
// cannot both pass the check.
Result<void> terminal_start(Terminal& table, std::uint32_t id, const std::optional<Server>& server,
                            const std::optional<std::string>& path, std::uint16_t rows,
                            std::uint16_t cols) {
  TableLock lock(table);
  if (lock.poisoned()) return fail(std::string(kPoisoned));
  if (table.sessions.contains(id)) return fail(std::string(kSessionExists));
  auto command = terminal_command(server, path);
  if (!command) return command.error();
  auto pty = open_pty(clamp_size(rows, cols));
  if (!pty) return pty.error();
  // Each thread gets its own descriptor, so the session can close its master without pulling a
  // number from under a running thread.
  auto reader = duplicate(pty->master);
  if (!reader) return reader.error();
  auto writer = duplicate(pty->master);
  if (!writer) return writer.error();
  // Close-on-exec matters here: a child holding the write end would keep the threads from being
  // woken.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail(errno_text(errno));
  Fd wake_reader(wake[0]);
  Fd wake_sender(wake[1]);
  auto wake_writer = duplicate(wake_reader);
  if (!wake_writer) return wake_writer.error();
  auto child = spawn(*command, std::move(pty->slave));
  if (!child) return child.error();
  auto [out_tx, out_rx] = bounded_channel(kQueueStrings);
  auto [in_tx, in_rx] = bounded_channel(kQueueStrings);
  // Each thread owns its descriptors and queue end and refers to neither session nor table, so it
  // may outlive both.
  std::thread(reader_loop, std::move(*reader), std::move(wake_reader), std::move(out_tx)).detach();
  std::thread(writer_loop, std::move(*writer), std::move(*wake_writer), std::move(in_rx)).detach();
  std::unique_ptr<Session> session(new Session{std::move(in_tx), std::move(out_rx),
                                               std::move(pty->master), std::nullopt,
                                               std::move(wake_sender)});
  session->child.emplace(std::move(*child));
  table.sessions.emplace(id, std::move(session));
  return {};
}

// An unknown id reads as closed, not as an error, so reading after a stop simply sees the end. An
// empty result with closed false means nothing has arrived yet.
Result<TerminalOutput> terminal_read(Terminal& table, std::uint32_t id) {
  TableLock lock(table);
  if (lock.poisoned()) return fail(std::string(kPoisoned));
  auto it = table.sessions.find(id);
  if (it == table.sessions.end()) return TerminalOutput{{}, true};
  TerminalOutput out;
  std::string piece;
  // One call takes at most 16 strings of up to 4096 bytes, 65536 bytes, which bounds the time
  // under the lock and the reply.
  for (std::size_t taken = 0; taken < kStringsPerRead; ++taken) {
    switch (it->second->output->try_recv(piece)) {
      case Channel::Status::ok: out.bytes += piece; break;
      case Channel::Status::disconnected:
        // Disconnected is reported only after the last string has been taken. Erasing runs the
        // session's destructor and invalidates it, hence the immediate return.
        table.sessions.erase(it);
        out.closed = true;
        return out;
      default: return out;
    }
  }
  return out;
}

Result<void> terminal_write(Terminal& table, std::uint32_t id, std::string bytes) {
  // Exactly 65536 bytes still pass. The string takes one queue slot whatever its size.
  if (bytes.size() > kMaxInputBytes) return fail(std::string(kInputTooLarge));
  TableLock lock(table);
  if (lock.poisoned()) return fail(std::string(kPoisoned));
  auto it = table.sessions.find(id);
  if (it == table.sessions.end()) return {};
  switch (it->second->input->try_send(bytes)) {
    case Channel::Status::full: return fail(std::string(kChannelFull));
    case Channel::Status::disconnected: return fail(std::string(kChannelClosed));
    default: return {};
  }
}

Result<void> terminal_resize(Terminal& table, std::uint32_t id, std::uint16_t rows,
                             std::uint16_t cols) {
  TableLock lock(table);
  if (lock.poisoned()) return fail(std::string(kPoisoned));
  auto it = table.sessions.find(id);
  if (it == table.sessions.end()) return {};
  auto size = clamp_size(rows, cols);
  winsize ws{size.rows, size.cols, 0, 0};
  // When the size changes, the kernel sends SIGWINCH to the terminal's foreground process group.
  if (::ioctl(it->second->master.get(), TIOCSWINSZ, &ws) != 0) return fail(errno_text(errno));
  return {};
}

Result<void> terminal_stop(Terminal& table, std::uint32_t id) {
  TableLock lock(table);
  if (lock.poisoned()) return fail(std::string(kPoisoned));
  // Erasing an absent id does nothing, so stopping twice succeeds. The child is hung up with the
  // table still locked.
  table.sessions.erase(id);
  return {};
}

}  // namespace kestrune::terminal
