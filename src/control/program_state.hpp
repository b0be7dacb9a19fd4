// The program-state report: which of the cloud's programs exist on the device and in what state,
// built afresh from the engine's listing and the cloud's program list and posted to the cloud.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cloud/agent_api.hpp"
#include "core/async.hpp"
#include "deploy/docker_manager.hpp"

namespace orvelan::control {

inline constexpr std::string_view kNotDeployed = "not-deployed";

struct ProgramOverview {
  std::string id;
  std::string name;
  std::string state;
  std::optional<std::int64_t> created_at;  // "createdAt", null when unknown
};

struct ProgramOverviewResponse {
  std::vector<ProgramOverview> programs;
  // Compact JSON: {"programs":[{"id":…,"name":…,"state":…,"createdAt":…},…]}
  std::string to_json() const;
};

// One entry per program of the cloud's list, in its order; a program without a container is
// "not-deployed". Containers the cloud does not list are left out.
ProgramOverviewResponse build_program_overview(const std::vector<cloud::DeviceProgram>& programs,
                                               const deploy::ContainerListing& listing);

// Builds and sends one report; every failure is logged or dropped, none ends the caller.
Task<void> send_local_program_state_to_cloud(std::shared_ptr<net::HttpEngine> http = nullptr);
Task<std::expected<void, std::string>> push_local_programs_state_to_cloud(ProgramOverviewResponse report,
                                                                          std::shared_ptr<net::HttpEngine> http = nullptr);

}  // namespace orvelan::control
