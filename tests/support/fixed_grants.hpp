// A grant provider that always answers the same list: the channel manager without the cloud, for
// tests and benchmarks that drive channels against the fake channel server.
#pragma once
#include <vector>

#include "channels/channel_manager.hpp"

namespace orvelan::test {

class FixedGrants final : public channels::ChannelApiProvider {
 public:
  explicit FixedGrants(std::vector<channels::ChannelGrant> g) : grants_(std::move(g)) {}
  Task<std::optional<std::vector<channels::ChannelGrant>>> get_channel_grants() override { co_return grants_; }

 private:
  const std::vector<channels::ChannelGrant> grants_;
};

}  // namespace orvelan::test
