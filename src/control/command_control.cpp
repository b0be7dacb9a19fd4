// The command-and-control lifecycle: the online-state check, the program-logs supervisor, the
// program-state reporter and the order in which initialization starts them.
#include "control/command_control.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"

namespace orvelan::control {

namespace {
constexpr std::string_view kTarget = "quelton::parts::cc";
constexpr std::string_view kHandlerTarget = "quelton::parts::cc::cc_handler";
using namespace asio::experimental::awaitable_operators;

// An empty hook returns at once. Any exception other than cancellation is logged under `what` and
// swallowed, so a failing hook never ends the periodic loop that awaits it. Cancellation is
// rethrown so the owning task can still stop.
Task<void> run_hook(const Hook& hook, std::string_view what) {
  if (!hook) co_return;
  try {
    co_await hook();
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    log::error(kHandlerTarget, "{} failed: {}", what, e.what());
  }
}

// Gives the consumer link's Dispatcher a Task to return. The coroutine keeps its own shared_ptr to
// the handler table and its own fresh flag, so both live until the message has been handled.
Task<void> dispatch_message(std::string text, std::shared_ptr<const MessageHandlers> handlers,
                            ProgramLogsFresh program_logs_fresh) {
  co_await parse_and_switch_message(std::move(text), std::move(handlers), std::move(program_logs_fresh));
}
}  // namespace

CommandControl::CommandControl(CommandControlHooks hooks) : hooks_(std::move(hooks)) {}

Task<void> periodically_check_online_state(SharedConnectionMode mode, Authenticator authenticate, Hook vpn_refresh,
                                           std::chrono::milliseconds period, TaskGroup& side_tasks) {
  Interval interval(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await interval.tick();
    // An authorization that throws for any reason other than cancellation counts the same as a
    // refused one: `creds` is left empty and the mode goes autonomous.
    std::optional<ApiSocketCreds> creds;
    try {
      creds = co_await authenticate();
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      creds.reset();
    }
    if (!creds) {
      // The transition is logged only on a real switch from online. Repeated failures while
      // already autonomous stay silent.
      if (mode->get() == ConnectionMode::Online) {
        log::info(kHandlerTarget, "Transitioning from online mode to autonomous mode.");
      }
      mode->set_if_changed(ConnectionMode::Autonomous);
      continue;
    }
    // The VPN refresh starts only on an autonomous → online switch, not on every successful tick.
    // It is spawned into `side_tasks` rather than awaited, so a slow refresh cannot delay the next
    // check.
    if (mode->get() == ConnectionMode::Autonomous) {
      log::info(kHandlerTarget, "Transitioning from autonomous mode to online mode.");
      if (vpn_refresh) side_tasks.spawn(run_hook(vpn_refresh, "VPN refresh"), "VPN refresh", kHandlerTarget);
    }
    mode->set_if_changed(ConnectionMode::Online);
  }
}

namespace {
// `shutdown` is the sending end of the task's stop watch. Every entry created in supervise sets
// it, and stop_logs_task dereferences it without a check.
struct RunningLogsTask {
  TaskHandle handle;
  std::optional<Watch<bool>::Sender> shutdown;
};

Task<void> stop_logs_task(RunningLogsTask task, std::string_view signalled_text, std::string_view clean_text) {
  // The task holds the receiving end for as long as it runs.
  bool receiver_alive = !task.handle.finished();
  task.shutdown->send(true);
  if (receiver_alive) log::debug(kHandlerTarget, "{}", signalled_text);
  // The join waits for the task to end. A failure it reports is logged here and not rethrown, so
  // stopping never ends the supervisor.
  auto failure = co_await task.handle.join();
  if (failure) {
    log::error(kHandlerTarget, "Program logs task failed to finish gracefully: {}", *failure);
  } else {
    log::debug(kHandlerTarget, "{}", clean_text);
  }
}
}  // namespace

namespace {
Task<void> supervise(SharedConnectionMode mode, ProgramLogsFresh program_logs_fresh, ProgramLogsTaskFactory start_task,
                     std::optional<RunningLogsTask>& running) {
  auto ex = co_await asio::this_coro::executor;
  auto mode_rx = mode->subscribe();
  auto fresh_rx = program_logs_fresh->subscribe();
  for (;;) {
    // Mark both values seen before reading them, so that no change slips between read and wait.
    mode_rx.borrow();
    fresh_rx.borrow();
    // While autonomous, any running task is stopped and the loop waits for the next change; no new
    // task starts.
    if (mode->get() == ConnectionMode::Autonomous) {
      if (running) {
        auto task = std::move(*running);
        running.reset();
        co_await stop_logs_task(std::move(task), "Sent shutdown signal to program logs task.",
                                "Program logs task stopped gracefully.");
      }
    } else {
      bool fresh = program_logs_fresh->get();
      // A false flag means the programs changed. The running task is stopped here, and because
      // `running` is then empty, the branch below restarts it in the same pass.
      if (!fresh && running) {
        auto task = std::move(*running);
        running.reset();
        co_await stop_logs_task(
            std::move(task),
            "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or starting of "
            "programs",
            "Program logs task stopped gracefully and will be restarted.");
      }
      if (!running) {
        auto shutdown = Watch<bool>::channel(false);
        // The flag is set true before the new task starts, so the next false written by a message
        // handler is what causes the next restart.
        program_logs_fresh->set(true);
        // Without a factory, an empty task that ends at once is spawned instead. `running` is
        // still filled, so the loop does not try to start a task on every pass.
        Task<void> task = start_task ? start_task(std::move(shutdown.second)) : []() -> Task<void> { co_return; }();
        running.emplace(RunningLogsTask{TaskHandle::spawn(ex, std::move(task)), std::move(shutdown.first)});
      }
    }
    co_await (mode_rx.changed() || fresh_rx.changed());
    // A cancelled wait reads as a change; whoever cancelled wants the supervisor gone.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
}
}  // namespace

Task<void> supervise_program_logs(SharedConnectionMode mode, ProgramLogsFresh program_logs_fresh,
                                  ProgramLogsTaskFactory start_task) {
  // `running` lives in this frame, not in supervise, so a task started there can still be stopped
  // here after supervise exits by cancellation.
  std::optional<RunningLogsTask> running;
  bool cancelled = false;
  try {
    co_await supervise(std::move(mode), std::move(program_logs_fresh), std::move(start_task), running);
  } catch (const std::exception& e) {
    if (!is_cancellation(e)) throw;
    cancelled = true;
  }
  // The supervisor is being stopped: its program-logs task goes with it.
  if (running) {
    // Clears the pending cancellation so that the join inside stop_logs_task is not itself
    // cancelled before the task has ended.
    co_await asio::this_coro::reset_cancellation_state();
    auto task = std::move(*running);
    running.reset();
    co_await stop_logs_task(std::move(task), "Sent shutdown signal to program logs task.",
                            "Program logs task stopped gracefully.");
  }
  // A cancellation that arrived as an exception is raised again after the cleanup. A cancellation
  // noticed at the wait in supervise returns normally instead, so the function then ends without
  // throwing.
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

Task<void> send_program_state_to_cloud(SharedConnectionMode mode, Hook send_state, std::chrono::milliseconds period) {
  Interval interval(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await interval.tick();
    // Reports are sent only while online. A failing report is logged by run_hook, and the next
    // tick tries again.
    if (mode->get() == ConnectionMode::Online) co_await run_hook(send_state, "Program state report");
  }
}

Task<std::expected<void, std::string>> CommandControl::initialize(TaskGroup& tasks, SharedConnectionMode mode,
                                                                  ProgramLogsFresh program_logs_fresh) {
  log::info(kTarget, "Parameter 'c2c_reconnect_time' set to {} seconds", c2c_reconnect_time);
  // Without an authenticate hook every check fails, so the online-state check never sets the mode
  // to online.
  Authenticator authenticate = hooks_.authenticate ? hooks_.authenticate : Authenticator([]() -> Task<std::optional<ApiSocketCreds>> {
    co_return std::nullopt;
  });
  tasks.spawn(periodically_check_online_state(mode, authenticate, hooks_.vpn_refresh, hooks_.online_check_period, tasks),
              "online-state check", kHandlerTarget);
  // A failed first grant fetch is only logged: the manager's tasks run all the same and pick the
  // channels up on a later refresh.
  if (hooks_.channel_manager) {
    // The channel manager is awaited here, so its first grant fetch finishes, well or badly,
    // before the consumer link, the supervisor and the reporter start.
    auto channels_ready = co_await hooks_.channel_manager->initialize(tasks, program_logs_fresh);
    if (channels_ready) {
      log::info(kTarget, "Channel manager initialized successfully.");
    } else {
      log::error(kTarget, "Failed to initialize channel manager: {}", channels_ready.error().debug());
    }
  }
  // The handler table is copied with `tasks` pointed at the caller's group, so a VPN refresh
  // message can spawn its task there. Only a raw pointer is kept, so `tasks` must outlive the
  // link.
  auto table = std::make_shared<MessageHandlers>(hooks_.handlers);
  table->tasks = &tasks;
  std::shared_ptr<const MessageHandlers> handlers = std::move(table);
  Dispatcher dispatch = [handlers, program_logs_fresh](std::string text) {
    return dispatch_message(std::move(text), handlers, program_logs_fresh);
  };
  start_maxq_worker_loop(tasks, mode, authenticate, std::move(dispatch), hooks_.consumer_link);
  tasks.spawn(supervise_program_logs(mode, program_logs_fresh, hooks_.program_logs_task), "program-logs supervisor",
              kHandlerTarget);
  tasks.spawn(send_program_state_to_cloud(mode, hooks_.send_program_state, hooks_.program_state_period),
              "program-state reporter", kHandlerTarget);
  // Always succeeds; failures during start-up are only logged.
  co_return std::expected<void, std::string>{};
}

}  // namespace orvelan::control
