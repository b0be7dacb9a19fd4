// Small helpers every test uses: run a coroutine to completion on a real run time, temporary
// directories, waiting for a condition with a deadline, child processes of the built binary.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"

namespace orvelan::test {

// Ends a test's pool once its task is over. The pool is joined, not stopped: a completion handed
// over from another pool (the blocking pool's answer to a save) still holds the pool's work count
// for a moment after the task ended, and a pool stopped and destroyed under it is used after
// free. A pool still busy after `grace` (a task left behind) is stopped.
void finish_pool(asio::thread_pool& pool, std::chrono::milliseconds grace = std::chrono::seconds(10));

// Runs `task` on a strand of a pool of `threads` workers, as the agent runs each of its tasks, and
// returns its result; throws when it does not finish within `timeout` or when it throws. The
// default deadline is generous: an fsync on a disk busy with image layers (the engine tests
// beside) can take many seconds.
template <typename T>
T run(asio::awaitable<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(120), int threads = 2) {
  asio::thread_pool pool(threads);
  std::future<T> f = asio::co_spawn(asio::make_strand(pool), std::move(task), asio::use_future);
  if (f.wait_for(timeout) != std::future_status::ready) {
    pool.stop();
    pool.join();
    throw std::runtime_error("test task did not finish in time");
  }
  finish_pool(pool);
  return f.get();
}

// Polls `pred` until it holds or `timeout` passes; true when it held.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The same from inside a coroutine, without blocking a worker.
asio::awaitable<bool> async_wait_until(std::function<bool()> pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs `fn` in a forked child whose log goes to a pipe; returns its exit status (-1 when it did
// not exit normally) and its log. For the paths that end the process.
std::pair<int, std::string> in_child(const std::function<void()>& fn);

// The real engine of the engine tests (tests/support/engine/setup.sh), when ORVELAN_TEST_ENGINE=1:
// its address from DOCKER_HOST ("unix://...") and its registry from ORVELAN_TEST_REGISTRY
// ("127.0.0.1:PORT", returned with a trailing "/" as image references use it). Nothing when the
// flag is not set; throws when the flag is set but an address is missing.
struct RealEngine {
  std::string address;
  std::string registry;
};
std::optional<RealEngine> real_engine();

// A fresh directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working directory for the life of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();

 private:
  std::filesystem::path old_;
};

// The built orvelan-agent binary, run as a child process with its standard error captured.
class AgentProcess {
 public:
  // Starts `args` in `cwd` with the current environment plus `env`.
  AgentProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
               const std::map<std::string, std::string>& env = {});
  ~AgentProcess();  // kills the process if it still runs
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Waits for the exit; nothing on time-out. The status is the exit code (128+signal if killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the process wrote to standard error / output so far.
  std::string stderr_text();
  std::string stdout_text();
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void kill(int sig = 9);
  // Stops reading standard error and closes the reading end, as a log collector that went away.
  void close_stderr();
  int pid() const { return pid_; }

  static std::string binary();  // from ORVELAN_AGENT_BINARY

 private:
  void drain();
  int pid_ = -1;
  int err_fd_ = -1;
  int out_fd_ = -1;
  std::string err_;
  std::string out_;
  std::optional<int> status_;
};

// A loopback port nobody listens on at the moment.
std::uint16_t free_port();
// A TCP connection to 127.0.0.1:port (TCP_NODELAY set); -1 when it is refused.
int connect_loopback(std::uint16_t port);

}  // namespace orvelan::test
