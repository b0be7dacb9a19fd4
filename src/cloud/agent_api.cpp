// The cloud REST client: request conventions, device authorization, the device program list and
// the build reports of a deployment.
#include "cloud/agent_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/build_settings.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace orvelan::cloud {
namespace {

// Builds and sends the agent's REST calls to the cloud. make_request adds the shared conventions
// to each call: JSON headers, credentials on authenticated paths, time and size bounds. authorize
// gathers device facts and posts them with the credentials in the body, get_device_programs
// fetches the program list, and both turn every failure into an empty optional. The build reports
// build a fresh AgentApi per call and share send_build_outcome for the failed and completed
// markers. body_for_log makes refusal bodies fit a single log line.
constexpr std::string_view kAuthenticatedPrefix = "/agent/authenticated/";
// authorize uses the smaller of this and the instance's call timeout, so a shorter call_timeout
// still wins.
constexpr auto kAuthorizeTimeout = std::chrono::seconds(30);

// Zero-pads to at least three digits, so 404 stays "404" and 7 becomes "007".
std::string three_digits(int status) { return fmt::format("{:03}", status); }

// The add-log body, with the members buildId, buildLogType and message.
struct BuildLogRequest {
  std::string build_id;
  std::string build_log_type;
  std::string message;
  std::string write() const {
    json::bj::object o;
    o["buildId"] = build_id;
    o["buildLogType"] = build_log_type;
    o["message"] = message;
    return json::serialize(o);
  }
};

// Both set-status paths take only the build id as their body.
std::string build_status_change_request(const std::string& build_id) {
  json::bj::object o;
  o["buildId"] = build_id;
  return json::serialize(o);
}

enum class Outcome { Failed, Completed };

// Each build report makes a fresh configuration snapshot and client handle for itself.
Task<std::expected<void, std::string>> send_build_outcome(std::shared_ptr<net::HttpEngine> http, std::string build_id,
                                                          Outcome outcome, std::chrono::milliseconds call_timeout) {
  AgentApi api(AgentConfig::load(), net::HttpClient(std::move(http)), call_timeout);
  const bool failed = outcome == Outcome::Failed;
  auto resp = co_await api.http().request(api.make_request(
      "POST", failed ? "/agent/authenticated/builds/set-status/failed" : "/agent/authenticated/builds/set-status/completed",
      build_status_change_request(build_id)));
  if (!resp) co_return std::unexpected(resp.error().message);
  // Any status the cloud answered with, accepted or refused, ends in success; only the transport
  // error above reaches the caller, and a refusal is just logged with its padded status and
  // escaped body.
  if (resp->status == 200) {
    if (failed) {
      log::info(kBuildLogTarget, "Informed cloud of build deployment failure.");
    } else {
      log::info(kBuildLogTarget, "Informed cloud of build deployment completion.");
    }
  } else {
    const std::string status = three_digits(resp->status);
    const std::string body = body_for_log(resp->body);
    if (failed) {
      log::error(kBuildLogTarget, "Could not inform cloud of build deployment failure; {}, {}.", status, body);
    } else {
      log::error(kBuildLogTarget, "Could not inform cloud of build deployment completion; {}, {}.", status, body);
    }
  }
  co_return std::expected<void, std::string>{};
}

// Newline, carriage return and tab get short escapes; any other value becomes two lowercase hex
// digits, such as 0x1b giving "\x1b". Callers only pass values below 0x100, so two digits always
// suffice.
void append_escaped(std::string& out, char32_t c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: out += fmt::format("\\x{:02x}", static_cast<unsigned>(c)); break;
  }
}

}  // namespace

// Walks the lossy-converted text one UTF-8 sequence at a time, escaping control characters and
// stopping at the byte bound.
std::string body_for_log(std::string_view body) {
  const std::string text = utf8::to_lossy(body);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The sequence length comes from the lead byte, since lossy conversion leaves only valid UTF-8
    // and every step lands on a sequence start. For example, "é" is C3 A9, and its lead byte C3
    // gives a length of 2.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::string unit;
    // C0 controls and DEL are one byte each, so a newline (0x0A) becomes "\n" and the walk moves
    // on by one.
    if (lead < 0x20 || lead == 0x7F) {
      append_escaped(unit, lead);
    } else if (lead == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F, the C1 control characters.
      append_escaped(unit, static_cast<unsigned char>(text[i + 1]));
    } else {
      unit = text.substr(i, len);
    }
    // The cut is checked per whole unit, so a multibyte character or an escape is never split.
    // With 600 bytes of 'a', the output is 512 of them followed by the ellipsis, which adds three
    // bytes beyond the bound.
    if (out.size() + unit.size() > kMaxLoggedBody) {
      out += "…";
      return out;
    }
    out += unit;
    i += len;
  }
  return out;
}

// Each reader gets the record's name and the number of members it lists; required reads chain, and
// finish reports any reading error as the result.
std::expected<CommandAndControlChannelResponse, std::string> CommandAndControlChannelResponse::read(
    const json::bj::value& v) {
  CommandAndControlChannelResponse r;
  json::RecordReader reader(v, "struct CommandAndControlChannelResponse", 2);
  reader.required("channel", r.channel).required("token", r.token);
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return r;
}

std::expected<RudavuvTunnelResponse, std::string> RudavuvTunnelResponse::read(const json::bj::value& v) {
  RudavuvTunnelResponse r;
  json::RecordReader reader(v, "struct RudavuvTunnelResponse", 2);
  reader.required("consumerToken", r.consumer_token).required("producerToken", r.producer_token);
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return r;
}

std::expected<AuthorizeResponse, std::string> AuthorizeResponse::read(const json::bj::value& v) {
  AuthorizeResponse r;
  json::RecordReader reader(v, "struct AuthorizeResponse", 2);
  reader.required("commandAndControlChannel", r.command_and_control_channel).required("rudavuvTunnel", r.rudavuv_tunnel);
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return r;
}

std::expected<AuthorizeError, std::string> AuthorizeError::read(const json::bj::value& v) {
  AuthorizeError r;
  json::RecordReader reader(v, "struct AuthorizeError", 1);
  reader.required("message", r.message);
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return r;
}

std::expected<DeviceProgram, std::string> DeviceProgram::read(const json::bj::value& v) {
  DeviceProgram r;
  json::RecordReader reader(v, "struct DeviceProgram", 3);
  reader.required("id", r.id).required("name", r.name).required("hardRealtime", r.hard_realtime);
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return r;
}

std::expected<GetDeviceProgramsResponse, std::string> GetDeviceProgramsResponse::read(const json::bj::value& v) {
  GetDeviceProgramsResponse r;
  json::RecordReader reader(v, "struct GetDeviceProgramsResponse", 1);
  reader.required("programs", r.programs);
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return r;
}

AgentApi::AgentApi(AgentConfig config, net::HttpClient http, std::chrono::milliseconds call_timeout)
    : config_(std::move(config)), http_(std::move(http)), call_timeout_(call_timeout) {}

// The call timeout is left at kApiCallTimeout.
AgentApi AgentApi::create(std::shared_ptr<net::HttpEngine> http) {
  return AgentApi(AgentConfig::load(), net::HttpClient(std::move(http)));
}

// Only paths with the "/agent/authenticated/" prefix get credential headers. "/agent/authenticate"
// does not match it and carries the credentials in its body instead.
net::HttpRequest AgentApi::make_request(std::string method, std::string path, std::optional<std::string> body) const {
  net::HttpRequest req;
  req.method = std::move(method);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (path.starts_with(kAuthenticatedPrefix)) {
    req.headers.emplace_back("Agent-Id", config_.get_agent_id());
    req.headers.emplace_back("Agent-Secret", config_.get_agent_secret());
  }
  req.url = settings::api_url() + path;
  req.body = std::move(body);
  req.timeout = call_timeout_;
  req.max_body = kMaxApiAnswer;
  req.stay_on_origin = true;
  return req;
}

std::string AgentApi::authorization_body(std::string operating_system, std::string machine_id,
                                         std::string device_info, std::string kernel_config) const {
  // A sorted map gives the members in name order whatever order they are gathered in.
  std::map<std::string, std::string> members{
      {"agentId", config_.get_agent_id()},
      {"agentSecret", config_.get_agent_secret()},
      {"agentVersion", settings::kVersion},
      {"architecture", settings::architecture()},
      {"deviceInfo", std::move(device_info)},
      {"kernelConfig", std::move(kernel_config)},
      {"machineId", std::move(machine_id)},
      {"operatingSystem", std::move(operating_system)},
  };
  json::bj::object o;
  for (auto& [name, value] : members) o[name] = std::move(value);
  return json::serialize(o);
}

// A failure at any step short of the request leaves the matching fields empty and still sends the
// authorization.
Task<std::optional<AuthorizeResponse>> AgentApi::authorize() {
  std::string operating_system = get_operating_system_name(facts_);
  std::string machine_id = get_machine_id(facts_);

  std::string device_info;
  std::string kernel_config;
  // Uses the configured kernel facts when set, otherwise the running system's.
  const auto& kernel = facts_.kernel_facts ? facts_.kernel_facts : system_info::KernelFacts::process();
  auto uname = co_await kernel->uname_info();
  if (!uname) {
    log::debug(kApiTarget, "Error fetching uname info: {}", uname.error());
  } else {
    device_info = std::move(uname->first);
    // The kernel config is read only after uname succeeds, using uname's second part and the boot
    // directory. When it fails, kernel_config stays empty and the failure is only logged at debug
    // level.
    auto config = kernel->kernel_config(uname->second, facts_.boot_dir);
    if (config) {
      kernel_config = std::move(*config);
    } else {
      log::debug(kApiTarget, "{}", config.error());
    }
  }

  auto req = make_request("POST", "/agent/authenticate",
                          authorization_body(std::move(operating_system), std::move(machine_id),
                                             std::move(device_info), std::move(kernel_config)));
  // With the default 120 s call timeout this gives 30 s; with a 10 s call timeout it gives 10 s.
  req.timeout = std::min<std::chrono::milliseconds>(kAuthorizeTimeout, call_timeout_);
  auto resp = co_await http_.request(std::move(req));
  // Unreachable cloud: the online check retries on its own period, nothing to report here.
  if (!resp) co_return std::nullopt;

  if (resp->status == 200) {
    // A body of another shape is no result; its reading error is not logged, since it may quote
    // the tokens the answer carries.
    auto r = json::read_text<AuthorizeResponse>(resp->body);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }
  // A 401 logs the cloud's message only when the body parses as AuthorizeError. Other statuses log
  // the padded status and the API URL, all at debug level.
  if (resp->status == 401) {
    if (auto e = json::read_text<AuthorizeError>(resp->body)) log::debug(kApiTarget, "Error: {}", e->message);
    co_return std::nullopt;
  }
  log::debug(kApiTarget, "Error: {}, {}. Dest: {}", three_digits(resp->status), compose(ErrorCode::AuthenticationError),
             settings::api_url());
  co_return std::nullopt;
}

// Unlike authorize, failures here are logged at error level. A transport failure is reported as an
// authentication error, and a 200 with an unreadable body gives an empty optional without a
// record.
Task<std::optional<GetDeviceProgramsResponse>> AgentApi::get_device_programs() {
  auto resp = co_await http_.request(make_request("GET", "/agent/authenticated/programs"));
  if (!resp) {
    log::error(kApiTarget, "Error: {}", compose(ErrorCode::AuthenticationError));
    co_return std::nullopt;
  }
  if (resp->status == 200) {
    auto r = json::read_text<GetDeviceProgramsResponse>(resp->body);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }
  if (resp->status == 401) {
    if (auto e = json::read_text<AuthorizeError>(resp->body)) log::error(kApiTarget, "Error: {}", e->message);
    co_return std::nullopt;
  }
  log::error(kApiTarget, "Error: {}", compose(ErrorCode::AuthenticationError));
  co_return std::nullopt;
}

Task<std::expected<void, std::string>> add_log_to_build_deployment(std::shared_ptr<net::HttpEngine> http,
                                                                   std::string build_id, std::string message,
                                                                   bool is_error, std::chrono::milliseconds call_timeout) {
  // The engine handle is copied rather than moved, because an accepted error line needs it again
  // to mark the build as failed.
  AgentApi api(AgentConfig::load(), net::HttpClient(http), call_timeout);
  // "disk full" as an error line is sent as type "error" with the message "[Agent] disk full"; a
  // non-error line uses type "info".
  BuildLogRequest line{build_id, is_error ? "error" : "info", fmt::format("[Agent] {}", message)};
  auto resp = co_await api.http().request(api.make_request("POST", "/agent/authenticated/builds/add-log", line.write()));
  if (!resp) co_return std::unexpected(resp.error().message);
  if (resp->status == 200) {
    log::info(kBuildLogTarget, "Informed cloud of build log message: {}", message);
    // Marking the build as failed follows only a 200 for an error line. That call's own outcome is
    // dropped, so it never changes this result.
    if (is_error) co_await mark_build_deployment_as_failed(std::move(http), std::move(build_id), call_timeout);
  } else {
    // A refused line is only reported: the deployment goes on and the build is not marked failed.
    log::error(kBuildLogTarget, "Could not inform cloud of build log message; {}, {}: {}", three_digits(resp->status),
               body_for_log(resp->body), message);
  }
  co_return std::expected<void, std::string>{};
}

Task<void> mark_build_deployment_as_failed(std::shared_ptr<net::HttpEngine> http, std::string build_id,
                                           std::chrono::milliseconds call_timeout) {
  // Not being able to send the outcome at all is dropped: the caller is already reporting an error.
  (void)co_await send_build_outcome(std::move(http), std::move(build_id), Outcome::Failed, call_timeout);
}

// Fails only when the completion could not be sent at all; a refused completion is logged and
// still counts as success.
Task<std::expected<void, std::string>> mark_build_deployment_as_completed(std::shared_ptr<net::HttpEngine> http,
                                                                          std::string build_id,
                                                                          std::chrono::milliseconds call_timeout) {
  co_return co_await send_build_outcome(std::move(http), std::move(build_id), Outcome::Completed, call_timeout);
}

}  // namespace orvelan::cloud
