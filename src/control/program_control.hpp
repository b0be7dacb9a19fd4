// Command-and-control handlers that act on one program's container: start, stop and removal.
// Each reports its outcome only through log records.
#pragma once
#include <memory>
#include <string>

#include "core/async.hpp"
#include "core/connection_mode.hpp"
#include "net/http_engine.hpp"

namespace orvelan::control {

Task<void> handle_start_program_message(std::string program_id, ProgramLogsFresh program_logs_fresh,
                                         std::shared_ptr<net::HttpEngine> http = nullptr);
Task<void> handle_stop_program_message(std::string program_id, ProgramLogsFresh program_logs_fresh,
                                        std::shared_ptr<net::HttpEngine> http = nullptr);
Task<void> handle_remove_program_message(std::string program_id, ProgramLogsFresh program_logs_fresh,
                                          std::shared_ptr<net::HttpEngine> http = nullptr);

}  // namespace orvelan::control
