// Child processes with one owner: spawned from an explicit argument vector (never a shell line),
// standard input the null device unless the caller asks for a pipe, standard error the null
// device, and no other descriptor of this process; dropping the owner kills the child and reaps
// it in the background, so none is left running or as a zombie.
#pragma once

#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program: a path, or a name when search_path
  bool search_path = false;
  std::optional<std::string> directory;
  std::optional<std::vector<std::string>> environment;  // "NAME=value" words; nullopt inherits
  bool pipe_input = false;
};

class Child {
 public:
  static Result<Child> spawn(const ChildSpec& spec);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int output_fd() const { return out_; }  // the read end of the child's standard output
  int input_fd() const { return in_; }    // the write end of its standard input, or -1
  int release_output();                   // the caller now owns the descriptor
  int release_input();
  void close_input();

  // The raw wait status once the child has ended; nullopt while it runs. Reaps it. An error of
  // the query (the child was reaped elsewhere) carries the system's text.
  Result<std::optional<int>> try_wait();
  // Blocks until the child ends; once reaped (or with no child at all) gives the status it kept.
  int wait();
  void kill();  // SIGKILL now; the owner still reaps it

 private:
  void drop();

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string lost_;  // the system's text once waitpid refused this pid
};

// Waits for a pid in the background; used for children that were killed and must not linger.
void reap_in_background(pid_t pid);

enum class CaptureFailure { spawn, timed_out, too_large, io };

struct Captured {
  std::string output;
  int status = 0;  // raw wait status
  bool exited_zero() const;
};

struct CaptureError {
  CaptureFailure kind;
  std::string message;  // the system's text for spawn and io failures
};

// Runs the child to its end and gives its standard output. More than max_bytes of output, or the
// limit passing, kills it at once (the caller does not wait for it to end).
boost::asio::awaitable<boost::system::result<Captured, CaptureError>> capture(
    ChildSpec spec, std::chrono::steady_clock::duration limit, std::size_t max_bytes);

}  // namespace kestrune::platform
