// The VPN link: brings the WireGuard interface "orvelan0" in step with the configuration the cloud
// owns (local-state report, configuration fetch, file rewrite, interface restart, relay
// notification), one run at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/agent_api.hpp"
#include "core/async.hpp"
#include "net/http_engine.hpp"

namespace orvelan::vpn {

inline constexpr std::string_view kInterfaceName = "orvelan0";
// Where wg-quick looks for "<interface>.conf" when it is given an interface name.
inline constexpr std::string_view kSystemWireguardDir = "/etc/wireguard";
// How long the interface stays down before it is brought up again.
inline constexpr std::chrono::seconds kDownPause{5};

inline constexpr std::string_view kLocalStatePath = "/agent/authenticated/local-state";
inline constexpr std::string_view kCloudLinkConfigPath = "/agent/authenticated/cloud-link/config";
inline constexpr std::string_view kRelaysNotifyPath =
    "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";

// The answer to the configuration request; other members are ignored.
struct CloudLinkGetWireguardConfigResponse {
  std::string wireguard_config_file;  // "wireguardConfigFile", standard Base64
  static std::expected<CloudLinkGetWireguardConfigResponse, std::string> read(const json::bj::value& v);
};

// Whether a local time falls in the daily quiet window, 05:00:00 to 05:02:59, when no run starts.
bool in_quiet_window(const std::tm& local);
// The same for an instant, read in the system's local time zone.
bool in_quiet_window(std::chrono::system_clock::time_point t);

// "<ORVELAN_WIREGUARD_DIR>/orvelan0.conf".
std::string config_file_path();
// What wg-quick is told to bring up or down: the interface name when the file is where wg-quick
// looks by itself, the file's path otherwise (an overridden directory).
std::string wg_quick_target();

struct VpnLinkOptions {
  std::chrono::steady_clock::duration down_pause = kDownPause;
  // The wall clock the quiet window is read from; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  std::chrono::milliseconds call_timeout = cloud::kApiCallTimeout;
};

class VpnLink : public std::enable_shared_from_this<VpnLink> {
 public:
  static std::shared_ptr<VpnLink> create(std::shared_ptr<net::HttpEngine> http, VpnLinkOptions options = {});

  // Asks for a run and returns once the runs it caused are over. Runs never overlap: a request
  // made while a run is under way is answered by exactly one more run after it (requests that
  // arrive meanwhile share that run), and returns at once.
  Task<void> refresh();
  // Runs finished so far.
  std::uint64_t runs_finished() const;

  // One whole run, not serialised with others (refresh() is the entry for the agent). Every
  // outcome is logged.
  Task<void> get_latest_wireguard_config();
  // The local-state report: logged, never fatal to the run.
  Task<void> api_req_push_local_state_to_cloud();
  // The configuration text ("wireguardConfigFile"), or nothing when it could not be had (logged).
  Task<std::optional<std::string>> api_req_get_wireguard_config();
  // Restarts the interface with `config` (Base64); true when the file was written and the
  // interface came up.
  Task<bool> update_wireguard_config(std::string config);
  // Tells the cloud that the relay changes are in place.
  Task<void> notify_relay_changes_completed();

 private:
  VpnLink(std::shared_ptr<net::HttpEngine> http, VpnLinkOptions options);
  static Task<void> run_serialised(std::shared_ptr<VpnLink> self);
  cloud::AgentApi make_api() const;

  std::shared_ptr<net::HttpEngine> http_;
  VpnLinkOptions options_;
  mutable std::mutex m_;
  bool running_ = false;
  bool again_ = false;
  std::uint64_t finished_ = 0;
};

}  // namespace orvelan::vpn
