// The cloud side of the VPN link (quiet window, local-state report, configuration fetch, relay
// notification) and the serialisation of runs.
#include "vpn/vpn_link.hpp"

#include <filesystem>

#include "cloud/local_state.hpp"
#include "core/build_settings.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"

namespace orvelan::vpn {

namespace {
// Log targets: the run's own records go under the first, the cloud calls about WireGuard under the
// second.
constexpr std::string_view kCcTarget = "quelton::parts::cc";
constexpr std::string_view kWireguardTarget = "quelton::parts::cc::wireguard";
}  // namespace

// The reader requires "wireguardConfigFile", and finish() turns whatever it found missing or wrong
// into the error text. On success the value is still the Base64 the cloud sent.
std::expected<CloudLinkGetWireguardConfigResponse, std::string> CloudLinkGetWireguardConfigResponse::read(
    const json::bj::value& v) {
  // Only the object form: a bare value could be the secret itself, and its error text would quote it.
  if (!v.is_object()) return std::unexpected(std::string("expected struct CloudLinkGetWireguardConfigResponse"));
  CloudLinkGetWireguardConfigResponse r;
  json::RecordReader reader(v, "struct CloudLinkGetWireguardConfigResponse", 1);
  reader.required("wireguardConfigFile", r.wireguard_config_file);
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return r;
}

// Hour 5 with minutes 0 to 2, at any second, is inside the window. So 05:02:59 is in it, while
// 04:59:59 and 05:03:00 are not.
bool in_quiet_window(const std::tm& local) { return local.tm_hour == 5 && local.tm_min >= 0 && local.tm_min <= 2; }

bool in_quiet_window(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // An instant that localtime_r cannot convert counts as outside the window, so the run goes
  // ahead.
  if (::localtime_r(&tt, &local) == nullptr) return false;
  return in_quiet_window(local);
}

// For a directory of /opt/x, the result is /opt/x/orvelan0.conf.
std::string config_file_path() {
  return (std::filesystem::path(settings::wireguard_dir()) / (std::string(kInterfaceName) + ".conf")).string();
}

std::string wg_quick_target() {
  std::filesystem::path dir = std::filesystem::path(settings::wireguard_dir()).lexically_normal();
  // lexically_normal keeps a trailing separator as an empty file name. Dropping it makes
  // "/etc/wireguard/" compare equal to the system directory. Any other directory gives wg-quick
  // the full file path.
  if (!dir.has_filename()) dir = dir.parent_path();  // a trailing separator
  if (dir == std::filesystem::path(kSystemWireguardDir)) return std::string(kInterfaceName);
  return config_file_path();
}

// The constructor is private, so every link is owned by a shared_ptr; refresh() depends on this
// for shared_from_this().
std::shared_ptr<VpnLink> VpnLink::create(std::shared_ptr<net::HttpEngine> http, VpnLinkOptions options) {
  return std::shared_ptr<VpnLink>(new VpnLink(std::move(http), std::move(options)));
}

VpnLink::VpnLink(std::shared_ptr<net::HttpEngine> http, VpnLinkOptions options)
    : http_(std::move(http)), options_(std::move(options)) {}

// Builds a fresh client for every cloud call and loads the agent configuration anew each time.
cloud::AgentApi VpnLink::make_api() const {
  return cloud::AgentApi(AgentConfig::load(), net::HttpClient(http_), options_.call_timeout);
}

// Passing shared_from_this() keeps the link alive for the whole serialised run, even if the caller
// drops its pointer.
Task<void> VpnLink::refresh() { return run_serialised(shared_from_this()); }

std::uint64_t VpnLink::runs_finished() const {
  std::lock_guard lk(m_);
  return finished_;
}

// Example: call A starts run 1 and sets running_. Calls B and C arrive during it, set again_ and
// return at once. When run 1 ends, A sees again_, clears it and does run 2 for both. finished_
// then reads 2 and A returns.
Task<void> VpnLink::run_serialised(std::shared_ptr<VpnLink> self) {
  {
    std::lock_guard lk(self->m_);
    if (self->running_) {
      self->again_ = true;
      co_return;
    }
    self->running_ = true;
  }
  // A run cut short by the agent's stop frees the link for the next request.
  struct Release {
    VpnLink* link;
    bool armed = true;
    // When the coroutine ends some other way than the normal exit (a rethrown cancellation, or
    // destruction while suspended), both flags are cleared. Otherwise every later refresh would
    // only set again_ and no run would ever start.
    ~Release() {
      if (!armed) return;
      std::lock_guard lk(link->m_);
      link->running_ = false;
      link->again_ = false;
    }
  } release{self.get()};
  for (;;) {
    try {
      co_await self->get_latest_wireguard_config();
    } catch (const std::exception& e) {
      // Cancellation passes through. Any other failure is logged and still counts as a finished
      // run, so pending requests are served.
      if (is_cancellation(e)) throw;
      log::error(kCcTarget, "Wireguard configuration run failed: {}", e.what());
    }
    std::lock_guard lk(self->m_);
    ++self->finished_;
    // again_ is read under the lock that callers set it under, and running_ is cleared in the same
    // section. A request either joins this loop or starts its own run, never neither.
    if (!self->again_) {
      self->running_ = false;
      // The flags are already cleared here, so the guard must do nothing.
      release.armed = false;
      co_return;
    }
    self->again_ = false;
  }
}

Task<void> VpnLink::get_latest_wireguard_config() {
  // When the options carry a clock, that clock decides the quiet window.
  auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  // Inside the window the whole run is skipped, with nothing reported or fetched.
  if (in_quiet_window(now)) co_return;
  log::info(kCcTarget, "Initiating request to get latest Wireguard config.");
  // The state report comes first and never stops the run. A missing configuration or a failed
  // restart ends the run before the relay notification.
  co_await api_req_push_local_state_to_cloud();
  std::optional<std::string> config = co_await api_req_get_wireguard_config();
  if (!config) co_return;
  bool updated = co_await update_wireguard_config(std::move(*config));
  if (!updated) co_return;
  co_await notify_relay_changes_completed();
}

Task<void> VpnLink::api_req_push_local_state_to_cloud() {
  auto state = co_await cloud::get_local_state();
  if (!state) {
    // Without a route table there is nothing to report; the configuration is fetched all the same.
    log::error(kWireguardTarget, "{}",
               compose(ErrorCode::LocalStateNotifyFailed, "{} - {}. Error: {}",
                       "could not read the local network state: " + state.error()));
    co_return;
  }
  auto api = make_api();
  auto req = api.make_request("POST", std::string(kLocalStatePath), cloud::write(*state));
  auto res = co_await api.http().request(std::move(req));
  if (!res) {
    log::error(kWireguardTarget, "{}", compose(ErrorCode::LocalStateNotifyFailed, "{} - {}. Error: {}", res.error().message));
  } else if (res->status == 200) {
    log::info(kWireguardTarget, "Informed cloud of local system state.");
  } else {
    log::error(kWireguardTarget, "{}",
               compose(ErrorCode::LocalStateNotifyFailed, "{} - {} Status code of {}.", fmt::format("{:03}", res->status)));
  }
}

Task<std::optional<std::string>> VpnLink::api_req_get_wireguard_config() {
  auto api = make_api();
  auto req = api.make_request("GET", std::string(kCloudLinkConfigPath));
  auto res = co_await api.http().request(std::move(req));
  if (!res) {
    log::error(kWireguardTarget, "{}",
               compose(ErrorCode::WireguardConfigFetchFailed, "{} - {}. Error: {}", res.error().message));
    co_return std::nullopt;
  }
  if (res->status != 200) {
    log::error(kWireguardTarget, "{}",
               compose(ErrorCode::WireguardConfigFetchFailed, "{} - {}. Status code of {}.",
                       fmt::format("{:03}", res->status)));
    co_return std::nullopt;
  }
  // The body carries the VPN private key: neither it nor a parser's quote of it is logged.
  auto value = json::parse(res->body);
  if (!value) {
    log::error(kWireguardTarget, "{}",
               compose(ErrorCode::WireguardConfigFetchFailed, "{} - {}. Error: {}", "the answer is not JSON"));
    co_return std::nullopt;
  }
  auto answer = CloudLinkGetWireguardConfigResponse::read(*value);
  if (!answer) {
    log::error(kWireguardTarget, "{}", compose(ErrorCode::WireguardConfigFetchFailed, "{} - {}. Error: {}", answer.error()));
    co_return std::nullopt;
  }
  // The text is still Base64; update_wireguard_config decodes it.
  co_return std::move(answer->wireguard_config_file);
}

Task<void> VpnLink::notify_relay_changes_completed() {
  auto api = make_api();
  auto req = api.make_request("POST", std::string(kRelaysNotifyPath));
  auto res = co_await api.http().request(std::move(req));
  // A request that got no answer at all returns without a record; only received statuses are
  // logged.
  if (!res) co_return;
  if (res->status == 200) {
    log::info(cloud::kApiTarget, "Informed cloud that the latest relay configuration requests have been met.");
  } else {
    log::error(cloud::kApiTarget, "{}", compose(ErrorCode::AuthenticationError));
  }
}

}  // namespace orvelan::vpn
