// A fake of the cloud's REST API on loopback HTTPS (test CA made at test time): it serves every
// endpoint the agent calls with plausible answers, checks the agent's credentials like the cloud,
// records each request, and can be scripted per endpoint to answer otherwise, wait, stall or drop.
#pragma once
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/test_ca.hpp"
#include "support/test_util.hpp"

namespace orvelan::test {

class FakeCloud {
 public:
  // The endpoints, as the agent calls them.
  static constexpr const char* kAuthenticate = "/agent/authenticate";                   // POST
  static constexpr const char* kPrograms = "/agent/authenticated/programs";             // GET
  static constexpr const char* kAddBuildLog = "/agent/authenticated/builds/add-log";    // POST
  static constexpr const char* kBuildFailed = "/agent/authenticated/builds/set-status/failed";        // POST
  static constexpr const char* kBuildCompleted = "/agent/authenticated/builds/set-status/completed";  // POST
  static constexpr const char* kLocalState = "/agent/authenticated/local-state";                     // POST
  static constexpr const char* kCloudLinkConfig = "/agent/authenticated/cloud-link/config";          // GET
  static constexpr const char* kRelaysNotify =
      "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";  // POST
  static constexpr const char* kReportStatus = "/agent/authenticated/programs/report-status";        // POST
  static constexpr const char* kChannels = "/agent/authenticated/web-socket-channels";               // GET

  struct Options {
    // The CA whose certificate the fake shows; an untrusted one tests certificate refusal.
    const TestCa* ca = &TestCa::trusted();
    std::string agent_id = "agent-7f3c";
    std::string agent_secret = "s3cr3t-Agent-Secret";
  };

  struct Program {
    std::string id;
    std::string name;
    bool hard_realtime = false;
  };

  FakeCloud() : FakeCloud(Options{}) {}
  explicit FakeCloud(Options options);
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "https://localhost:PORT", without a trailing slash: what ORVELAN_API_URL is set to.
  std::string base_url() const { return server_.url(); }
  // The CA the agent is told to trust: always the trusted test CA, also when the fake shows a
  // certificate of another one.
  const std::filesystem::path& ca_file() const { return TestCa::trusted().ca_file(); }
  // Connections accepted (every one is TLS): with connection reuse, far fewer than requests.
  std::size_t tls_connections() const { return server_.connections_accepted(); }
  std::size_t tls_handshakes() const { return server_.tls_handshakes(); }
  HttpTestServer& server() { return server_; }

  // --- Credentials and the configuration file that carries them ---
  const std::string& agent_id() const { return options_.agent_id; }
  const std::string& agent_secret() const { return options_.agent_secret; }
  // "agent_id: …\nagent_secret: …\n" followed by `extra` YAML lines.
  std::string config_yaml(std::string_view extra = {}) const;
  // Writes `dir`/config/default.yml (the agent reads it relative to its working directory).
  void write_config(const std::filesystem::path& dir, std::string_view extra = {}) const;

  // --- What the default answers hold ---
  void set_command_channel(std::string channel, std::string token);
  void set_tunnel_tokens(std::string consumer_token, std::string producer_token);
  void set_programs(std::vector<Program> programs);
  // The whole JSON array of channel grants.
  void set_channel_grants_json(std::string json_array);
  // The Base64 text of "wireguardConfigFile".
  void set_wireguard_config(std::string base64);
  // The default authorization answer's JSON, as the fake sends it.
  std::string authorize_response_json() const;
  std::string command_channel() const;
  std::string command_token() const;

  // --- Scripting: per path, one-shot answers are used first, in order; then a standing answer;
  // then the default behaviour. Actions come from HttpTestServer (status, body, delay, stall,
  // drop, raw bytes, streams). ---
  // Every later request to `path` gets `action`.
  void always(const std::string& path, Action action);
  // The next request to `path` gets `action` (queued behind earlier one-shot answers).
  void once(const std::string& path, Action action);
  // The next requests get these answers in order.
  void sequence(const std::string& path, std::vector<Action> actions);
  // A handler decides each answer; it runs on the server's thread.
  void handle(const std::string& path, std::function<Action(const RecordedRequest&)> handler);
  // Back to the default behaviour for `path` (or for every path when empty).
  void reset(const std::string& path = {});

  // Shorthands for the common scripts.
  void always_status(const std::string& path, int status, std::string body = "{}") {
    always(path, Action::json(status, std::move(body)));
  }
  void always_stall(const std::string& path) { always(path, Action::stall()); }
  void always_drop(const std::string& path) { always(path, Action::drop()); }

  // --- What the agent sent ---
  // Every request so far, or only those to `path`, in arrival order.
  std::vector<RecordedRequest> requests(std::string_view path = {}) const;
  std::size_t request_count(std::string_view path = {}) const;
  void clear_requests();
  // Waits (blocking / in a coroutine) until `n` requests to `path` (any path when empty) arrived.
  bool wait_for_requests(std::string_view path, std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  Task<bool> async_wait_for_requests(std::string path, std::size_t n,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // --- Pointing the agent at the fake ---
  // For the in-process client: sets ORVELAN_API_URL and SSL_CERT_FILE for its lifetime.
  class UseInProcess {
   public:
    explicit UseInProcess(const FakeCloud& cloud);

   private:
    ScopedEnv api_url_;
    ScopedEnv cert_file_;
  };
  [[nodiscard]] std::unique_ptr<UseInProcess> use() const { return std::make_unique<UseInProcess>(*this); }
  // For the built binary (AgentProcess): the same two variables, and a device of the fake's own
  // for the VPN configuration the fake hands out: ORVELAN_WIREGUARD_DIR in a temporary directory
  // and, first on PATH, a `sudo` that only succeeds, so that an agent going online never runs
  // wg-quick or sysctl on the test machine.
  std::map<std::string, std::string> agent_env() const;

 private:
  struct Script {
    std::deque<Action> queued;
    std::optional<Action> standing;
    std::function<Action(const RecordedRequest&)> handler;
  };
  Action answer(const std::string& path, const RecordedRequest& req, Action (FakeCloud::*fallback)(const RecordedRequest&));
  void add_route(const char* method, const char* path, Action (FakeCloud::*fallback)(const RecordedRequest&));
  std::optional<Action> refuse_unless_authenticated(const RecordedRequest& req) const;

  Action default_authenticate(const RecordedRequest& req);
  Action default_programs(const RecordedRequest& req);
  Action default_ok(const RecordedRequest& req);
  Action default_cloud_link_config(const RecordedRequest& req);
  Action default_channels(const RecordedRequest& req);

  Options options_;
  mutable std::mutex m_;
  std::map<std::string, Script> scripts_;
  std::string channel_ = "persistent://orvelan/agents/agent-7f3c";
  std::string cc_token_ = "cc-token-1";
  std::string consumer_token_ = "tunnel-consumer-token-1";
  std::string producer_token_ = "tunnel-producer-token-1";
  std::vector<Program> programs_;
  std::string channel_grants_ = "[]";
  std::string wireguard_config_;
  // The agent binary's WireGuard directory and stand-in `sudo` (agent_env()).
  TempDir agent_device_;
  // Last, so that it stops (and its handlers stop touching the members above) first.
  HttpTestServer server_;
};

}  // namespace orvelan::test
