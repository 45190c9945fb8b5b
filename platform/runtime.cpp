#include "platform/runtime.hpp"

#include <algorithm>

namespace kestrune::platform {

BlockingPool::~BlockingPool() {
  std::unique_lock g(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_gone_.wait(g, [this] { return threads_ == 0; });
}

void BlockingPool::submit(std::unique_ptr<Task> task) {
  std::lock_guard g(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { work(); }).detach();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard g(mutex_);
  return threads_;
}

void BlockingPool::work() {
  std::unique_lock g(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(g, kIdleLinger, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    g.unlock();
    task->run();
    task.reset();
    g.lock();
  }
  --threads_;
  if (threads_ == 0) all_gone_.notify_all();
}

Runtime& Runtime::instance() {
  // Never destroyed: detached tasks may still reach it while the process exits.
  static Runtime* runtime =
      new Runtime(std::max<std::size_t>(2, std::thread::hardware_concurrency()));
  return *runtime;
}

Runtime::Runtime(std::size_t workers) : guard_(asio::make_work_guard(io_)) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace kestrune::platform
