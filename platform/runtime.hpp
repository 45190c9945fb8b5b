// The process-wide asynchronous runtime: worker threads running an io_context, a blocking pool
// that grows while its threads are busy (so blocked calls never starve each other), timers,
// an async lock, and `co_await on_blocking_pool(fn)` to move blocking work off the workers.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace kestrune::platform {

namespace asio = boost::asio;

// A thread pool with no fixed size: a task that finds no idle thread gets a new one, and threads
// idle for longer than kIdleLinger leave.
class BlockingPool {
 public:
  static constexpr std::chrono::seconds kIdleLinger{10};

  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
  };

  BlockingPool() = default;
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::unique_ptr<Task> task);
  template <class F>
  void run(F fn) {
    struct Of : Task {
      F f;
      explicit Of(F g) : f(std::move(g)) {}
      void run() override { f(); }
    };
    submit(std::make_unique<Of>(std::move(fn)));
  }

  std::size_t threads() const;

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Task>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::condition_variable all_gone_;
};

class Runtime {
 public:
  // Created on first use; lives until the process exits.
  static Runtime& instance();

  explicit Runtime(std::size_t workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking_pool() { return pool_; }
  std::size_t workers() const { return threads_.size(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  BlockingPool pool_;
  std::vector<std::thread> threads_;
};

// Runs fn on the blocking pool and resumes the caller on its own executor with fn's result;
// an exception thrown by fn is rethrown in the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(F fn) {
  using T = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  auto outcome = std::make_shared<std::optional<Stored>>();
  // Named: g++ 12 destroys a capturing lambda twice when it is a temporary in a co_await (so
  // callers name theirs too).
  auto initiation = [&fn, outcome](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    Runtime::instance().blocking_pool().run(
        [fn = std::move(fn), outcome, handler = std::move(handler),
         work = std::move(work)]() mutable {
          std::exception_ptr error;
          try {
            if constexpr (std::is_void_v<T>) {
              fn();
              outcome->emplace();
            } else {
              outcome->emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), error]() mutable { handler(error); });
        });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      std::move(initiation), asio::use_awaitable);
  if constexpr (!std::is_void_v<T>) co_return std::move(**outcome);
}

// A mutex for coroutines: waiting for it suspends instead of blocking the thread, so it may be
// held across a co_await.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  bool try_lock();

 private:
  void unlock();

  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;
  };

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

inline asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard g(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        using H = decltype(handler);
        struct Of : Waiter {
          H h;
          asio::executor_work_guard<asio::associated_executor_t<H>> work;
          explicit Of(H x) : h(std::move(x)), work(asio::get_associated_executor(h)) {}
          void wake() override {
            auto ex = work.get_executor();
            asio::post(ex, std::move(h));
          }
        };
        auto waiter = std::make_unique<Of>(std::move(handler));
        std::unique_lock g(mutex_);
        if (!locked_) {
          // Released between the fast path and here.
          locked_ = true;
          g.unlock();
          waiter->wake();
          return;
        }
        waiters_.push_back(std::move(waiter));
      },
      asio::use_awaitable);
  // Ownership was handed over by unlock() (or taken above) without clearing locked_.
  co_return Guard(this);
}

inline bool AsyncMutex::try_lock() {
  std::lock_guard g(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

inline void AsyncMutex::unlock() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard g(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->wake();
}

// Awaits op, or gives nullopt when `limit` passes first (op is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op,
                                               std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// Runs a coroutine to completion from plain code (tests, tools): blocks the calling thread, which
// must not be a runtime worker.
template <class T>
T run_sync(asio::awaitable<T> op) {
  auto future = asio::co_spawn(Runtime::instance().executor(), std::move(op), asio::use_future);
  return future.get();
}

}  // namespace kestrune::platform
