// The channel-grant client: one GET with the agent's credentials, read strictly.
#include "channels/channel_api.hpp"

#include <fmt/format.h>

#include "cloud/agent_api.hpp"
#include "core/build_settings.hpp"
#include "core/log.hpp"

namespace orvelan::channels {

// Both fields must be present; any failure `finish` reports comes back as the error text.
std::expected<ChannelType, std::string> ChannelType::read(const json::bj::value& v) {
  ChannelType r;
  json::RecordReader reader(v, "struct ChannelType", 2);
  reader.required("type", r.type).required("programId", r.program_id);
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return r;
}

// `channelType` is a nested record, so a fault inside it fails the whole grant.
std::expected<ChannelGrant, std::string> ChannelGrant::read(const json::bj::value& v) {
  ChannelGrant r;
  json::RecordReader reader(v, "struct ChannelGrant", 3);
  reader.required("url", r.url).required("channelName", r.channel_name).required("channelType", r.channel_type);
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return r;
}

std::expected<std::vector<ChannelGrant>, std::string> read_channel_grants(std::string_view text) {
  return json::read_text<std::vector<ChannelGrant>>(text);
}

// The id and secret are copied once here, so later changes to `config` are not seen by this
// client.
ChannelApiClient::ChannelApiClient(const AgentConfig& config, std::shared_ptr<net::HttpEngine> http,
                                   std::chrono::milliseconds call_timeout)
    : base_url_(settings::api_url()),
      agent_id_(config.get_agent_id()),
      agent_secret_(config.get_agent_secret()),
      http_(std::move(http)),
      call_timeout_(call_timeout) {}

// Uses the default call timeout, kGrantsCallTimeout.
std::shared_ptr<ChannelApiClient> ChannelApiClient::create(const AgentConfig& config,
                                                           std::shared_ptr<net::HttpEngine> http) {
  return std::make_shared<ChannelApiClient>(config, std::move(http));
}

// The request URL is the base URL with kGrantsPath appended, and the body the client accepts is
// capped at cloud::kMaxApiAnswer.
Task<std::optional<std::vector<ChannelGrant>>> ChannelApiClient::get_channel_grants() {
  net::HttpRequest req;
  req.method = "GET";
  req.url = fmt::format("{}{}", base_url_, kGrantsPath);
  req.headers = {{"Accept", "application/json"}, {"Agent-ID", agent_id_}, {"Agent-Secret", agent_secret_}};
  req.timeout = call_timeout_;
  req.max_body = cloud::kMaxApiAnswer;
  // The request carries the agent's credentials: they go to the API's origin and nowhere else.
  req.stay_on_origin = true;
  auto resp = co_await http_.request(std::move(req));
  // A transport failure, a body that does not read and an error status all end in nothing; only
  // the log tells them apart.
  if (!resp) {
    log::error(kApiTarget, "Failed to send request: {}", resp.error().message);
    co_return std::nullopt;
  }
  // Any status from 200 to 299 counts as success, and its body must read as a grant list.
  if (resp->status >= 200 && resp->status <= 299) {
    auto grants = read_channel_grants(resp->body);
    if (!grants) {
      log::error(kApiTarget, "Failed to deserialize response: {}", grants.error());
      co_return std::nullopt;
    }
    co_return std::move(*grants);
  }
  // The body is logged only through cloud::body_for_log, beside the status text.
  log::error(kApiTarget, "Get channel grants API call failed with status {}: Response body: {}",
             net::status_text(resp->status), cloud::body_for_log(resp->body));
  co_return std::nullopt;
}

}  // namespace orvelan::channels
