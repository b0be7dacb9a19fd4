// The agent's entry: the command line, then start-up, which reads as the list of steps it performs.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "control/command_control.hpp"
#include "control/program_control.hpp"
#include "control/program_state.hpp"
#include "deploy/docker_manager.hpp"
#include "core/async.hpp"
#include "core/build_settings.hpp"
#include "core/config.hpp"
#include "core/connection_mode.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"

namespace {
using namespace orvelan;

// Start-up, run on the asynchronous run time; returns once every long-running task is started.
Task<void> start_agent() {
  // 1. The two shared values.
  SharedConnectionMode mode = make_connection_mode();
  ProgramLogsFresh program_logs_fresh = make_program_logs_fresh();
  // 2. Logging is set up before the run time starts (see main).
  // 3. The container-engine client with local defaults (DOCKER_HOST or the default socket);
  //    building it does not contact the engine.
  deploy::DockerManager docker = deploy::DockerManager::local_defaults();
  // 4. The command-and-control coordinator with the handlers of the other subsystems; its
  //    configuration read ends the agent when the file is missing or malformed.
  control::CommandControlHooks hooks;
  hooks.handlers.start_program = control::handle_start_program_message;
  hooks.handlers.stop_program = control::handle_stop_program_message;
  hooks.handlers.remove_program = control::handle_remove_program_message;
  hooks.handlers.program_overview = control::send_local_program_state_to_cloud;
  hooks.send_program_state = control::send_local_program_state_to_cloud;
  control::CommandControl command_control = control::CommandControl::create(std::move(hooks));
  // 5. Its initialization (the online-state check, the broker consumer link, the program-logs
  //    supervisor and the program-state reporter), side by side with warming the engine's cache.
  using namespace asio::experimental::awaitable_operators;
  auto [initialized, prewarmed] =
      co_await (command_control.initialize(mode, program_logs_fresh) && docker.prewarm_local_docker_cache());
  (void)prewarmed;  // always succeeds
  // 6. An initialization error ends the agent.
  if (!initialized) fatal_error(initialized.error());
  // 7. The version.
  log::info("quelton", "Agent version {}", settings::kVersion);
  // 8. The HTTP port of the local web server.
  [[maybe_unused]] auto http_port = AgentConfig::load().get_http_port();
  co_return;
}

int run_start() {
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to create the asynchronous run time: %s\n", e.what());
    return 101;
  }
  auto work = asio::make_work_guard(*io);
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  try {
    for (unsigned i = 0; i < workers; ++i) pool.emplace_back([&io] { io->run(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to start the run time's worker threads: %s\n", e.what());
    return 101;
  }
  spawn_detached(io->get_executor(), start_agent(), "start-up");
  // The calling thread only waits; the agent ends when killed or through a fatal error.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Remote management agent for the Orvelan service", "Orvelan Agent"};
  app.footer("Orvelan");
  bool start_requested = false;
  bool version_requested = false;
  auto* start = app.add_subcommand("start", "Starts the agent");
  start->alias("s");
  start->callback([&] { start_requested = true; });
  auto* version = app.add_subcommand("version", "Returns the current version");
  version->alias("v");
  version->callback([&] { version_requested = true; });
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (version_requested) {
    std::fputs((std::string(orvelan::settings::kVersion) + "\n").c_str(), stdout);
    return 0;
  }
  (void)start_requested;  // "start", "s" and no command all start the agent
  orvelan::log::init();
  return run_start();
}
