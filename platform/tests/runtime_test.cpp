#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace asio = boost::asio;
using namespace kestrune::platform;
using namespace std::chrono_literals;

// More blocked calls than there are workers must all be running at once: a fixed pool would
// deadlock here, since every call waits for the last one to start.
TEST(BlockingPool, GrowsPastWorkerCountWhileCallsBlock) {
  auto& rt = Runtime::instance();
  const std::size_t n = rt.workers() * 2 + 3;
  std::latch all_started(static_cast<std::ptrdiff_t>(n));
  std::vector<std::future<int>> results;
  for (std::size_t i = 0; i < n; ++i) {
    results.push_back(asio::co_spawn(
        rt.executor(),
        [&all_started, i]() -> asio::awaitable<int> {
          auto meet = [&all_started, i] {
            all_started.arrive_and_wait();
            return static_cast<int>(i);
          };
          co_return co_await on_blocking_pool(std::move(meet));
        },
        asio::use_future));
  }
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(results[i].wait_for(20s), std::future_status::ready) << "call " << i << " starved";
    EXPECT_EQ(results[i].get(), static_cast<int>(i));
  }
  EXPECT_GE(rt.blocking_pool().threads(), n);
}

TEST(BlockingPool, RethrowsInTheCaller) {
  auto op = []() -> asio::awaitable<int> {
    co_return co_await on_blocking_pool([]() -> int { throw std::runtime_error("boom"); });
  };
  EXPECT_THROW(run_sync(op()), std::runtime_error);
  run_sync([]() -> asio::awaitable<void> { co_await on_blocking_pool([] {}); }());
}

// A result that owns memory must arrive intact: a reference count dropped once too often frees
// it before the caller reads it.
TEST(BlockingPool, HandsBackResultsThatOwnMemory) {
  for (int i = 0; i < 50; ++i) {
    std::string text(100, 'x');
    auto op = [text]() -> asio::awaitable<std::vector<std::string>> {
      auto fn = [text] { return std::vector<std::string>{text, text}; };
      co_return co_await on_blocking_pool(std::move(fn));
    };
    EXPECT_EQ(run_sync(op()), (std::vector<std::string>{text, text}));
  }
}

// The lock stays held across a suspension: a second coroutine must not enter until the first,
// which sleeps inside, has left.
TEST(AsyncMutex, HeldAcrossCoAwait) {
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  auto& rt = Runtime::instance();
  std::vector<std::future<void>> all;
  for (int i = 0; i < 16; ++i) {
    all.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
          co_await t.async_wait(asio::use_awaitable);
          inside.fetch_sub(1);
          done.fetch_add(1);
        },
        asio::use_future));
  }
  for (auto& f : all) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(done.load(), 16);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(WithTimeout, GivesNothingWhenTheLimitPassesFirst) {
  auto slow = []() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10s);
    co_await t.async_wait(asio::use_awaitable);
    co_return 1;
  };
  auto quick = []() -> asio::awaitable<int> { co_return 7; };
  EXPECT_EQ(run_sync(with_timeout(slow(), 20ms)), std::nullopt);
  EXPECT_EQ(run_sync(with_timeout(quick(), 10s)), 7);
}

// A waiter that gives up (here: its time-out) must leave at once and must not keep a place: the
// slot it would have had goes to the next waiter, and the count still admits exactly one holder.
TEST(AsyncSemaphore, CancelledWaiterLeavesAndTakesNoSlot) {
  AsyncSemaphore one(1);
  ASSERT_TRUE(one.try_acquire());
  auto& rt = Runtime::instance();
  auto give_up = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<bool> {
        auto acquired = [&]() -> asio::awaitable<bool> {
          co_await one.acquire();
          co_return true;
        };
        auto waited = co_await with_timeout(acquired(), 20ms);
        co_return waited.has_value();
      },
      asio::use_future);
  ASSERT_EQ(give_up.wait_for(5s), std::future_status::ready) << "the cancelled wait did not end";
  EXPECT_FALSE(give_up.get());

  std::atomic<bool> entered{false};
  auto next = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        co_await one.acquire();
        entered = true;
        one.release();
      },
      asio::use_future);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(entered.load()) << "a waiter got in while the slot was held";
  one.release();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready)
      << "the slot went to the cancelled waiter";
  EXPECT_TRUE(one.try_acquire());
  EXPECT_FALSE(one.try_acquire()) << "a cancelled waiter left an extra slot behind";
  one.release();
}

// A call that cannot be interrupted is left behind by a caller that gives up; its late result is
// dropped without harm, and an uncancelled caller still gets its value.
TEST(BlockingPool, AbandonedCallLetsTheCallerGo) {
  auto gate = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto op = [gate, finished]() -> asio::awaitable<std::optional<std::string>> {
    auto stuck = [gate, finished] {
      gate->wait();
      *finished = true;
      return std::string(100, 'x');
    };
    co_return co_await with_timeout(abandonable_on_blocking_pool(std::move(stuck)), 20ms);
  };
  auto left = asio::co_spawn(Runtime::instance().executor(), op(), asio::use_future);
  ASSERT_EQ(left.wait_for(5s), std::future_status::ready) << "the caller waited for the call";
  EXPECT_EQ(left.get(), std::nullopt);
  gate->count_down();
  while (!*finished) std::this_thread::sleep_for(1ms);

  auto value = []() -> asio::awaitable<int> {
    co_return co_await abandonable_on_blocking_pool([] { return 7; });
  };
  EXPECT_EQ(run_sync(value()), 7);
}
