// Child processes: output capture, exit status, start failures, bounds, PATH lookup, and that
// many children run side by side without blocking the run time.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/process.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace std::chrono_literals;

namespace {
std::expected<process::Output, process::StartError> run_sync(std::string program, std::vector<std::string> args,
                                                             process::Options opts = {}) {
  return test::run(process::run(std::move(program), std::move(args), opts));
}

// Runs `sh args` and cancels the run once the child has written a whole line to `pidfile`, not
// after a guessed time.
void run_cancelled_once_pid_written(std::vector<std::string> args, std::string pidfile) {
  test::run(
      [](std::vector<std::string> args, std::string pidfile) -> Task<void> {
        using namespace asio::experimental::awaitable_operators;
        auto pid_written = [pidfile] {
          std::ifstream in(pidfile);
          std::string line;
          return static_cast<bool>(std::getline(in, line)) && !in.eof();
        };
        auto winner = co_await (process::run("sh", std::move(args)) || test::async_wait_until(pid_written, 30s));
        EXPECT_EQ(winner.index(), 1u);
      }(std::move(args), std::move(pidfile)),
      20s);
}
}  // namespace

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
  auto r = run_sync("sh", {"-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->signal, 0);
  EXPECT_FALSE(r->success());

  auto ok = run_sync("true", {});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->success());
}

TEST(Process, AProgramThatCannotStartIsAStartErrorNotAnExitStatus) {
  auto r = run_sync("orvelan-no-such-program-here", {"x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_number, ENOENT);
  EXPECT_EQ(r.error().message, "cannot start orvelan-no-such-program-here: No such file or directory");

  test::TempDir dir;
  dir.write("not-executable", "#!/bin/sh\necho hi\n");
  auto denied = run_sync((dir / "not-executable").string(), {});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().error_number, EACCES);
}

TEST(Process, FindsProgramsThroughTheCurrentPath) {
  test::TempDir dir;
  dir.write("orvelan-stand-in", "#!/bin/sh\nprintf '%s|' \"$@\"\n");
  ::chmod((dir / "orvelan-stand-in").c_str(), 0755);
  test::ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  // Arguments reach the child as they are: no shell splits or expands them.
  auto r = run_sync("orvelan-stand-in", {"a b", "$HOME", ""});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->out, "a b|$HOME||");
}

TEST(Process, ReportsTheSignalThatEndedTheChild) {
  auto r = run_sync("sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_FALSE(r->success());
}

TEST(Process, KeepsOutputBoundedAndStillDrainsTheChild) {
  process::Options opts;
  opts.output_limit = 1000;
  // 1 MiB on each stream: a child blocked on a full pipe would never exit.
  auto r = run_sync("sh", {"-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"}, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_EQ(r->err.size(), 1000u);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_TRUE(r->err_truncated);
  EXPECT_TRUE(r->success());
}

TEST(Process, DiscardedStreamsAreNotCaptured) {
  process::Options opts;
  opts.stdout_mode = process::Stream::Discard;
  opts.stderr_mode = process::Stream::Discard;
  auto r = run_sync("sh", {"-c", "echo out; echo err >&2; read x; echo \"[$x]\" >&2"}, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
  EXPECT_TRUE(r->success());  // standard input is /dev/null: `read` sees its end at once
}

TEST(Process, ChildrenRunSideBySideOnOneWorker) {
  // Each child waits until all eight have started: a runner that held its worker while its child
  // ran would leave the first child waiting alone until its deadline.
  test::TempDir dir;
  const std::string script =
      "touch \"$1/$2\"; i=0; while [ $(ls \"$1\" | wc -l) -lt 8 ]; do i=$((i+1)); "
      "[ $i -gt 1000 ] && exit 1; sleep 0.01; done";
  int ok = test::run(
      [](std::string script, std::string dir) -> Task<int> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<TaskHandle> tasks;
        auto count = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 8; ++i) {
          tasks.push_back(TaskHandle::spawn(
              ex, [](std::shared_ptr<std::atomic<int>> c, std::vector<std::string> args) -> Task<void> {
                auto r = co_await process::run("sh", std::move(args));
                if (r && r->success()) ++*c;
              }(count, {"-c", script, "sh", dir, std::to_string(i)})));
        }
        for (auto& t : tasks) co_await t.join();
        co_return count->load();
      }(script, dir.path().string()),
      30s, 1);
  EXPECT_EQ(ok, 8);
}

TEST(Process, ACancelledRunKillsAndReapsItsChild) {
  test::TempDir dir;
  auto pidfile = (dir / "pid").string();
  run_cancelled_once_pid_written({"-c", "echo $$ > " + pidfile + "; exec sleep 30"}, pidfile);
  pid_t pid = std::stoi(dir.read("pid"));
  // Already reaped by the runner: the pid is no child of ours any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A killed child's own children may hold its output open: a cancelled run still ends at once.
TEST(Process, ACancelledRunEndsWhileAGrandchildHoldsItsOutput) {
  test::TempDir dir;
  auto pidfile = (dir / "pid").string();
  auto orphan = (dir / "orphan").string();
  const auto t0 = std::chrono::steady_clock::now();
  run_cancelled_once_pid_written({"-c", "sleep 30 & echo $! > " + orphan + "; echo $$ > " + pidfile + "; wait"}, pidfile);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ::kill(std::stoi(dir.read("orphan")), SIGKILL);
}

// Stops that arrive at every moment of a run, the child's end included: nothing is used after it
// has gone (the sanitizer builds run this), and every child is reaped whichever side won.
TEST(Process, StopsRacingTheChildsEndAreSafe) {
  test::run(
      []() -> Task<void> {
        using namespace asio::experimental::awaitable_operators;
        for (int i = 0; i < 150; ++i) {
          co_await (process::run("true", {}) || sleep_for(std::chrono::microseconds((i * 37) % 3000)));
        }
      }(),
      60s);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}
