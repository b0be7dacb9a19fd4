// App discovery: the apps that run on the device, read from the labels that deployments put on
// their containers, and the device's name, as the JSON answer of the "/apps" route.
#pragma once
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "deploy/engine_client.hpp"

namespace orvelan::web {

inline constexpr std::string_view kLabelAppUrl = "ovl.app.appUrl";
inline constexpr std::string_view kLabelIsVisible = "ovl.app.isVisible";
inline constexpr std::string_view kLabelAppName = "ovl.app.appName";
inline constexpr std::string_view kLabelAppIcon = "ovl.app.appIcon";
inline constexpr std::string_view kDefaultDeviceName = "Orvelan";

struct AppInfo {
  std::string name;
  std::string app_url;
  bool is_visible = false;
  std::string app_icon;
  bool operator==(const AppInfo&) const = default;
};

// Nothing when the map is empty or lacks "ovl.app.appUrl" or "ovl.app.isVisible".
std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels);

// {"apps":{"deviceName":…,"list":[{"appIcon":…,"appUrl":…,"isVisible":…,"name":…},…]}}
std::string write_app_list(std::string_view device_name, const std::vector<AppInfo>& apps);

// The device name as the configuration file holds it ("device_name"; nothing when absent or not
// text). The file is read on the blocking pool and only again once it has changed (another inode,
// size or modification time), so a screen polling every few seconds costs one stat per poll.
// A file that cannot be read or parsed is an error value, never the end of the agent.
class DeviceNameSource {
 public:
  explicit DeviceNameSource(std::string path);
  Task<std::expected<std::optional<std::string>, std::string>> get();

 private:
  std::expected<std::optional<std::string>, std::string> read_if_changed();

  std::string path_;
  std::mutex m_;
  struct Seen {
    unsigned long long dev = 0, ino = 0;
    long long size = 0, mtime_ns = 0;
    bool operator==(const Seen&) const = default;
  };
  std::optional<Seen> seen_;
  std::optional<std::string> name_;
};

class AppDiscovery {
 public:
  AppDiscovery(deploy::EngineClient engine, std::shared_ptr<DeviceNameSource> device_name);

  // The app list answer for the running containers, or the error text for the log.
  Task<std::expected<std::string, std::string>> get_visible_apps_json();

 private:
  // Whether a skipped container is to be logged now: once per container, for as long as it is
  // listed, so that a screen polling every 3 seconds does not write the same records forever.
  bool first_skip(const std::string& id);
  void forget_unlisted(const std::set<std::string>& listed);

  deploy::EngineClient engine_;
  std::shared_ptr<DeviceNameSource> device_name_;
  std::mutex m_;
  std::set<std::string> skipped_;
};

}  // namespace orvelan::web
