// The cloud's channel grants (which program channels exist and where to open them) and the REST
// client that fetches them, behind a one-operation interface so that the channel manager can be
// handed any other source of grants.
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

namespace orvelan::channels {

inline constexpr std::string_view kApiTarget = "quelton::channel_manager::api";
inline constexpr std::string_view kGrantsPath = "/agent/authenticated/web-socket-channels";
inline constexpr std::chrono::milliseconds kGrantsCallTimeout = std::chrono::seconds(30);

// What a channel is for: its kind ("program-log-channel") and the program it serves.
struct ChannelType {
  std::string type;        // "type"
  std::string program_id;  // "programId"
  static std::expected<ChannelType, std::string> read(const json::bj::value& v);
};

// One channel the cloud grants. The URL may carry the channel's access credential in its query:
// it is opened as it stands and never logged.
struct ChannelGrant {
  std::string url;           // "url"
  std::string channel_name;  // "channelName"
  ChannelType channel_type;  // "channelType"
  static std::expected<ChannelGrant, std::string> read(const json::bj::value& v);
};

// The grant list as the cloud answers it: a JSON array of grants; one unreadable grant makes the
// whole answer unreadable.
std::expected<std::vector<ChannelGrant>, std::string> read_channel_grants(std::string_view text);

class ChannelApiProvider {
 public:
  virtual ~ChannelApiProvider() = default;
  // The grants, in the order the cloud listed them; nothing when they cannot be obtained (the
  // provider has logged why). Safe to call from several tasks at once.
  virtual Task<std::optional<std::vector<ChannelGrant>>> get_channel_grants() = 0;
};

// Fetches the grants from the cloud API with the agent's credentials.
class ChannelApiClient final : public ChannelApiProvider {
 public:
  // Reads the agent id and secret from `config` once (missing keys end the agent, as for every
  // cloud client) and takes the API base URL from the build settings.
  ChannelApiClient(const AgentConfig& config, std::shared_ptr<net::HttpEngine> http = nullptr,
                   std::chrono::milliseconds call_timeout = kGrantsCallTimeout);
  static std::shared_ptr<ChannelApiClient> create(const AgentConfig& config,
                                                  std::shared_ptr<net::HttpEngine> http = nullptr);

  Task<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override;

 private:
  std::string base_url_;
  std::string agent_id_;
  std::string agent_secret_;
  net::HttpClient http_;
  std::chrono::milliseconds call_timeout_;
};

}  // namespace orvelan::channels
