// AgentApi: the cloud REST API client (request conventions, device authorization, device
// programs) and the build reports of a deployment.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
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

// Every cloud call ends within this bound (the authorization within its own, shorter one); a call
// that runs out of time takes its usual failure path.
inline constexpr std::chrono::milliseconds kApiCallTimeout = std::chrono::seconds(120);
// The largest answer the cloud API is read for; a larger one fails the call.
inline constexpr std::size_t kMaxApiAnswer = 16u << 20;
// How much of a refusal's body a log record shows.
inline constexpr std::size_t kMaxLoggedBody = 512;

// A refusal's body as a log record shows it: made valid UTF-8, control characters escaped
// ("\n", "\x1b", ...) so that the record stays one line, and cut to kMaxLoggedBody bytes with
// "…" after a cut.
std::string body_for_log(std::string_view body);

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
  // Holds a configuration snapshot and its own HTTP client handle; `call_timeout` bounds each call.
  AgentApi(AgentConfig config, net::HttpClient http, std::chrono::milliseconds call_timeout = kApiCallTimeout);
  // A fresh configuration snapshot and a new client handle on `http`.
  static AgentApi create(std::shared_ptr<net::HttpEngine> http = nullptr);

  Task<std::optional<AuthorizeResponse>> authorize();
  Task<std::optional<GetDeviceProgramsResponse>> get_device_programs();

  // The shared conventions: base URL + path, the two JSON headers and, for paths under
  // "/agent/authenticated/", the Agent-Id and Agent-Secret headers; the call's time bound and
  // answer bound. Every cloud call carries the agent's credentials (in these headers, or in the
  // authorization's body) and cannot work without them, so a redirect to an origin other than the
  // API's fails the call instead of being followed without them.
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
  std::chrono::milliseconds call_timeout_;
  DeviceFactsSource facts_;
};

// Sends one build log line ("[Agent] " + message); on an accepted error line also marks the
// build as failed. The error is the transport failure that kept the line from being sent. Each
// report reads the configuration afresh and makes its own client handle on `http`.
Task<std::expected<void, std::string>> add_log_to_build_deployment(std::shared_ptr<net::HttpEngine> http,
                                                                   std::string build_id, std::string message,
                                                                   bool is_error,
                                                                   std::chrono::milliseconds call_timeout = kApiCallTimeout);
Task<void> mark_build_deployment_as_failed(std::shared_ptr<net::HttpEngine> http, std::string build_id,
                                           std::chrono::milliseconds call_timeout = kApiCallTimeout);
Task<std::expected<void, std::string>> mark_build_deployment_as_completed(
    std::shared_ptr<net::HttpEngine> http, std::string build_id,
    std::chrono::milliseconds call_timeout = kApiCallTimeout);

}  // namespace orvelan::cloud
