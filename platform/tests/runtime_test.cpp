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
