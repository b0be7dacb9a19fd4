// Runs tasks in a TaskGroup on a pool of their own and stops them all, as the agent's orderly
// stop does, before the pool goes: nothing a test starts outlives it.
#pragma once
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "core/async.hpp"

namespace orvelan::test {

class TaskRunner {
 public:
  explicit TaskRunner(int threads = 2) : pool_(threads), group_(pool_.get_executor()) {}
  ~TaskRunner() {
    auto left = asio::co_spawn(pool_, group_.stop(std::chrono::seconds(10)), asio::use_future).get();
    if (!left.empty()) std::abort();  // a task that ignores its stop would leak into the next test
    pool_.join();
  }
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  void spawn(Task<void> task, std::string name = "test task") { group_.spawn(std::move(task), std::move(name)); }
  // Runs `task` to its end on a strand of the pool, as the agent runs each of its tasks, and
  // returns its result. (Asio 1.81's awaitable operators are not safe on a bare multi-threaded
  // executor: a branch that completes at once on another thread frees what the group is still
  // setting up.)
  template <typename T>
  T run(Task<T> task) {
    return asio::co_spawn(asio::make_strand(pool_), std::move(task), asio::use_future).get();
  }
  TaskGroup& group() { return group_; }
  asio::thread_pool& pool() { return pool_; }

 private:
  asio::thread_pool pool_;
  TaskGroup group_;
};

}  // namespace orvelan::test
