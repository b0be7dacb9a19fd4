// The command-and-control lifecycle: mode transitions and their records, the program-logs
// supervisor's start, stop and restart rules, the program-state reporter, and initialization.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <mutex>

#include "control/command_control.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace orvelan::control;
using namespace std::chrono_literals;

namespace {

using test::TaskRunner;

// Authorization results served in order; the last one repeats.
struct ScriptedAuth {
  std::mutex m;
  std::deque<bool> script;
  std::atomic<int> calls{0};
  // Each call of the returned authenticator runs next on this object, so the ScriptedAuth must
  // outlive every task that holds the function.
  Authenticator fn() {
    return [this]() -> Task<std::optional<ApiSocketCreds>> { return next(this); };
  }
  // Serves the script front to back, but pops only while more than one entry is left, so the last
  // entry answers every later call. With {false, true} the calls yield nullopt, creds, creds, and
  // so on.
  static Task<std::optional<ApiSocketCreds>> next(ScriptedAuth* a) {
    bool ok;
    {
      // The lock covers reading and popping together, so two overlapping calls can never take the
      // same entry or pop it twice.
      std::lock_guard lk(a->m);
      ok = a->script.front();
      if (a->script.size() > 1) a->script.pop_front();
    }
    // Counted after the result is chosen, so waiting for calls to reach N means N answers have
    // been handed out.
    ++a->calls;
    // A nullopt answer is a failed authorization; any credentials count as success, and their
    // values are never checked here.
    if (!ok) co_return std::nullopt;
    co_return ApiSocketCreds{"ws/v2/consumer/persistent/t/ns/topic", "token"};
  }
};

// Used as a Hook body so a test can count how often a hook was started.
Task<void> count_call(std::atomic<int>* n) {
  ++*n;
  co_return;
}

const std::string kToOnline = "INFO: Transitioning from autonomous mode to online mode.";
const std::string kToAutonomous = "INFO: Transitioning from online mode to autonomous mode.";

}  // namespace

TEST(OnlineStateCheck, TransitionsAreLoggedOnceAndStartTheVpnRefresh) {
  test::LogCapture logs;
  ScriptedAuth auth;
  // fail, ok, ok, fail, fail, ok, then ok for ever
  auth.script = {false, true, true, false, false, true};
  std::atomic<int> vpn_refreshes{0};
  auto mode = make_connection_mode();
  {
    // Leaving this block destroys the runner, which ends the periodic check, so the counts below
    // no longer change while they are asserted.
    TaskRunner runner;
    Hook vpn = [&vpn_refreshes] { return count_call(&vpn_refreshes); };
    // The task group is passed so the check can start each VPN refresh as a task of its own.
    runner.spawn(periodically_check_online_state(mode, auth.fn(), vpn, 20ms, runner.group()));
    // Eight answers cover the six scripted ones plus two repeats of the final success, so every
    // transition has happened by then.
    ASSERT_TRUE(test::wait_until([&] { return auth.calls >= 8; }));
  }
  EXPECT_EQ(logs.count_records(kToOnline), 2u) << logs.text();
  EXPECT_EQ(logs.count_records(kToAutonomous), 1u) << logs.text();
  EXPECT_EQ(vpn_refreshes.load(), 2);
  EXPECT_EQ(mode->get(), ConnectionMode::Online);
  // The records come in the order of the transitions.
  auto text = logs.text();
  auto first_online = text.find(kToOnline);
  auto to_autonomous = text.find(kToAutonomous);
  EXPECT_LT(first_online, to_autonomous);
  // Searching on from just after the first online record finds the second one, which must come
  // after the autonomous record.
  EXPECT_LT(to_autonomous, text.find(kToOnline, first_online + 1));
}

TEST(OnlineStateCheck, RunOfFailuresStaysAutonomousSilently) {
  test::LogCapture logs;
  ScriptedAuth auth;
  // A single false repeats for every call, so the mode never leaves autonomous.
  auth.script = {false};
  std::atomic<int> vpn_refreshes{0};
  auto mode = make_connection_mode();
  // Subscribing before the check starts means any publish of the mode, even of an unchanged value,
  // would show in has_changed.
  auto rx = mode->subscribe();
  {
    TaskRunner runner;
    Hook vpn = [&vpn_refreshes] { return count_call(&vpn_refreshes); };
    runner.spawn(periodically_check_online_state(mode, auth.fn(), vpn, 10ms, runner.group()));
    ASSERT_TRUE(test::wait_until([&] { return auth.calls >= 5; }));
  }
  EXPECT_EQ(logs.text(), "");
  EXPECT_EQ(vpn_refreshes.load(), 0);
  EXPECT_FALSE(rx.has_changed());  // nobody woken for a value that did not change
}

namespace {

// A program-logs task that records its life and ends on shutdown unless told to ignore it.
struct LogsTasks {
  // started counts every start, running counts tasks not yet past shutdown, and max_running is the
  // highest running value seen.
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<bool> ignore_shutdown{false};
  std::atomic<bool> fail_on_shutdown{false};
  // release ends the wait of a task that ignores shutdown; the wait also gives up after 30
  // seconds.
  std::atomic<bool> release{false};

  ProgramLogsTaskFactory factory() {
    return [this](Watch<bool>::Receiver shutdown) { return run(this, std::move(shutdown)); };
  }
  static Task<void> run(LogsTasks* t, Watch<bool>::Receiver shutdown) {
    ++t->started;
    int now = ++t->running;
    int prev = t->max_running.load();
    // compare_exchange_weak reloads prev when it fails, so the loop stops once max_running is at
    // least now. Example: with prev 0 and now 1, it stores 1.
    while (now > prev && !t->max_running.compare_exchange_weak(prev, now)) {
    }
    co_await shutdown.wait_for([](bool v) { return v; });
    if (t->ignore_shutdown) {
      co_await test::async_wait_until([t] { return t->release.load(); }, 30s);
    }
    // Decremented before the optional throw, so a task that fails still counts as stopped.
    --t->running;
    // The message of this exception is what the supervisor's error record quotes.
    if (t->fail_on_shutdown) throw std::runtime_error("tail broke");
  }
};

const std::string kRefreshSignal =
    "DEBUG: Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or starting "
    "of programs";
const std::string kRefreshStopped = "DEBUG: Program logs task stopped gracefully and will be restarted.";
const std::string kOfflineSignal = "DEBUG: Sent shutdown signal to program logs task.";
const std::string kOfflineStopped = "DEBUG: Program logs task stopped gracefully.";

}  // namespace

TEST(ProgramLogsSupervisor, RunsOneTaskWhileOnlineAndRestartsItOnRequest) {
  test::LogCapture logs;
  LogsTasks tasks;
  auto mode = make_connection_mode();
  auto fresh = make_program_logs_fresh();
  TaskRunner runner;
  runner.spawn(supervise_program_logs(mode, fresh, tasks.factory()));

  // Autonomous: nothing runs.
  EXPECT_FALSE(test::wait_until([&] { return tasks.started > 0; }, 200ms));

  // Online starts one even though the flag is already true.
  mode->set(ConnectionMode::Online);
  ASSERT_TRUE(test::wait_until([&] { return tasks.running == 1; }));
  EXPECT_TRUE(fresh->get());

  // False: stop (refresh texts) and start a new one; the flag is true again.
  fresh->set(false);
  ASSERT_TRUE(test::wait_until([&] { return tasks.started == 2 && tasks.running == 1; }));
  ASSERT_TRUE(test::wait_until([&] { return fresh->get(); }));
  // A stop made to refresh the logs uses the refresh texts, not the offline ones.
  EXPECT_EQ(logs.count_records(kRefreshSignal), 1u);
  EXPECT_EQ(logs.count_records(kRefreshStopped), 1u);

  // Autonomous: stopped with the plain texts and not restarted.
  mode->set(ConnectionMode::Autonomous);
  ASSERT_TRUE(logs.wait_for_records(kOfflineStopped));
  EXPECT_EQ(logs.count_records(kOfflineSignal), 1u);
  EXPECT_EQ(tasks.running, 0);
  // A refresh request while autonomous must not start a task.
  fresh->set(false);
  EXPECT_FALSE(test::wait_until([&] { return tasks.started > 2; }, 200ms));

  // Back online: started again.
  mode->set(ConnectionMode::Online);
  ASSERT_TRUE(test::wait_until([&] { return tasks.started == 3 && tasks.running == 1; }));
  // A high-water mark of one shows that no new task ever started before the old one had ended.
  EXPECT_EQ(tasks.max_running, 1);
}

TEST(ProgramLogsSupervisor, WaitsForATaskThatIgnoresShutdownAndReportsAFailedOne) {
  test::LogCapture logs;
  LogsTasks tasks;
  tasks.ignore_shutdown = true;
  auto mode = make_connection_mode();
  auto fresh = make_program_logs_fresh();
  // Going online before the supervisor starts makes it start the first task at once.
  mode->set(ConnectionMode::Online);
  TaskRunner runner;
  runner.spawn(supervise_program_logs(mode, fresh, tasks.factory()));
  ASSERT_TRUE(test::wait_until([&] { return tasks.running == 1; }));

  fresh->set(false);
  ASSERT_TRUE(logs.wait_for_records(kRefreshSignal));
  // The supervisor waits for the stuck task, so no second task starts and the flag stays false.
  EXPECT_FALSE(test::wait_until([&] { return tasks.started > 1; }, 300ms));
  EXPECT_FALSE(fresh->get());

  tasks.fail_on_shutdown = true;
  // The held task now ends by throwing; the supervisor logs the error, skips the graceful record,
  // and still starts a new task.
  tasks.release = true;
  ASSERT_TRUE(test::wait_until([&] { return tasks.started == 2; }));
  ASSERT_TRUE(logs.wait_for_records("ERROR: Program logs task failed to finish gracefully: tail broke"));
  EXPECT_EQ(logs.count_records(kRefreshStopped), 0u);
  EXPECT_EQ(tasks.max_running, 1);
}

TEST(ProgramStateReporter, SendsOnlyWhileOnline) {
  std::atomic<int> reports{0};
  auto mode = make_connection_mode();
  TaskRunner runner;
  Hook send = [&reports] { return count_call(&reports); };
  runner.spawn(send_program_state_to_cloud(mode, send, 20ms));
  EXPECT_FALSE(test::wait_until([&] { return reports > 0; }, 200ms));
  mode->set(ConnectionMode::Online);
  // At a 20ms period, three reports arrive well within the wait once online.
  ASSERT_TRUE(test::wait_until([&] { return reports >= 3; }));
}

TEST(CommandControl, InitializeStartsEveryTaskAndGoesOnlineAndEveryTaskStops) {
  test::LogCapture logs;
  ScriptedAuth auth;
  auth.script = {true};
  LogsTasks tasks;
  std::atomic<int> reports{0};
  std::atomic<int> vpn_refreshes{0};
  CommandControlHooks hooks;
  hooks.authenticate = auth.fn();
  hooks.vpn_refresh = [&vpn_refreshes] { return count_call(&vpn_refreshes); };
  hooks.program_logs_task = tasks.factory();
  hooks.send_program_state = [&reports] { return count_call(&reports); };
  hooks.online_check_period = 50ms;
  hooks.program_state_period = 50ms;
  // Port 1 on the loopback has no listener, so each connection attempt is refused and retried
  // after the 100ms pause.
  hooks.consumer_link.endpoint = "ws://127.0.0.1:1";  // nothing listens: attempts fail and are retried
  hooks.consumer_link.pause = 100ms;
  auto mode = make_connection_mode();
  auto fresh = make_program_logs_fresh();
  CommandControl cc(std::move(hooks));
  {
    TaskRunner runner;
    auto r = runner.run(cc.initialize(runner.group(), mode, fresh));
    // initialize returns once the tasks are started; a value means it succeeded.
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(logs.count_records("INFO: Parameter 'c2c_reconnect_time' set to 4 seconds"), 1u);
    ASSERT_TRUE(test::wait_until([&] { return mode->get() == ConnectionMode::Online; }));
    ASSERT_TRUE(test::wait_until([&] { return tasks.running == 1 && reports >= 2; }));
    ASSERT_TRUE(logs.wait_for_records("ERROR: Could not create web socket connection: failed to connect to 127.0.0.1:1: Connection refused"));
    // The single success gives one transition and so exactly one VPN refresh.
    EXPECT_EQ(vpn_refreshes.load(), 1);
    EXPECT_EQ(logs.count_records(kToOnline), 1u);
    // The four long-running tasks (the VPN refresh has ended).
    ASSERT_TRUE(test::wait_until([&] { return runner.group().size() == 4; }));
  }
  // The runner's stop ended every task, the program-logs task with its supervisor.
  EXPECT_EQ(tasks.running, 0);
}
