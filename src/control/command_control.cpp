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

Task<void> run_hook(const Hook& hook, std::string_view what) {
  if (!hook) co_return;
  try {
    co_await hook();
  } catch (const std::exception& e) {
    log::error(kHandlerTarget, "{} failed: {}", what, e.what());
  }
}

Task<void> dispatch_message(std::string text, std::shared_ptr<const MessageHandlers> handlers,
                            ProgramLogsFresh program_logs_fresh) {
  co_await parse_and_switch_message(std::move(text), std::move(handlers), std::move(program_logs_fresh));
}
}  // namespace

CommandControl::CommandControl(CommandControlHooks hooks) : hooks_(std::move(hooks)) {}

Task<void> periodically_check_online_state(SharedConnectionMode mode, Authenticator authenticate, Hook vpn_refresh,
                                           std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  Interval interval(ex, period);
  for (;;) {
    co_await interval.tick();
    std::optional<ApiSocketCreds> creds;
    try {
      creds = co_await authenticate();
    } catch (const std::exception&) {
      creds.reset();
    }
    if (!creds) {
      if (mode->get() == ConnectionMode::Online) {
        log::info(kHandlerTarget, "Transitioning from online mode to autonomous mode.");
      }
      mode->set_if_changed(ConnectionMode::Autonomous);
      continue;
    }
    if (mode->get() == ConnectionMode::Autonomous) {
      log::info(kHandlerTarget, "Transitioning from autonomous mode to online mode.");
      if (vpn_refresh) spawn_detached(ex, run_hook(vpn_refresh, "VPN refresh"), "VPN refresh", kHandlerTarget);
    }
    mode->set_if_changed(ConnectionMode::Online);
  }
}

namespace {
struct RunningLogsTask {
  TaskHandle handle;
  std::optional<Watch<bool>::Sender> shutdown;
};

Task<void> stop_logs_task(RunningLogsTask task, std::string_view signalled_text, std::string_view clean_text) {
  // The task holds the receiving end for as long as it runs.
  bool receiver_alive = !task.handle.finished();
  task.shutdown->send(true);
  if (receiver_alive) log::debug(kHandlerTarget, "{}", signalled_text);
  auto failure = co_await task.handle.join();
  if (failure) {
    log::error(kHandlerTarget, "Program logs task failed to finish gracefully: {}", *failure);
  } else {
    log::debug(kHandlerTarget, "{}", clean_text);
  }
}
}  // namespace

Task<void> supervise_program_logs(SharedConnectionMode mode, ProgramLogsFresh program_logs_fresh,
                                  ProgramLogsTaskFactory start_task) {
  auto ex = co_await asio::this_coro::executor;
  auto mode_rx = mode->subscribe();
  auto fresh_rx = program_logs_fresh->subscribe();
  std::optional<RunningLogsTask> running;
  for (;;) {
    // Mark both values seen before reading them, so that no change slips between read and wait.
    mode_rx.borrow();
    fresh_rx.borrow();
    if (mode->get() == ConnectionMode::Autonomous) {
      if (running) {
        auto task = std::move(*running);
        running.reset();
        co_await stop_logs_task(std::move(task), "Sent shutdown signal to program logs task.",
                                "Program logs task stopped gracefully.");
      }
    } else {
      bool fresh = program_logs_fresh->get();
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
        program_logs_fresh->set(true);
        Task<void> task = start_task ? start_task(std::move(shutdown.second)) : []() -> Task<void> { co_return; }();
        running.emplace(RunningLogsTask{TaskHandle::spawn(ex, std::move(task)), std::move(shutdown.first)});
      }
    }
    co_await (mode_rx.changed() || fresh_rx.changed());
    // A cancelled wait reads as a change; whoever cancelled wants the supervisor gone.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
}

Task<void> send_program_state_to_cloud(SharedConnectionMode mode, Hook send_state, std::chrono::milliseconds period) {
  Interval interval(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await interval.tick();
    if (mode->get() == ConnectionMode::Online) co_await run_hook(send_state, "Program state report");
  }
}

Task<std::expected<void, std::string>> CommandControl::initialize(SharedConnectionMode mode,
                                                                  ProgramLogsFresh program_logs_fresh) {
  auto ex = co_await asio::this_coro::executor;
  log::info(kTarget, "Parameter 'c2c_reconnect_time' set to {} seconds", c2c_reconnect_time);
  Authenticator authenticate = hooks_.authenticate ? hooks_.authenticate : Authenticator([]() -> Task<std::optional<ApiSocketCreds>> {
    co_return std::nullopt;
  });
  spawn_detached(ex, periodically_check_online_state(mode, authenticate, hooks_.vpn_refresh, hooks_.online_check_period),
                 "online-state check", kHandlerTarget);
  // The channel manager is created and initialized here (over a channel API client, given
  // program_logs_fresh) once it exists, and handed to the dispatcher and the supervisor below.
  auto handlers = std::make_shared<const MessageHandlers>(hooks_.handlers);
  Dispatcher dispatch = [handlers, program_logs_fresh](std::string text) {
    return dispatch_message(std::move(text), handlers, program_logs_fresh);
  };
  start_maxq_worker_loop(ex, mode, authenticate, std::move(dispatch), hooks_.consumer_link);
  spawn_detached(ex, supervise_program_logs(mode, program_logs_fresh, hooks_.program_logs_task),
                 "program-logs supervisor", kHandlerTarget);
  spawn_detached(ex, send_program_state_to_cloud(mode, hooks_.send_program_state, hooks_.program_state_period),
                 "program-state reporter", kHandlerTarget);
  co_return std::expected<void, std::string>{};
}

}  // namespace orvelan::control
