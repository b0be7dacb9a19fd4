// DockerManager: the agent's small layer over the container engine for whole programs (a program
// is the container named after its id): listing, image pulls, start, stop and removal, telling
// the program-logs machinery whenever the set of running containers changes.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/connection_mode.hpp"
#include "deploy/engine_client.hpp"

namespace orvelan::deploy {

struct ProgramStatus {
  std::optional<std::int64_t> created;  // the engine's "Created", Unix seconds
  std::string name;                     // the container name without leading slashes
  std::string state;                    // the engine's "State": "running", "exited", …
  friend bool operator==(const ProgramStatus&, const ProgramStatus&) = default;
};

// Program id (the container's first name without its leading slashes) to its status.
using ContainerListing = std::map<std::string, ProgramStatus>;

// True when one of the container's names is "/" followed by the program id.
bool container_matches(const ContainerSummary& c, std::string_view program_id);
// Builds the listing from the engine's answer; of two containers with the same key the first
// one wins, and containers without a name or a state are left out.
ContainerListing to_listing(const std::vector<ContainerSummary>& containers);

class DockerManager {
 public:
  static constexpr std::chrono::milliseconds kRemovalPause{8000};

  explicit DockerManager(EngineClient engine, std::chrono::milliseconds removal_pause = kRemovalPause);
  // Over an engine client at the local default address, its requests on `http`.
  static DockerManager local_defaults(std::shared_ptr<net::HttpEngine> http = nullptr);

  EngineClient& engine() { return engine_; }
  std::chrono::milliseconds removal_pause() const { return removal_pause_; }

  // Nothing to do today; kept as the start-up hook for warming the engine's caches.
  Task<std::expected<void, std::string>> prewarm_local_docker_cache();
  Task<std::expected<ContainerListing, EngineError>> list_containers();
  // Every failure is logged, none is returned.
  Task<void> remove_container(std::string name, ProgramLogsFresh program_logs_fresh);
  Task<std::expected<void, EngineError>> pull_image(std::string image_name, std::string registry_prefix,
                                                   std::string username, std::string password);
  Task<void> start_container(std::string program_id, ProgramLogsFresh program_logs_fresh);
  Task<void> stop_container(std::string program_id, ProgramLogsFresh program_logs_fresh);

 private:
  Task<std::optional<ContainerSummary>> find_container(std::string program_id);

  EngineClient engine_;
  std::chrono::milliseconds removal_pause_;
};

}  // namespace orvelan::deploy
