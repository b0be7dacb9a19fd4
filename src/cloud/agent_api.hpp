// AgentApi: the cloud REST API client (request conventions, device authorization, device
// programs) and the build reports of a deployment.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cloud/system_info.hpp"
#include "core/async.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

namespace orvelan::cloud {

inline constexpr std::string_view kApiTarget = "quelton::parts::api";
inline constexpr std::string_view kBuildLogTarget = "quelton::parts::api::add_build_log";

struct CommandAndControlChannelResponse {
  std::string channel;
  std::string token;
  static std::expected<CommandAndControlChannelResponse, std::string> read(const json::bj::value& v);
};
struct RudavuvTunnelResponse {
  std::string consumer_token;  // "consumerToken"
  std::string producer_token;  // "producerToken"
  static std::expected<RudavuvTunnelResponse, std::string> read(const json::bj::value& v);
};
struct AuthorizeResponse {
  CommandAndControlChannelResponse command_and_control_channel;
  RudavuvTunnelResponse rudavuv_tunnel;
  static std::expected<AuthorizeResponse, std::string> read(const json::bj::value& v);
};

// The cloud's explanation that comes with a 401 answer.
struct AuthorizeError {
  std::string message;
  static std::expected<AuthorizeError, std::string> read(const json::bj::value& v);
};

struct DeviceProgram {
  std::string id;
  std::string name;
  bool hard_realtime = false;  // "hardRealtime"
  static std::expected<DeviceProgram, std::string> read(const json::bj::value& v);
};
struct GetDeviceProgramsResponse {
  std::vector<DeviceProgram> programs;
  static std::expected<GetDeviceProgramsResponse, std::string> read(const json::bj::value& v);
};

class AgentApi {
 public:
  // Holds a configuration snapshot and its own HTTP client handle.
  AgentApi(AgentConfig config, net::HttpClient http);
  // A fresh configuration snapshot and a new client handle.
  static AgentApi create();

  Task<std::optional<AuthorizeResponse>> authorize();
  Task<std::optional<GetDeviceProgramsResponse>> get_device_programs();

  // The shared conventions: base URL + path, the two JSON headers and, for paths under
  // "/agent/authenticated/", the Agent-Id and Agent-Secret headers.
  net::HttpRequest make_request(std::string method, std::string path, std::optional<std::string> body = {}) const;
  const AgentConfig& config() const { return config_; }
  net::HttpClient& http() { return http_; }

  // Where authorize() reads the device facts; the system's own locations unless changed (tests).
  void set_device_facts_source(DeviceFactsSource source) { facts_ = std::move(source); }

  // The authorization body: the eight string members in name order. Carries the agent secret:
  // it is sent, never logged.
  std::string authorization_body(std::string operating_system, std::string machine_id, std::string device_info,
                                 std::string kernel_config) const;

 private:
  AgentConfig config_;
  net::HttpClient http_;
  DeviceFactsSource facts_;
};

// Sends one build log line ("[Agent] " + message); on an accepted error line also marks the
// build as failed. The error is the transport failure that kept the line from being sent.
Task<std::expected<void, std::string>> add_log_to_build_deployment(std::string build_id, std::string message,
                                                                   bool is_error);
Task<void> mark_build_deployment_as_failed(std::string build_id);
Task<std::expected<void, std::string>> mark_build_deployment_as_completed(std::string build_id);

}  // namespace orvelan::cloud
