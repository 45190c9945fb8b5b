// Interactive terminals: the table of sessions, each a local login shell or ssh on its own
// pseudo-terminal, joined to the page by bounded queues that a reader and a writer thread serve,
// so that no command ever waits for the child. Dropping a session ends its child and reaps it.
#pragma once

#include "desktop/src/terminal/ssh.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrune::terminal {

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
constexpr std::string_view kSessionExists = "Terminal session already exists";
constexpr std::string_view kChooseLocalDirectory = "Choose a local directory";
constexpr std::string_view kInputTooLarge = "Terminal input exceeds 64 KiB";
constexpr std::string_view kChannelFull = "sending on a full channel";
constexpr std::string_view kChannelClosed = "sending on a closed channel";
constexpr std::string_view kPersistFailed = "failed to persist temporary file: ";

constexpr std::size_t kQueueStrings = 32;
constexpr std::size_t kReadChunkBytes = 4096;
constexpr std::size_t kStringsPerRead = 16;
constexpr std::size_t kMaxInputBytes = 65536;
constexpr std::uint16_t kMinRows = 2, kMaxRows = 300, kMinCols = 2, kMaxCols = 500;

// The module's one error conversion: any error value to its display text, unchanged.
inline std::string err(const Error& e) { return e.message; }
inline std::string err(const std::error_code& e) { return e.message(); }
inline std::string err(const std::exception& e) { return e.what(); }

// A bounded queue of byte strings with one sending and one receiving end; either end going
// away disconnects it (the receiver still drains what was queued).
class Channel {
 public:
  enum class Status { ok, empty, full, disconnected };

  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  bool send(std::string bytes);  // waits while full; false once the receiver is gone
  Status try_send(std::string& bytes);
  std::optional<std::string> recv();  // waits; nullopt once empty with the sender gone
  Status try_recv(std::string& out);
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::size_t capacity_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> c) : c_(std::move(c)) {}
  Sender(Sender&&) = default;
  Sender& operator=(Sender&&) = default;
  ~Sender() {
    if (c_) c_->close_sender();
  }
  Channel* operator->() const { return c_.get(); }

 private:
  std::shared_ptr<Channel> c_;
};

class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel> c) : c_(std::move(c)) {}
  Receiver(Receiver&&) = default;
  Receiver& operator=(Receiver&&) = default;
  ~Receiver() {
    if (c_) c_->close_receiver();
  }
  Channel* operator->() const { return c_.get(); }

 private:
  std::shared_ptr<Channel> c_;
};

struct Channels {
  Sender sender;
  Receiver receiver;
};
Channels bounded_channel(std::size_t capacity);

struct PtySize {
  std::uint16_t rows;
  std::uint16_t cols;
  friend bool operator==(const PtySize&, const PtySize&) = default;
};
PtySize clamp_size(std::uint16_t rows, std::uint16_t cols);

// What runs in a terminal, prepared in full before the fork.
struct Command {
  std::string program;            // an absolute path
  std::vector<std::string> argv;  // argv[0] as the child sees it
  std::optional<std::string> directory;
  std::vector<std::string> environment;  // added to the application's, "NAME=value"
  friend bool operator==(const Command&, const Command&) = default;
};
Result<Command> terminal_command(const std::optional<Server>& server,
                                 const std::optional<std::string>& path);

// A child on a pseudo-terminal; dropping it hangs it up, kills it if it lingers and reaps it.
class PtyChild {
 public:
  explicit PtyChild(pid_t pid) : pid_(pid) {}
  PtyChild(PtyChild&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  PtyChild& operator=(PtyChild&&) = delete;
  ~PtyChild();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Session {
  Sender input;
  Receiver output;
  Fd master;
  std::optional<PtyChild> child;
  Fd wake;  // closing it wakes both threads from their wait on the pty, and they leave

  // The child ends first, then the threads are woken and the queues and the master go.
  ~Session() { child.reset(); }
};

struct TerminalOutput {
  std::string bytes;
  bool closed = false;
};
nlohmann::ordered_json to_json(const TerminalOutput& out);

struct Terminal {
  std::mutex mutex;
  bool poisoned = false;  // set when a command failed by an exception while holding the lock
  std::map<std::uint32_t, std::unique_ptr<Session>> sessions;
};

Result<void> terminal_start(Terminal& table, std::uint32_t id, const std::optional<Server>& server,
                            const std::optional<std::string>& path, std::uint16_t rows,
                            std::uint16_t cols);
Result<TerminalOutput> terminal_read(Terminal& table, std::uint32_t id);
Result<void> terminal_write(Terminal& table, std::uint32_t id, std::string bytes);
Result<void> terminal_resize(Terminal& table, std::uint32_t id, std::uint16_t rows,
                             std::uint16_t cols);
Result<void> terminal_stop(Terminal& table, std::uint32_t id);

}  // namespace kestrune::terminal
