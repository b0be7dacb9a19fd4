// Message dispatch: reads the type of each command-and-control message and runs its handler.
// The handlers of the other subsystems come in through a table, wired at start-up.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/async.hpp"
#include "core/connection_mode.hpp"
#include "core/json.hpp"
#include "deploy/manifest.hpp"

namespace orvelan::control {

// The record of "request:start-program".
struct StartProgramMessage {
  std::string program_id;  // "programId"
  static std::expected<StartProgramMessage, std::string> read(const json::bj::value& v);
};
// The record of "request:stop-program" and "request:remove-program".
struct StopProgramMessage {
  std::string program_id;  // "programId"
  static std::expected<StopProgramMessage, std::string> read(const json::bj::value& v);
};

using ProgramHandler = std::function<Task<void>(std::string program_id, ProgramLogsFresh program_logs_fresh)>;

using DeployHandler = std::function<Task<void>(deploy::DeploymentManifest manifest, ProgramLogsFresh program_logs_fresh)>;

// An empty entry does nothing.
struct MessageHandlers {
  // "deploy:advise", with the manifest read from "data"; start-up binds the deployment service.
  DeployHandler deploy;
  ProgramHandler start_program;
  ProgramHandler stop_program;
  ProgramHandler remove_program;
  // "request:program-overview": one program-state report.
  std::function<Task<void>()> program_overview;
  // "wireguard:let-latest-config": started as a task of its own in `tasks`, not awaited.
  std::function<Task<void>()> vpn_refresh;
  // Where tasks of their own start; without it the VPN refresh is not started.
  TaskGroup* tasks = nullptr;
};

// Runs the handler of one message in place (the VPN refresh excepted) and returns when it is
// done; every outcome is logged, nothing is reported to the caller.
Task<void> parse_and_switch_message(std::string message_text, std::shared_ptr<const MessageHandlers> handlers,
                                    ProgramLogsFresh program_logs_fresh);

}  // namespace orvelan::control
