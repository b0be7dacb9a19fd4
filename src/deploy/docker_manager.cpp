// Program-level engine operations with their log records.
#include "deploy/docker_manager.hpp"

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "logs/log_positions.hpp"

namespace orvelan::deploy {
namespace {
constexpr std::string_view kTarget = "quelton::parts::deploy";
}  // namespace

DockerManager::DockerManager(EngineClient engine, std::chrono::milliseconds removal_pause)
    : engine_(std::move(engine)), removal_pause_(removal_pause) {}

DockerManager DockerManager::local_defaults(std::shared_ptr<net::HttpEngine> http) {
  return DockerManager(EngineClient::local_defaults(std::move(http)));
}

// Succeeds at once without calling the engine.
Task<std::expected<void, std::string>> DockerManager::prewarm_local_docker_cache() {
  co_return std::expected<void, std::string>{};
}

Task<std::expected<ContainerListing, EngineError>> DockerManager::list_containers() {
  // Passing true also lists stopped containers, so exited programs appear in the listing; an
  // engine failure is passed on unchanged.
  auto all = co_await engine_.list_containers(true);
  if (!all) co_return std::unexpected(all.error());
  co_return to_listing(*all);
}

Task<std::optional<ContainerSummary>> DockerManager::find_container(std::string program_id) {
  auto all = co_await engine_.list_containers(true);
  // Unlike list_containers, a listing failure is only logged and then reported as "not found", so
  // callers cannot tell an engine error from a missing container.
  if (!all) {
    log::error(kTarget, "Failed to list containers: {}", all.error().to_string());
    co_return std::nullopt;
  }
  for (auto& c : *all) {
    if (container_matches(c, program_id)) co_return std::move(c);
  }
  co_return std::nullopt;
}

// Removal is attempted only when a container carries exactly "/" plus `name`; when nothing
// matches, the program-logs flag is left alone and there is no pause.
Task<void> DockerManager::remove_container(std::string name, ProgramLogsFresh program_logs_fresh) {
  log::info(kTarget, "Attempting to remove container {}.", name);
  auto all = co_await engine_.list_containers(true);
  if (!all) {
    log::error(kTarget, "Failed to list containers: {}", all.error().to_string());
    log::error(kTarget, "Failed to remove container {}.", name);
    co_return;
  }
  bool found = false;
  for (const auto& c : *all) {
    if (container_matches(c, name)) {
      found = true;
      break;
    }
  }
  if (!found) {
    log::info(kTarget, "No container with name {} found.", name);
    co_return;
  }
  log::info(kTarget, "Container with name {} exists, starting removal.", name);
  // Setting the flag to false asks the log tailing to restart; this happens before the pause and
  // the removal, so tailing lets go of the container before it disappears.
  program_logs_fresh->set(false);
  log::info(kTarget, "Mandatory sleep of 8 seconds");
  // The pause lasts removal_pause_, which is 8000 ms unless the constructor was given another
  // value.
  co_await sleep_for(removal_pause_);
  // force removes the container even while it runs, so no stop is needed first; v=false keeps its
  // anonymous volumes.
  auto removed = co_await engine_.remove_container(name, RemoveOptions{.v = false, .force = true, .link = false});
  if (removed) {
    log::info(kTarget, "Successfully removed container {}.", name);
  } else {
    log::error(kTarget, "Failed to remove container {}.", name);
  }
}

Task<std::expected<void, EngineError>> DockerManager::pull_image(std::string image_name, std::string registry_prefix,
                                                                std::string username, std::string password) {
  // The prefix is glued on as given: prefix "host/" and image "app" give "host/app". The same
  // prefix is the server address in the credentials.
  std::string reference = registry_prefix + image_name;
  RegistryAuth auth{std::move(username), std::move(password), registry_prefix};
  log::info(kTarget, "Attempting to pull image: {}", image_name);
  auto pulled = co_await engine_.create_image(reference, std::move(auth));
  if (pulled) {
    log::info(kTarget, "Successfully pulled image: {}", image_name);
    co_return std::expected<void, EngineError>{};
  }
  const EngineError& e = pulled.error();
  // Only a status error has the engine's code and message to report; transport, decode and stream
  // errors are logged in their debug form.
  if (e.kind == EngineError::Kind::Status) {
    log::error(kTarget, "Failed to pull image: {}. Server responded with status code {}: {}", image_name, e.status,
               e.message);
  } else {
    log::error(kTarget, "Unexpected error while pulling image {}: {}", image_name, e.debug());
  }
  co_return std::unexpected(pulled.error());
}

Task<void> DockerManager::start_container(std::string program_id, ProgramLogsFresh program_logs_fresh) {
  auto found = co_await find_container(program_id);
  // No matching container, or a failed listing, means nothing is started and the program-logs flag
  // is not touched.
  if (!found) co_return;
  program_logs_fresh->set(false);
  log::info(kTarget, "Container with name {} exists, starting.", program_id);
  auto started = co_await engine_.start_container(program_id);
  if (!started) {
    log::error(kTarget, "Failed to start container {}: {}", program_id, started.error().to_string());
    co_return;
  }
  // Tailing resumes from the moment of the start, so earlier output is not sent again.
  const std::string now = std::to_string(time::now().unix_micros());
  // The saved position is the start time in Unix microseconds, as text. refresh_tailing is cleared
  // in the same update, so both change together.
  auto saved = co_await logs::modify_log_positions(program_id, [&](logs::LogPositions& p) {
    p.refresh_tailing = false;
    p.last_position[program_id] = logs::LogPositionData{now};
  });
  if (!saved) log::debug(kTarget, "Error saving log positions for program {}: {}", program_id, saved.error());
}

Task<void> DockerManager::stop_container(std::string program_id, ProgramLogsFresh program_logs_fresh) {
  auto found = co_await find_container(program_id);
  // Like start_container, this does nothing when no container has that name.
  if (!found) co_return;
  program_logs_fresh->set(false);
  log::info(kTarget, "Container with name {} exists, stopping.", program_id);
  // The outcome of a stop is not acted on: the program-logs restart already asked for covers it.
  (void)co_await engine_.stop_container(program_id);
}

}  // namespace orvelan::deploy
