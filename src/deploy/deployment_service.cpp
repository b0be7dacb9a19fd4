// The deployment pipeline: one awaited run per advisory, its steps in a fixed order, each step and
// the outcome reported to the cloud as build logs of the manifest's build.
#include "deploy/deployment_service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/blocking.hpp"
#include "core/build_settings.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "net/http_client.hpp"

namespace orvelan::deploy {

namespace {
using namespace asio::experimental::awaitable_operators;
}  // namespace

struct DeploymentService::Parts {
  std::shared_ptr<net::HttpEngine> http;
  DockerManager docker;
  std::shared_ptr<channels::ChannelManager> channel_manager;
  ZipManager zip;
  DeploymentOptions options;
};

bool hard_realtime_flag(const cloud::GetDeviceProgramsResponse& programs, std::string_view program_id) {
  bool flag = false;
  for (const auto& p : programs.programs) {
    if (p.id == program_id) flag = p.hard_realtime;
  }
  return flag;
}

std::string program_bind(std::string_view program_id) {
  return ZipManager::ensure_trailing_slash(settings::programs_dir()) + std::string(program_id) + std::string(kAppMount);
}

json::bj::object container_config(const DeploymentManifest& manifest, bool hard_realtime) {
  const auto& access = manifest.accessibility;
  json::bj::object labels;
  labels["ovl.app.isVisible"] = access.is_visible_on_device_app_screen ? "true" : "false";
  labels["ovl.app.appUrl"] = access.device_screen_app_url.value_or("none");
  labels["ovl.app.appIcon"] = access.app_icon.value_or("none");
  labels["ovl.app.appName"] = manifest.program.name;

  json::bj::object host;
  host["Binds"] = json::bj::array{json::bj::string(program_bind(manifest.program.id))};
  host["NetworkMode"] = "host";
  host["RestartPolicy"] = json::bj::object{{"Name", "always"}, {"MaximumRetryCount", 0}};
  host["Privileged"] = true;

  json::bj::object config;
  config["Image"] = ZipManager::ensure_trailing_slash(manifest.registry.host) + manifest.program.image_name;
  config["Labels"] = std::move(labels);
  if (hard_realtime) config["Cmd"] = json::bj::array{"chrt", "-r", "99", "python", "-u", "./init.py"};
  config["HostConfig"] = std::move(host);
  return config;
}

std::string deployment_marker(std::string_view build_id, std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  time::Instant instant{seconds.count(), static_cast<std::uint32_t>((since_epoch - seconds).count())};
  return fmt::format("{} ########### Deployment ID {} Deployed #############", time::format_rfc3339_auto(instant),
                     build_id);
}

DeploymentService::DeploymentService(std::shared_ptr<net::HttpEngine> http, DockerManager docker,
                                     std::shared_ptr<channels::ChannelManager> channel_manager, ZipManager zip,
                                     DeploymentOptions options)
    : parts_(std::make_shared<const Parts>(
          Parts{std::move(http), std::move(docker), std::move(channel_manager), std::move(zip), options})) {}

namespace {

using Parts = DeploymentService::Parts;

// A build log whose request cannot go out is dropped here: the call has nothing more to say, and
// the deployment goes on either way (a refusal by the cloud is logged inside the call).
Task<void> build_log_line(const Parts& p, const std::string& build_id, std::string message, bool is_error = false) {
  (void)co_await cloud::add_log_to_build_deployment(p.http, build_id, std::move(message), is_error,
                                                    p.options.call_timeout);
}

Task<void> send_marker(std::shared_ptr<channels::ChannelManager> channel_manager, std::string program_id,
                       std::string line) {
  auto sent = co_await channels::send_log(*channel_manager, std::move(program_id), std::move(line));
  if (!sent) log::debug(kDeployTarget, "Error while sending log: {}", sent.error().debug());
}

Task<void> run_deployment(std::shared_ptr<const Parts> parts, DeploymentManifest manifest, ProgramLogsFresh fresh) {
  const Parts& p = *parts;
  DockerManager docker = p.docker;
  const std::string& build_id = manifest.build_id;
  const std::string& program_id = manifest.program.id;

  // The device programs, for the program's real-time flag.
  std::optional<cloud::GetDeviceProgramsResponse> programs;
  {
    cloud::AgentApi api(AgentConfig::load(), net::HttpClient(p.http), p.options.call_timeout);
    programs = co_await api.get_device_programs();
  }
  if (!programs) {
    log::error(kDeployTarget, "Could not get device programs.");
    co_await build_log_line(p, build_id, std::string(build_log::kProgramsFailed), true);
    co_return;
  }

  // The device name the cloud gives, kept in the configuration file (a durable write).
  // (Captured by reference: GCC 12 copies a by-value capture of a string into the pool's
  // coroutine frame bitwise.)
  co_await blocking::run([&manifest] { AgentConfig::load().set_device_name(manifest.device_name); });

  const bool hard_realtime = hard_realtime_flag(*programs, program_id);
  log::info(kDeployTarget, "Accessibility set: {}", manifest.accessibility.is_visible_on_device_app_screen);

  // The program's log channel may have been granted with this deployment.
  log::info(kDeployTarget, "Fetching new program channels.");
  if (p.channel_manager) {
    auto updated = co_await p.channel_manager->update_managed_channels(fresh);
    if (!updated) {
      // Without a channel the program still runs; its output reaches the cloud once the
      // periodic refresh opens the channel.
      log::error(kDeployTarget, "Unable to update managed channels");
      log::debug(kDeployTarget, "Channel update failed: {}", updated.error().debug());
    }
  }

  log::info(kDeployTarget, "Starting to process deployment manifest");
  const std::string registry_prefix = ZipManager::ensure_trailing_slash(manifest.registry.host);
  co_await build_log_line(p, build_id, fmt::format(fmt::runtime(build_log::kReceived), settings::kVersion));
  co_await build_log_line(p, build_id, std::string(build_log::kPulling));

  // Bundle and image side by side; both run to their end. The unpacked bundle takes the program
  // directory's place only once the image is there too: a failed pull leaves the running
  // program's code as it was.
  enum : int { kPulling = 0, kPulled = 1, kPullFailed = 2 };
  auto pull_state = std::make_shared<WatchCell<int>>(kPulling);
  bool bundle_held_back = false;
  ZipManager::CommitGate gate = [pull_state, &bundle_held_back]() -> Task<bool> {
    auto rx = pull_state->subscribe();
    while (rx.borrow() == kPulling) {
      if (!co_await rx.changed()) co_return false;
    }
    const bool go = pull_state->get() == kPulled;
    if (!go) bundle_held_back = true;
    co_return go;
  };
  auto pull = [&]() -> Task<std::expected<void, EngineError>> {
    auto r = co_await docker.pull_image(manifest.program.image_name, registry_prefix, manifest.registry.username,
                                        manifest.registry.password);
    pull_state->set(r ? kPulled : kPullFailed);
    co_return r;
  };
  auto [bundled, pulled] =
      co_await (p.zip.download_and_extract_zip(manifest.program.bundle_url, program_id, gate) && pull());

  // A bundle failure is the one reported when both failed; a bundle held back for the image's
  // failure is the image's.
  if (!bundled && !bundle_held_back) {
    co_await build_log_line(p, build_id, std::string(build_log::kBundleFailed), true);
    co_return;
  }
  if (!pulled) {
    co_await build_log_line(p, build_id, std::string(build_log::kImageFailed), true);
    co_return;
  }

  co_await build_log_line(p, build_id, std::string(build_log::kStopping));
  co_await docker.remove_container(program_id, fresh);

  log::info(kDeployTarget, "Setting bind path to {}", program_bind(program_id));
  if (hard_realtime) log::info(kDeployTarget, "Hard realtime enabled.");
  json::bj::object config = container_config(manifest, hard_realtime);

  auto created = co_await docker.engine().create_container(program_id, std::move(config));
  if (!created) {
    log::error(kDeployTarget, "Failed to create container: {}", created.error().to_string());
    co_await build_log_line(p, build_id, std::string(build_log::kCreateFailed), true);
    co_return;
  }
  co_await build_log_line(p, build_id, fmt::format(fmt::runtime(build_log::kStarting), *created));

  auto started = co_await docker.engine().start_container(program_id);
  if (!started) {
    log::error(kDeployTarget, "Failed to start container: {}", started.error().to_string());
    co_await build_log_line(p, build_id, std::string(build_log::kStartFailed), true);
    co_return;
  }
  log::info(kDeployTarget, "Container started successfully.");

  // The marker goes to the program's channel, if one is open, as a line of its log.
  if (p.channel_manager) {
    auto marker = send_marker(p.channel_manager, program_id, deployment_marker(build_id, std::chrono::system_clock::now()));
    if (p.options.tasks != nullptr) {
      p.options.tasks->spawn(std::move(marker), "deployment marker", kDeployTarget);
      co_await sleep_for(p.options.settle_pause);
    } else {
      co_await (std::move(marker) && sleep_for(p.options.settle_pause));
    }
  } else {
    co_await sleep_for(p.options.settle_pause);
  }

  // The log tailing restarts and picks up the new container.
  fresh->set(false);

  // The completion report logs its own outcome; a request that cannot go out is dropped.
  co_await build_log_line(p, build_id, std::string(build_log::kDone));
  (void)co_await cloud::mark_build_deployment_as_completed(p.http, build_id, p.options.call_timeout);
}

}  // namespace

Task<void> DeploymentService::deploy(DeploymentManifest manifest, ProgramLogsFresh program_logs_fresh) const {
  return run_deployment(parts_, std::move(manifest), std::move(program_logs_fresh));
}

}  // namespace orvelan::deploy
