// Command-and-control handlers that act on one program's container: start, stop and removal.
// Each reports its outcome only through log records.
#pragma once
#include <string>

#include "core/async.hpp"
#include "core/connection_mode.hpp"

namespace orvelan::control {

Task<void> handle_start_program_message(std::string program_id, ProgramLogsFresh program_logs_fresh);
Task<void> handle_stop_program_message(std::string program_id, ProgramLogsFresh program_logs_fresh);
Task<void> handle_remove_program_message(std::string program_id, ProgramLogsFresh program_logs_fresh);

}  // namespace orvelan::control
