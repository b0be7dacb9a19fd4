// The device side of the VPN link: the interface restart around the configuration file rewrite,
// with every outside command awaited on the run time (no shell, no blocked worker).
#include <algorithm>
#include <cctype>
#include <vector>

#include "core/base64.hpp"
#include "core/blocking.hpp"
#include "core/errors.hpp"
#include "core/file_util.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "vpn/vpn_link.hpp"

namespace orvelan::vpn {

namespace {
constexpr std::string_view kCcTarget = "quelton::parts::cc";
constexpr std::string_view kWireguardTarget = "quelton::parts::cc::wireguard";

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                              std::tolower(static_cast<unsigned char>(y)); });
}

// The key values of a WireGuard configuration ("PrivateKey", "PresharedKey").
std::vector<std::string> secrets_of(std::string_view config) {
  std::vector<std::string> out;
  while (!config.empty()) {
    auto nl = config.find('\n');
    std::string_view line = config.substr(0, nl);
    config = nl == std::string_view::npos ? std::string_view{} : config.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim(line.substr(0, eq));
    auto value = trim(line.substr(eq + 1));
    if ((iequals(key, "PrivateKey") || iequals(key, "PresharedKey")) && !value.empty()) out.emplace_back(value);
  }
  return out;
}

// A tool's standard error as a record shows it: lossless where it is UTF-8, and without the keys
// of the configuration in use (wg quotes a value it cannot read).
std::string stderr_for_log(const std::string& err, const std::vector<std::string>& secrets) {
  std::string text = utf8::to_lossy(err);
  for (const auto& secret : secrets) {
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
      text.replace(pos, secret.size(), "(hidden)");
    }
  }
  return text;
}

// The keys of the file that wg-quick reads, for scrubbing its error output.
Task<std::vector<std::string>> secrets_in_config_file() {
  std::string path = config_file_path();
  auto content = co_await blocking::run([&path] { return files::read_all(path); });
  if (!content) co_return std::vector<std::string>{};
  co_return secrets_of(*content);
}

process::Options discard_output() {
  process::Options o;
  o.stdout_mode = process::Stream::Discard;
  o.stderr_mode = process::Stream::Discard;
  return o;
}
}  // namespace

namespace {
// Brings the interface down when it exists; every outcome is logged, none stops the run.
Task<void> bring_down(const std::string& iface, const std::string& target) {
  const process::Options quiet = discard_output();
  std::vector<std::string> check_args{"link", "show", iface};
  auto check = co_await process::run("ip", std::move(check_args), quiet);
  if (!check) {
    log::error(kWireguardTarget, "{}",
               compose(ErrorCode::WireguardExistenceCheckFailed, "{} - {}. Checked for interface {}", iface));
  }
  if (!check || !check->success()) {
    log::info(kWireguardTarget, "Could not find interface {} to bring down.", iface);
    co_return;
  }
  std::vector<std::string> down_args{"wg-quick", "down", target};
  auto down = co_await process::run("sudo", std::move(down_args));
  if (!down) {
    log::error(kWireguardTarget, "{}", compose(ErrorCode::WireguardDownFailed, "{} - {}. {}", down.error().message));
  } else if (!down->success()) {
    auto secrets = co_await secrets_in_config_file();
    log::error(kWireguardTarget, "{}",
               compose(ErrorCode::WireguardDownFailed, "{} - {}. {}", stderr_for_log(down->err, secrets)));
  }
}

// Replaces the configuration file with the decoded text; false when the text is not Base64 or the
// file could not be written (the old file is then left as it was).
Task<bool> write_config_file(const std::string& config) {
  auto bytes = base64::decode(config);
  if (!bytes) co_return false;
  std::string path = config_file_path();
  // The file holds the private key: owner-only from its first byte, and replaced whole.
  auto saved = co_await blocking::run([&path, &bytes] { return files::write_atomic(path, *bytes, 0600); });
  co_return saved.has_value();
}

Task<bool> bring_up(const std::string& target) {
  std::vector<std::string> up_args{"wg-quick", "up", target};
  auto up = co_await process::run("sudo", std::move(up_args));
  if (!up) {
    log::error(kWireguardTarget, "{}", compose(ErrorCode::WireguardUpFailed, "{} - {}. {}", up.error().message));
    co_return false;
  }
  if (!up->success()) {
    auto secrets = co_await secrets_in_config_file();
    log::error(kWireguardTarget, "{}", compose(ErrorCode::WireguardUpFailed, "{} - {}. {}", stderr_for_log(up->err, secrets)));
    co_return false;
  }
  co_return true;
}

Task<void> enable_forwarding() {
  const process::Options quiet = discard_output();
  std::vector<std::string> sysctl_args{"sysctl", "net.ipv4.ip_forward=1"};
  auto forwarding = co_await process::run("sudo", std::move(sysctl_args), quiet);
  if (!forwarding || !forwarding->success()) {
    log::error(kWireguardTarget, "Could not enable kernel packet forwarding (second layer)");
  } else {
    log::info(kWireguardTarget, "Kernel packet forwarding enabled");
  }
}
}  // namespace

Task<bool> VpnLink::update_wireguard_config(std::string config) {
  const std::string iface(kInterfaceName);
  const std::string target = wg_quick_target();

  log::info(kCcTarget, "Bringing down interface {}", iface);
  co_await bring_down(iface, target);
  co_await sleep_for(options_.down_pause);

  bool written = co_await write_config_file(config);
  if (written) {
    log::info(kCcTarget, "Wireguard interface configuration file updated successfully");
  } else {
    log::error(kCcTarget, "Could not update local Wireguard interface configuration file");
  }

  log::info(kCcTarget, "Bringing up interface {}", iface);
  bool up = co_await bring_up(target);

  log::info(kCcTarget, "Ensuring packet forwarding is enabled");
  co_await enable_forwarding();

  if (written && up) {
    log::info(kCcTarget, "Wireguard interface restarted successfully");
    co_return true;
  }
  log::error(kCcTarget, "Could not restart the local Wireguard interface");
  co_return false;
}

}  // namespace orvelan::vpn
