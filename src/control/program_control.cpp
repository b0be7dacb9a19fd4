// Program start, stop and removal on the cloud's command, each over a fresh engine client.
#include "control/program_control.hpp"

#include "core/log.hpp"
#include "deploy/docker_manager.hpp"

namespace orvelan::control {
namespace {
constexpr std::string_view kTarget = "quelton::parts::cc::program_control";
}  // namespace

Task<void> handle_start_program_message(std::string program_id, ProgramLogsFresh program_logs_fresh,
                                         std::shared_ptr<net::HttpEngine> http) {
  // The engine pointer is handed to the manager as given, including the null that the header's
  // default supplies; the manager exists only for this one command, so nothing carries over
  // between commands.
  log::info(kTarget, "Attempting to start program '{}'.", program_id);
  auto docker = deploy::DockerManager::local_defaults(std::move(http));
  // Both the id and the freshness value are moved into the call, so program_id must not be read
  // after this line; that is why it is logged before the manager is built.
  co_await docker.start_container(std::move(program_id), std::move(program_logs_fresh));
}

Task<void> handle_stop_program_message(std::string program_id, ProgramLogsFresh program_logs_fresh,
                                        std::shared_ptr<net::HttpEngine> http) {
  log::info(kTarget, "Attempting to stop program '{}'.", program_id);
  auto docker = deploy::DockerManager::local_defaults(std::move(http));
  co_await docker.stop_container(std::move(program_id), std::move(program_logs_fresh));
}

Task<void> handle_remove_program_message(std::string program_id, ProgramLogsFresh program_logs_fresh,
                                          std::shared_ptr<net::HttpEngine> http) {
  // Unlike start and stop, removal writes no log record of its own before acting; any outcome is
  // reported only from inside remove_container.
  auto docker = deploy::DockerManager::local_defaults(std::move(http));
  co_await docker.remove_container(std::move(program_id), std::move(program_logs_fresh));
}

}  // namespace orvelan::control
