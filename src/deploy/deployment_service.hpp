// DeploymentService: turns one deployment advisory into a running program. It refreshes the
// program channels, pulls the image and unpacks the code bundle side by side, replaces the
// program's container with a new one configured for the device, starts it, marks the deployment
// in the program's log stream, and reports every step and the outcome to the cloud as build logs.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_manager.hpp"
#include "cloud/agent_api.hpp"
#include "core/async.hpp"
#include "core/connection_mode.hpp"
#include "core/json.hpp"
#include "deploy/docker_manager.hpp"
#include "deploy/manifest.hpp"
#include "deploy/zip_manager.hpp"

namespace orvelan::deploy {

inline constexpr std::string_view kDeployTarget = "quelton::parts::deploy";

// The container's application directory as the engine mounts it.
inline constexpr std::string_view kAppMount = ":/usr/src/app:rw";

// The build-log texts (each goes out with the "[Agent] " prefix of the build-log call).
namespace build_log {
inline constexpr std::string_view kReceived = "Received deployment request. Agent version is {}.";
inline constexpr std::string_view kPulling =
    "Pulling down image from Orvelan's servers. This may take some time depending on their size.";
inline constexpr std::string_view kBundleFailed = "Deployment failed. Could not perform un-bundle step successfully.";
inline constexpr std::string_view kImageFailed = "Deployment failed. Could not perform image pull step successfully.";
// The failures below end a deployment as surely as the two above; the cloud is told the same way,
// so that the build does not stay in progress for ever.
inline constexpr std::string_view kProgramsFailed = "Deployment failed. Could not get device programs.";
inline constexpr std::string_view kCreateFailed = "Deployment failed. Could not create container.";
inline constexpr std::string_view kStartFailed = "Deployment failed. Could not start container.";
inline constexpr std::string_view kStopping = "Stopping existing program, if required.";
inline constexpr std::string_view kStarting = "Starting container {} on device.";
inline constexpr std::string_view kDone = "Done.";
}  // namespace build_log

struct DeploymentOptions {
  // Where the deployment marker's send runs on its own. Without a group it runs beside the
  // settling pause and the deployment waits for both.
  TaskGroup* tasks = nullptr;
  // Between starting the container and asking for the log tailing's restart.
  std::chrono::milliseconds settle_pause = std::chrono::seconds(3);
  // Bounds each cloud call of the deployment.
  std::chrono::milliseconds call_timeout = cloud::kApiCallTimeout;
};

// The hard real-time flag of `program_id` in the device program list: the last entry with that
// id decides; false when there is none.
bool hard_realtime_flag(const cloud::GetDeviceProgramsResponse& programs, std::string_view program_id);

// "<programs root>/<program id>:/usr/src/app:rw"
std::string program_bind(std::string_view program_id);

// The creation request's body: image, the four device-screen labels, the real-time command when
// asked for, and the host configuration (the bind, host network, restart always, privileged).
json::bj::object container_config(const DeploymentManifest& manifest, bool hard_realtime);

// "<RFC 3339 UTC time> ########### Deployment ID <build id> Deployed #############"
std::string deployment_marker(std::string_view build_id, std::chrono::system_clock::time_point now);

class DeploymentService {
 public:
  // `channel_manager` may be empty: the deployment then neither refreshes channels nor marks the
  // program's log stream.
  DeploymentService(std::shared_ptr<net::HttpEngine> http, DockerManager docker,
                    std::shared_ptr<channels::ChannelManager> channel_manager, ZipManager zip,
                    DeploymentOptions options = {});

  // Runs one deployment to its end; every outcome is reported through logs and build logs. The
  // returned task holds what it needs: the service may go before it ends.
  Task<void> deploy(DeploymentManifest manifest, ProgramLogsFresh program_logs_fresh) const;

  struct Parts;

 private:
  std::shared_ptr<const Parts> parts_;
};

}  // namespace orvelan::deploy
