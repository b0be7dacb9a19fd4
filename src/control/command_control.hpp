// CommandControl: the command-and-control coordinator. It starts, once, the online-state check
// (the only writer of the connection mode), the program channels, the broker consumer link, the
// program-logs supervisor and the program-state reporter.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channels/channel_manager.hpp"
#include "control/broker_link.hpp"
#include "control/dispatch.hpp"
#include "core/async.hpp"
#include "core/config.hpp"
#include "core/connection_mode.hpp"
#include "net/http_engine.hpp"

namespace orvelan::control {

// The period of the online-state check, in seconds (a constant, not a configuration key).
inline constexpr std::uint16_t c2c_reconnect_time = 4;

using Hook = std::function<Task<void>()>;
// Starts one program-logs task; it ends when it sees true on `shutdown`.
using ProgramLogsTaskFactory = std::function<Task<void>(Watch<bool>::Receiver shutdown)>;

// A fresh authorization with the cloud (a new configuration snapshot and client): the consumer
// link's channel and token, or nothing on any failure. Logs nothing itself.
Task<std::optional<ApiSocketCreds>> authenticate_to_cloud(std::shared_ptr<net::HttpEngine> http = nullptr);

// What the coordinator's tasks call in other subsystems. An empty entry does nothing, except
// `authenticate`, whose default is authenticate_to_cloud() (through CommandControl::create).
struct CommandControlHooks {
  Authenticator authenticate;
  // get_latest_wireguard_config, started detached on every autonomous → online transition.
  Hook vpn_refresh;
  // The program channels; initialized here (its first grant fetch starts its own tasks).
  std::shared_ptr<channels::ChannelManager> channel_manager;
  // send_program_logs, bound to the channel manager and the engine.
  ProgramLogsTaskFactory program_logs_task;
  // send_local_program_state_to_cloud, every report period while online.
  Hook send_program_state;
  MessageHandlers handlers;

  std::chrono::milliseconds online_check_period = std::chrono::seconds(c2c_reconnect_time);
  std::chrono::milliseconds program_state_period = std::chrono::seconds(5);
  ConsumerLinkOptions consumer_link;
};

class CommandControl {
 public:
  // Reads the configuration (a missing or malformed file is fatal) and takes the default
  // authorization unless the hooks bring their own.
  static CommandControl create(CommandControlHooks hooks = {}, std::shared_ptr<net::HttpEngine> http = nullptr);
  explicit CommandControl(CommandControlHooks hooks);

  // Starts the long-running tasks in `tasks`, in their fixed order; never reports an error.
  Task<std::expected<void, std::string>> initialize(TaskGroup& tasks, SharedConnectionMode mode,
                                                    ProgramLogsFresh program_logs_fresh);

 private:
  CommandControlHooks hooks_;
};

// Authorizes every period (first tick at once) and switches the mode; the VPN refresh of each
// autonomous → online transition starts in `side_tasks`.
Task<void> periodically_check_online_state(SharedConnectionMode mode, Authenticator authenticate, Hook vpn_refresh,
                                           std::chrono::milliseconds period, TaskGroup& side_tasks);
// Keeps exactly one program-logs task running while online, restarting it when
// `program_logs_fresh` turns false; stops it while autonomous.
Task<void> supervise_program_logs(SharedConnectionMode mode, ProgramLogsFresh program_logs_fresh,
                                  ProgramLogsTaskFactory start_task);
// Sends the program-state report every period while online.
Task<void> send_program_state_to_cloud(SharedConnectionMode mode, Hook send_state, std::chrono::milliseconds period);

}  // namespace orvelan::control
