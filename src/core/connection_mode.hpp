// The agent's single notion of whether the cloud is reachable, and the program-logs freshness
// flag: the two values shared across subsystems, created once at start-up.
#pragma once
#include <memory>
#include <string_view>

#include "core/async.hpp"

namespace orvelan {

enum class ConnectionMode : int { Online = 0, Autonomous = 1 };

inline std::string_view to_string(ConnectionMode m) { return m == ConnectionMode::Online ? "online" : "offline"; }

// Written only by the online-state check; read (or awaited) by everyone else without waiting.
using SharedConnectionMode = std::shared_ptr<WatchCell<ConnectionMode>>;
// True: the running program-logs task is up to date; false asks the supervisor to restart it.
using ProgramLogsFresh = std::shared_ptr<WatchCell<bool>>;

inline SharedConnectionMode make_connection_mode() {
  return std::make_shared<WatchCell<ConnectionMode>>(ConnectionMode::Autonomous);
}
inline ProgramLogsFresh make_program_logs_fresh() { return std::make_shared<WatchCell<bool>>(true); }

}  // namespace orvelan
