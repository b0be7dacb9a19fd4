// Child processes: posix_spawnp, pipes read through asio, exit awaited on a pidfd.
#include "core/process.hpp"

#include "core/file_util.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

extern char** environ;

namespace orvelan::process {
namespace {

using namespace asio::experimental::awaitable_operators;

using files::Fd;

// What the caller's side and the run share: a request to stop reaches the child as SIGKILL, from
// whatever thread it comes, and never once the child has been reaped (its pid may be another
// process's by then).
struct StopState {
  std::mutex m;
  pid_t pid = -1;  // the child, while it has not been reaped
  bool requested = false;

  void request() {
    std::lock_guard lk(m);
    requested = true;
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  void started(pid_t child) {
    std::lock_guard lk(m);
    pid = child;
    if (requested) ::kill(pid, SIGKILL);
  }
  bool stop_requested() {
    std::lock_guard lk(m);
    return requested;
  }
};

// Kills and reaps a child whose awaiting task ended before the child did (an exception), so no
// zombie or orphan is left behind.
struct ChildGuard {
  pid_t pid = -1;
  StopState& stop;
  bool reaped = false;
  ~ChildGuard() {
    if (pid <= 0 || reaped) return;
    std::lock_guard lk(stop.m);
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    stop.pid = -1;
  }
};

struct Captured {
  std::string data;
  bool truncated = false;
};

Task<Captured> read_pipe(int fd, std::size_t limit) {
  Captured c;
  if (fd < 0) co_return c;
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      std::size_t room = limit > c.data.size() ? limit - c.data.size() : 0;
      if (n > room) c.truncated = true;
      c.data.append(buf.data(), std::min(n, room));
    }
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) break;  // end of file, or the pipe broke: either way nothing more comes
  }
  co_return c;
}

// True and the status once the child has been reaped; false while it still runs.
bool try_reap(pid_t pid, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Someone else reaped it (SIGCHLD ignored): the status is lost, the child is gone.
      status = -1;
      return true;
    }
    return false;
  }
}

// The child's exit status; a request to stop ends the wait with a cancellation once the killed
// child has been reaped, which also ends the reads of its output.
Task<int> wait_exit(pid_t pid, ChildGuard& guard) {
  auto ex = co_await asio::this_coro::executor;
  int status = 0;
  StopState& stop = guard.stop;
  auto reap = [&](pid_t p, int& st) {
    std::lock_guard lk(stop.m);
    if (!orvelan::process::try_reap(p, st)) return false;
    stop.pid = -1;
    return true;
  };
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor watch(ex, pidfd);
    while (!reap(pid, status)) {
      co_await watch.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    }
  } else {
    // No pidfd on this kernel: poll, quickly at first since most children are short-lived.
    asio::steady_timer timer(ex);
    auto delay = std::chrono::milliseconds(1);
    while (!reap(pid, status)) {
      timer.expires_after(delay);
      co_await timer.async_wait(asio::use_awaitable);
      delay = std::min(delay * 2, std::chrono::milliseconds(100));
    }
  }
  guard.reaped = true;
  if (stop.stop_requested()) throw boost::system::system_error(asio::error::operation_aborted);
  co_return status;
}

std::string describe_start_error(const std::string& program, int err) {
  return fmt::format("cannot start {}: {}", program, std::strerror(err));
}

}  // namespace

static Task<std::expected<Output, StartError>> run_here(std::string program, std::vector<std::string> args,
                                                        Options options, std::shared_ptr<StopState> stop) {
  Fd out_r, out_w, err_r, err_w;
  auto make_pipe = [](Fd& r, Fd& w) -> int {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return errno;
    r = Fd(p[0]);
    w = Fd(p[1]);
    return 0;
  };
  if (options.stdout_mode == Stream::Capture) {
    if (int e = make_pipe(out_r, out_w)) co_return std::unexpected(StartError{e, describe_start_error(program, e)});
  }
  if (options.stderr_mode == Stream::Capture) {
    if (int e = make_pipe(err_r, err_w)) co_return std::unexpected(StartError{e, describe_start_error(program, e)});
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  auto route = [&fa](Stream mode, const Fd& w, int target) {
    if (mode == Stream::Capture) posix_spawn_file_actions_adddup2(&fa, w.get(), target);
    if (mode == Stream::Discard) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
  };
  route(options.stdout_mode, out_w, 1);
  route(options.stderr_mode, err_w, 2);

  // The child starts with no blocked signals and SIGPIPE at its default, whatever the agent's
  // threads have set for themselves.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) co_return std::unexpected(StartError{rc, describe_start_error(program, rc)});

  ChildGuard guard{pid, *stop};
  stop->started(pid);
  // Our copies of the write ends must go, or the reads would never see the end of the output.
  out_w.reset();
  err_w.reset();

  auto [out, err, status] = co_await (read_pipe(out_r.release(), options.output_limit) &&
                                      read_pipe(err_r.release(), options.output_limit) && wait_exit(pid, guard));

  Output result;
  if (status != -1 && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (status != -1 && WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.out = std::move(out.data);
  result.out_truncated = out.truncated;
  result.err = std::move(err.data);
  result.err_truncated = err.truncated;
  co_return result;
}

Task<std::expected<Output, StartError>> run(std::string program, std::vector<std::string> args, Options options) {
  // The three waits run side by side as an awaitable group, whose cancellation bookkeeping is not
  // safe on a bare multi-threaded executor: the group runs on a strand of its own. A stop does
  // not travel into that strand (forwarding it there races the group's end); it kills the child,
  // and the group ends by itself as the child's exit and output end.
  auto stop = std::make_shared<StopState>();
  auto cancellation = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = cancellation.slot();
  struct ClearOnExit {
    asio::cancellation_slot& slot;
    ~ClearOnExit() {
      if (slot.is_connected()) slot.clear();
    }
  } clear_on_exit{slot};
  if (slot.is_connected()) {
    slot.assign([stop](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) stop->request();
    });
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_here(std::move(program), std::move(args), std::move(options), stop),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace orvelan::process
