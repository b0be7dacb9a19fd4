// The coordinator's link to the cloud API: its creation from the configuration and the
// authorization that yields the consumer link's credentials. Kept apart so that code driving
// CommandControl with its own authorization does not pull in the cloud client.
#include "cloud/agent_api.hpp"
#include "control/command_control.hpp"

namespace orvelan::control {

Task<std::optional<ApiSocketCreds>> authenticate_to_cloud(std::shared_ptr<net::HttpEngine> http) {
  auto api = cloud::AgentApi::create(std::move(http));
  auto reply = co_await api.authorize();
  if (!reply) co_return std::nullopt;
  co_return ApiSocketCreds{reply->command_and_control_channel.channel, reply->command_and_control_channel.token};
}

CommandControl CommandControl::create(CommandControlHooks hooks, std::shared_ptr<net::HttpEngine> http) {
  // Nothing here reads the snapshot again: every operation loads its own when it runs; loading it
  // now stops start-up on a missing or malformed file.
  (void)AgentConfig::load();
  if (!hooks.authenticate) hooks.authenticate = [http] { return authenticate_to_cloud(http); };
  return CommandControl(std::move(hooks));
}

}  // namespace orvelan::control
