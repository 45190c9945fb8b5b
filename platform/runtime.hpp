// The process-wide asynchronous runtime: worker threads running an io_context, a blocking pool
// that grows while its threads are busy (so blocked calls never starve each other), timers,
// an async lock, and `co_await on_blocking_pool(fn)` to move blocking work off the workers.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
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

namespace detail {

// Calls fn, keeping its result in outcome (a monostate for void) or giving what it threw.
template <class F, class Stored>
std::exception_ptr run_into(F& fn, std::optional<Stored>& outcome) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      fn();
      outcome.emplace();
    } else {
      outcome.emplace(fn());
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace detail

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
          std::exception_ptr error = detail::run_into(fn, *outcome);
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), error]() mutable { handler(error); });
        });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      std::move(initiation), asio::use_awaitable);
  if constexpr (!std::is_void_v<T>) co_return std::move(**outcome);
}

// A completion handler that several parties race to call (a result, a cancellation): the first
// call resumes the waiting caller on its own executor, later ones do nothing.
template <class Handler>
class FirstCall {
 public:
  explicit FirstCall(Handler h) : work_(asio::get_associated_executor(h)) {
    handler_.emplace(std::move(h));
  }

  template <class... Args>
  void operator()(Args... args) {
    std::optional<Handler> taken;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      taken.emplace(std::move(*handler_));
      handler_.reset();
    }
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(*taken), ... args = std::move(args)]() mutable {
      std::move(h)(std::move(args)...);
    });
    work_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

// on_blocking_pool for a call that cannot be interrupted (a name lookup): a cancelled caller does
// not wait for it but resumes at once with operation_aborted, and the call's result, when it
// comes, is dropped. fn must own everything it touches.
template <class F>
asio::awaitable<std::invoke_result_t<F>> abandonable_on_blocking_pool(F fn) {
  using T = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  auto outcome = std::make_shared<std::optional<Stored>>();
  auto initiation = [&fn, outcome](auto handler) {
    // Whoever comes first, the call or the cancellation, resumes the caller.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto pending = std::make_shared<FirstCall<decltype(handler)>>(std::move(handler));
    if (slot.is_connected())
      slot.assign([pending](asio::cancellation_type) {
        (*pending)(std::make_exception_ptr(
            boost::system::system_error(asio::error::operation_aborted)));
      });
    Runtime::instance().blocking_pool().run([fn = std::move(fn), outcome, pending]() mutable {
      (*pending)(detail::run_into(fn, *outcome));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      std::move(initiation), asio::use_awaitable);
  if constexpr (!std::is_void_v<T>) co_return std::move(**outcome);
}

// A counting semaphore for coroutines with a lock-free fast path: `counted_` holds the holders
// plus the waiters, so an acquire that counts itself past the limit suspends until a release
// hands it a slot. The mutex is touched only while someone waits. A waiter whose coroutine is
// cancelled leaves at once (acquire throws operation_aborted) and takes no slot.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t slots) : slots_(slots) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  asio::awaitable<void> acquire() {
    if (counted_.fetch_add(1, std::memory_order_acq_rel) < slots_) co_return;
    // Named: g++ 12 destroys a capturing lambda twice when it is a temporary in a co_await.
    auto initiation = [this](auto handler) {
      using H = decltype(handler);
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto waiter = std::make_shared<Of<H>>(std::move(handler));
      // The waiter stays queued and counted: the release that reaches it passes the slot on.
      if (slot.is_connected())
        slot.assign([waiter](asio::cancellation_type) {
          waiter->finish(asio::error::operation_aborted);
        });
      std::unique_lock lock(mutex_);
      if (handed_over_ > 0) {
        --handed_over_;
        lock.unlock();
        if (!waiter->wake()) release();
        return;
      }
      waiters_.push_back(std::move(waiter));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        std::move(initiation), asio::use_awaitable);
  }

  bool try_acquire() {
    auto held = counted_.load(std::memory_order_acquire);
    while (held < slots_)
      if (counted_.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel)) return true;
    return false;
  }

  void release() {
    for (;;) {
      if (counted_.fetch_sub(1, std::memory_order_acq_rel) <= slots_) return;
      std::shared_ptr<Waiter> next;
      {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
          // The waiter counted itself but is not queued yet: it takes this slot when it gets there.
          ++handed_over_;
          return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
      }
      if (next->wake()) return;
      // A cancelled waiter: it takes the slot and gives it straight back.
    }
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Resumes the waiter with a slot; false when it was cancelled before and takes none.
    virtual bool wake() = 0;
  };

  // Resumed once: by wake() or by its cancellation, whichever comes first.
  template <class H>
  struct Of : Waiter {
    std::mutex mutex;
    std::optional<H> h;
    asio::executor_work_guard<asio::associated_executor_t<H>> work;
    explicit Of(H x) : work(asio::get_associated_executor(x)) { h.emplace(std::move(x)); }
    bool wake() override { return finish({}); }
    bool finish(boost::system::error_code ec) {
      std::optional<H> taken;
      {
        std::lock_guard lock(mutex);
        if (!h) return false;
        taken.emplace(std::move(*h));
        h.reset();
      }
      auto ex = work.get_executor();
      asio::post(ex, [h = std::move(*taken), ec]() mutable { std::move(h)(ec); });
      work.reset();
      return true;
    }
  };

  const std::size_t slots_;
  std::atomic<std::size_t> counted_{0};
  std::mutex mutex_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::size_t handed_over_ = 0;
};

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
      if (m_) std::exchange(m_, nullptr)->semaphore_.release();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;

  asio::awaitable<Guard> lock() {
    co_await semaphore_.acquire();
    co_return Guard(this);
  }
  bool try_lock() { return semaphore_.try_acquire(); }

 private:
  AsyncSemaphore semaphore_{1};
};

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
