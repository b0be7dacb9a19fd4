// The fake cloud: default answers per endpoint, credential checks and per-path scripts.
#include "support/fake_cloud.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base64.hpp"

namespace orvelan::test {
namespace {
namespace bj = boost::json;

// The same 401 body is used for wrong headers and for wrong credentials in the authenticate body.
Action unauthorized() { return Action::json(401, R"({"message":"Invalid agent credentials."})"); }

// Produces a double-quoted YAML scalar, escaping only '"' and '\'. For example, a"b becomes
// "a\"b". Other characters pass through unchanged.
std::string yaml_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

// server_ is declared last, so it is built after options_, whose `ca` it uses, and after every
// member its handlers read.
FakeCloud::FakeCloud(Options options)
    : options_(std::move(options)),
      wireguard_config_(base64::encode("[Interface]\nPrivateKey = fake-private-key\nAddress = 10.8.0.2/24\n")),
      server_(HttpTestServer::tls(*options_.ca)) {
  // Each pair gets its own route. Every route goes through answer(), with the named method as the
  // default.
  add_route("POST", kAuthenticate, &FakeCloud::default_authenticate);
  add_route("GET", kPrograms, &FakeCloud::default_programs);
  add_route("POST", kAddBuildLog, &FakeCloud::default_ok);
  add_route("POST", kBuildFailed, &FakeCloud::default_ok);
  add_route("POST", kBuildCompleted, &FakeCloud::default_ok);
  add_route("POST", kLocalState, &FakeCloud::default_ok);
  add_route("GET", kCloudLinkConfig, &FakeCloud::default_cloud_link_config);
  add_route("POST", kRelaysNotify, &FakeCloud::default_ok);
  add_route("POST", kReportStatus, &FakeCloud::default_ok);
  add_route("GET", kChannels, &FakeCloud::default_channels);
  std::filesystem::create_directories(agent_device_ / "wireguard");
  std::filesystem::create_directories(agent_device_ / "bin");
  agent_device_.write("bin/sudo", "#!/bin/sh\nexit 0\n");
  // Read, write and execute for the owner only, which is enough for the script to run.
  std::filesystem::permissions(agent_device_ / "bin" / "sudo", std::filesystem::perms::owner_all);
}

void FakeCloud::add_route(const char* method, const char* path,
                          Action (FakeCloud::*fallback)(const RecordedRequest&)) {
  std::string p = path;
  // `p` is captured by value and used as the key into scripts_.
  server_.route(method, p, [this, p, fallback](const RecordedRequest& req) { return answer(p, req, fallback); });
}

// Order: queued one-shot answers, then the standing answer, then the handler, then the default.
// After once(A) and always(B), the first request gets A and every later one gets B. The handler is
// copied under m_ but called after the lock is released, because the defaults lock m_ themselves
// and std::mutex is not recursive.
Action FakeCloud::answer(const std::string& path, const RecordedRequest& req,
                         Action (FakeCloud::*fallback)(const RecordedRequest&)) {
  std::function<Action(const RecordedRequest&)> handler;
  {
    std::lock_guard lk(m_);
    auto it = scripts_.find(path);
    if (it != scripts_.end()) {
      Script& s = it->second;
      if (!s.queued.empty()) {
        Action a = std::move(s.queued.front());
        s.queued.pop_front();
        return a;
      }
      if (s.standing) return *s.standing;
      handler = s.handler;
    }
  }
  if (handler) return handler(req);
  return (this->*fallback)(req);
}

// Both headers must match exactly, or the request gets the 401.
std::optional<Action> FakeCloud::refuse_unless_authenticated(const RecordedRequest& req) const {
  if (req.header("Agent-Id") != options_.agent_id || req.header("Agent-Secret") != options_.agent_secret) {
    return unauthorized();
  }
  return std::nullopt;
}

// A missing or non-string field becomes nullopt, which compares unequal to any string and so gives
// 401.
Action FakeCloud::default_authenticate(const RecordedRequest& req) {
  boost::system::error_code ec;
  bj::value body = bj::parse(req.body, ec);
  if (ec || !body.is_object()) return Action::json(400, R"({"message":"Malformed request body."})");
  const auto& o = body.get_object();
  auto text = [&o](const char* name) -> std::optional<std::string> {
    auto* v = o.if_contains(name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  if (text("agentId") != options_.agent_id || text("agentSecret") != options_.agent_secret) return unauthorized();
  return Action::json(200, authorize_response_json());
}

Action FakeCloud::default_programs(const RecordedRequest& req) {
  if (auto refused = refuse_unless_authenticated(req)) return *refused;
  bj::array list;
  {
    std::lock_guard lk(m_);
    // Serialised under m_, so a concurrent set_programs cannot change the list midway.
    for (const auto& p : programs_) list.push_back(bj::object{{"id", p.id}, {"name", p.name}, {"hardRealtime", p.hard_realtime}});
  }
  return Action::json(200, bj::serialize(bj::object{{"programs", std::move(list)}}));
}

Action FakeCloud::default_ok(const RecordedRequest& req) {
  if (auto refused = refuse_unless_authenticated(req)) return *refused;
  return Action::json(200, "{}");
}

Action FakeCloud::default_cloud_link_config(const RecordedRequest& req) {
  if (auto refused = refuse_unless_authenticated(req)) return *refused;
  std::lock_guard lk(m_);
  return Action::json(200, bj::serialize(bj::object{{"wireguardConfigFile", wireguard_config_}}));
}

Action FakeCloud::default_channels(const RecordedRequest& req) {
  if (auto refused = refuse_unless_authenticated(req)) return *refused;
  std::lock_guard lk(m_);
  // Sent as the stored text, exactly as set_channel_grants_json gave it.
  return Action::json(200, channel_grants_);
}

std::string FakeCloud::config_yaml(std::string_view extra) const {
  return fmt::format("agent_id: {}\nagent_secret: {}\n{}", yaml_quoted(options_.agent_id),
                     yaml_quoted(options_.agent_secret), extra);
}

void FakeCloud::write_config(const std::filesystem::path& dir, std::string_view extra) const {
  std::filesystem::create_directories(dir / "config");
  // trunc replaces any earlier file. Binary mode writes the text without newline translation.
  std::ofstream(dir / "config" / "default.yml", std::ios::binary | std::ios::trunc) << config_yaml(extra);
}

void FakeCloud::set_command_channel(std::string channel, std::string token) {
  std::lock_guard lk(m_);
  channel_ = std::move(channel);
  cc_token_ = std::move(token);
}
void FakeCloud::set_tunnel_tokens(std::string consumer_token, std::string producer_token) {
  std::lock_guard lk(m_);
  consumer_token_ = std::move(consumer_token);
  producer_token_ = std::move(producer_token);
}
void FakeCloud::set_programs(std::vector<Program> programs) {
  std::lock_guard lk(m_);
  programs_ = std::move(programs);
}
void FakeCloud::set_channel_grants_json(std::string json_array) {
  std::lock_guard lk(m_);
  channel_grants_ = std::move(json_array);
}
void FakeCloud::set_wireguard_config(std::string base64) {
  std::lock_guard lk(m_);
  wireguard_config_ = std::move(base64);
}
std::string FakeCloud::command_channel() const {
  std::lock_guard lk(m_);
  return channel_;
}
std::string FakeCloud::command_token() const {
  std::lock_guard lk(m_);
  return cc_token_;
}

std::string FakeCloud::authorize_response_json() const {
  std::lock_guard lk(m_);
  return bj::serialize(bj::object{
      {"commandAndControlChannel", bj::object{{"channel", channel_}, {"token", cc_token_}}},
      {"rudavuvTunnel", bj::object{{"consumerToken", consumer_token_}, {"producerToken", producer_token_}}},
  });
}

// Replaces any earlier standing answer. Queued one-shot answers still come first.
void FakeCloud::always(const std::string& path, Action action) {
  std::lock_guard lk(m_);
  scripts_[path].standing = std::move(action);
}
void FakeCloud::once(const std::string& path, Action action) {
  std::lock_guard lk(m_);
  scripts_[path].queued.push_back(std::move(action));
}
// Appended behind any one-shot answers already queued.
void FakeCloud::sequence(const std::string& path, std::vector<Action> actions) {
  std::lock_guard lk(m_);
  for (auto& a : actions) scripts_[path].queued.push_back(std::move(a));
}
void FakeCloud::handle(const std::string& path, std::function<Action(const RecordedRequest&)> handler) {
  std::lock_guard lk(m_);
  scripts_[path].handler = std::move(handler);
}
// Clears scripts only. The set_* values and the recorded requests stay.
void FakeCloud::reset(const std::string& path) {
  std::lock_guard lk(m_);
  if (path.empty()) {
    scripts_.clear();
  } else {
    scripts_.erase(path);
  }
}

// Filters the server's copy by exact equality with each request's `path`.
std::vector<RecordedRequest> FakeCloud::requests(std::string_view path) const {
  auto all = server_.requests();
  if (path.empty()) return all;
  std::vector<RecordedRequest> out;
  for (auto& r : all) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}
std::size_t FakeCloud::request_count(std::string_view path) const {
  // An empty path uses the server's count directly. Otherwise all requests are copied and
  // filtered.
  return path.empty() ? server_.request_count() : requests(path).size();
}
void FakeCloud::clear_requests() { server_.clear_requests(); }

bool FakeCloud::wait_for_requests(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const {
  return test::wait_until([&] { return request_count(path) >= n; }, timeout);
}
// `path` is taken and captured by value, so the coroutine does not depend on the caller's string
// after it suspends.
Task<bool> FakeCloud::async_wait_for_requests(std::string path, std::size_t n, std::chrono::milliseconds timeout) const {
  co_return co_await test::async_wait_until([this, path, n] { return request_count(path) >= n; }, timeout);
}

FakeCloud::UseInProcess::UseInProcess(const FakeCloud& cloud)
    : api_url_("ORVELAN_API_URL", cloud.base_url()), cert_file_("SSL_CERT_FILE", cloud.ca_file().string()) {}

std::map<std::string, std::string> FakeCloud::agent_env() const {
  const char* path = std::getenv("PATH");
  return {{"ORVELAN_API_URL", base_url()},
          {"SSL_CERT_FILE", ca_file().string()},
          {"ORVELAN_WIREGUARD_DIR", (agent_device_ / "wireguard").string()},
          {"PATH", (agent_device_ / "bin").string() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")}};
}

}  // namespace orvelan::test
