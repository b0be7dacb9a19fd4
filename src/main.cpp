// The agent's entry: the command line, then start-up, which reads as the list of steps it performs.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "channels/channel_api.hpp"
#include "channels/channel_manager.hpp"
#include "control/command_control.hpp"
#include "control/program_control.hpp"
#include "control/program_state.hpp"
#include "deploy/deployment_service.hpp"
#include "deploy/docker_manager.hpp"
#include "deploy/zip_manager.hpp"
#include "core/async.hpp"
#include "core/exception_text.hpp"
#include "core/blocking.hpp"
#include "core/build_settings.hpp"
#include "core/config.hpp"
#include "core/connection_mode.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "net/http_engine.hpp"
#include "cloud/cleartext_urls.hpp"
#include "program_logs/program_logs.hpp"
#include "tunnel/tunnel.hpp"
#include "vpn/vpn_link.hpp"
#include "web/web_server.hpp"

namespace {
using namespace orvelan;

// Start-up, run on the asynchronous run time; returns once every long-running task is started in
// `tasks`.
Task<void> start_agent(TaskGroup& tasks) {
  // 1. The two shared values.
  SharedConnectionMode mode = make_connection_mode();
  ProgramLogsFresh program_logs_fresh = make_program_logs_fresh();
  // 2. Logging is set up before the run time starts (see main).
  //    The HTTP engine every outbound request of the agent runs on (one connection pool).
  std::shared_ptr<net::HttpEngine> http = net::HttpEngine::create(co_await asio::this_coro::executor);
  // 3. The container-engine client with local defaults (DOCKER_HOST or the default socket);
  //    building it does not contact the engine.
  deploy::DockerManager docker = deploy::DockerManager::local_defaults(http);
  // 4. The program channels over the cloud's grant list (reading the configuration ends the agent
  //    when the file is missing or malformed), and the program-logs task that feeds them.
  channels::ChannelManagerOptions channel_options;
  channel_options.mode = mode;  // the grants are asked for while online only
  auto channel_manager =
      channels::ChannelManager::create(channels::ChannelApiClient::create(AgentConfig::load(), http), channel_options);
  program_logs::ProgramLogsDeps logs_deps{channel_manager, deploy::EngineClient::local_defaults(http),
                                          program_logs::device_programs_from_cloud(http)};
  // 5. The command-and-control coordinator with the handlers of the other subsystems.
  control::CommandControlHooks hooks;
  hooks.channel_manager = channel_manager;
  hooks.program_logs_task = [logs_deps](Watch<bool>::Receiver shutdown) {
    return program_logs::send_program_logs(logs_deps, std::move(shutdown));
  };
  hooks.handlers.start_program = [http](std::string id, ProgramLogsFresh fresh) {
    return control::handle_start_program_message(std::move(id), std::move(fresh), http);
  };
  hooks.handlers.stop_program = [http](std::string id, ProgramLogsFresh fresh) {
    return control::handle_stop_program_message(std::move(id), std::move(fresh), http);
  };
  hooks.handlers.remove_program = [http](std::string id, ProgramLogsFresh fresh) {
    return control::handle_remove_program_message(std::move(id), std::move(fresh), http);
  };
  hooks.handlers.deploy = [http, channel_manager, &tasks](deploy::DeploymentManifest manifest, ProgramLogsFresh fresh) {
    deploy::DeploymentService service(http, deploy::DockerManager::local_defaults(http), channel_manager,
                                      deploy::ZipManager(http), {.tasks = &tasks});
    return service.deploy(std::move(manifest), std::move(fresh));
  };
  hooks.handlers.program_overview = [http] { return control::send_local_program_state_to_cloud(http); };
  hooks.send_program_state = [http] { return control::send_local_program_state_to_cloud(http); };
  //    The VPN link, asked by each transition to online and each "wireguard:let-latest-config"
  //    message; one link for both, so that their runs never overlap.
  auto vpn_link = vpn::VpnLink::create(http);
  hooks.vpn_refresh = [vpn_link] { return vpn_link->refresh(); };
  hooks.handlers.vpn_refresh = [vpn_link] { return vpn_link->refresh(); };
  control::CommandControl command_control = control::CommandControl::create(std::move(hooks), http);
  // 6. Its initialization (the online-state check, the program channels, the broker consumer link,
  //    the program-logs supervisor and the program-state reporter), side by side with warming the
  //    engine's cache.
  using namespace asio::experimental::awaitable_operators;
  auto [initialized, prewarmed] =
      co_await (command_control.initialize(tasks, mode, program_logs_fresh) && docker.prewarm_local_docker_cache());
  (void)prewarmed;  // always succeeds
  // 7. An initialization error ends the agent.
  if (!initialized) fatal_error(initialized.error());
  // 8. The version, and a warning for each cloud or broker address that is not encrypted.
  log::info("quelton", "Agent version {}", settings::kVersion);
  cloud::warn_if_cleartext_urls();
  // 9. The local web server at the configured port, on all IPv4 interfaces: the mode for "/state",
  //    the engine client and the configuration's device name for "/apps".
  web::WebServerOptions web_options;
  web_options.http.port = AgentConfig::load().get_http_port();
  auto web_server = std::make_shared<web::WebServer>(
      web_options, mode,
      std::make_shared<web::AppDiscovery>(deploy::EngineClient::local_defaults(http),
                                          std::make_shared<web::DeviceNameSource>(AgentConfig::kPath)));
  tasks.spawn(web::run_web_server(web_server), "web server", "quelton::web_server");
  // 10. The Rudavuv tunnel: it authorizes on its own and forwards on the shared HTTP engine.
  tunnel::start_rudavuv_tunnel(tasks, mode, http);
  co_return;
}

// How long the tasks have to end after a stop request before the agent ends without them.
constexpr auto kStopBound = std::chrono::seconds(4);

// Starts the agent, then waits for SIGTERM or SIGINT and stops it in order: every task is
// cancelled (the broker link closes its connection with a close frame), and the agent ends once
// they have ended or the bound has passed.
Task<void> run_agent(TaskGroup& tasks) {
  // Listening before start-up: a stop requested meanwhile is seen once start-up is done.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
  co_await start_agent(tasks);
  int sig = co_await signals.async_wait(asio::use_awaitable);
  log::info("quelton", "Stopping the agent ({})", sig == SIGTERM ? "SIGTERM" : "SIGINT");
  auto left = co_await tasks.stop(kStopBound);
  for (const auto& name : left) log::warn("quelton", "Task {} did not stop in time", name);
}

// Ends the run time: the workers leave once their queues are empty or at once when `now`.
void end_run_time(asio::io_context& io, std::vector<std::thread>& pool, bool now) {
  if (now) io.stop();
  for (auto& t : pool) {
    if (t.joinable()) t.join();
  }
}

int run_start() {
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to create the asynchronous run time: %s\n", e.what());
    return 101;
  }
  std::vector<std::thread> pool;
  {
    auto work = asio::make_work_guard(*io);
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    try {
      for (unsigned i = 0; i < workers; ++i) pool.emplace_back([&io] { io->run(); });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "failed to start the run time's worker threads: %s\n", e.what());
      end_run_time(*io, pool, true);
      return 101;
    }
    TaskGroup tasks(io->get_executor());
    std::promise<std::optional<std::string>> ended;
    asio::co_spawn(asio::make_strand(*io), run_agent(tasks),
                   [&ended](std::exception_ptr e) { ended.set_value(exception_text(e)); });
    // The calling thread only waits: for a stop request, a start-up failure or a fatal error.
    if (auto failure = ended.get_future().get()) {
      std::fprintf(stderr, "start-up failed: %s\n", failure->c_str());
      std::fflush(stderr);
      std::_Exit(101);
    }
  }
  end_run_time(*io, pool, true);
  // A file save under way completes before the process ends.
  blocking::drain();
  log::info("quelton", "Agent stopped");
  return 0;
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
  // Writing to a closed log pipe (a restarted log collector) must not end the agent; child
  // processes start with the default again.
  std::signal(SIGPIPE, SIG_IGN);
  return run_start();
}
