// App discovery over the engine's listing of running containers.
#include "web/app_discovery.hpp"

#include <fmt/ranges.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "core/blocking.hpp"
#include "core/config_file.hpp"
#include "core/errors.hpp"
#include "core/file_util.hpp"
#include "core/log.hpp"

namespace orvelan::web {

namespace bj = boost::json;

namespace {
constexpr std::string_view kLogTarget = "quelton::web_server";

// Returns a copy of the value. A key whose value is empty still counts as present.
std::optional<std::string> label(const std::map<std::string, std::string>& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  if (it == labels.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels) {
  if (labels.empty()) return std::nullopt;
  auto url = label(labels, kLabelAppUrl);
  if (!url) return std::nullopt;
  auto visible = label(labels, kLabelIsVisible);
  if (!visible) return std::nullopt;
  AppInfo app;
  app.app_url = std::move(*url);
  // Only the exact text "true" makes the app visible; "True", "1" or "yes" all give false.
  app.is_visible = *visible == "true";
  // Name and icon are optional and fall back to "Unnamed" and "none".
  app.name = label(labels, kLabelAppName).value_or("Unnamed");
  app.app_icon = label(labels, kLabelAppIcon).value_or("none");
  return app;
}

// boost::json objects keep insertion order, so the members come out in the order set here. With no
// apps and the default name this gives {"apps":{"deviceName":"Orvelan","list":[]}}.
std::string write_app_list(std::string_view device_name, const std::vector<AppInfo>& apps) {
  bj::array list;
  list.reserve(apps.size());
  for (const auto& a : apps) {
    bj::object o;
    o["appIcon"] = a.app_icon;
    o["appUrl"] = a.app_url;
    o["isVisible"] = a.is_visible;
    o["name"] = a.name;
    list.emplace_back(std::move(o));
  }
  bj::object inner;
  inner["deviceName"] = device_name;
  inner["list"] = std::move(list);
  bj::object outer;
  outer["apps"] = std::move(inner);
  return bj::serialize(outer);
}

// ---------------------------------------------------------------------------------------------

DeviceNameSource::DeviceNameSource(std::string path) : path_(std::move(path)) {}

// The stat, and any read, run on the blocking pool. The mutex taken in read_if_changed serialises
// polls that arrive together.
Task<std::expected<std::optional<std::string>, std::string>> DeviceNameSource::get() {
  co_return co_await blocking::run([this] { return read_if_changed(); });
}

std::expected<std::optional<std::string>, std::string> DeviceNameSource::read_if_changed() {
  const std::string unreadable = compose(ErrorCode::ConfigMalformedOrMissing);
  std::lock_guard lk(m_);
  struct stat sb{};
  if (::stat(path_.c_str(), &sb) != 0) {
    // A missing file forgets the last sight. When the file comes back it is always read, even if
    // its stat values match the old ones.
    seen_.reset();
    return std::unexpected(unreadable);
  }
  // The modification time is kept in nanoseconds: 10 s and 5 ns give 10000000005.
  Seen now{static_cast<unsigned long long>(sb.st_dev), static_cast<unsigned long long>(sb.st_ino),
           static_cast<long long>(sb.st_size),
           static_cast<long long>(sb.st_mtim.tv_sec) * 1'000'000'000LL + sb.st_mtim.tv_nsec};
  // For an unchanged file this returns the cached name, which may itself be nothing.
  if (seen_ && *seen_ == now) return name_;
  auto text = files::read_all(path_);
  // seen_ keeps its old value. Since that differs from now, the next poll reads the file again.
  if (!text) return std::unexpected(unreadable);
  auto doc = config_file::parse(*text);
  if (!doc) {
    seen_.reset();
    return std::unexpected(unreadable);
  }
  // As the configuration reads it: any scalar but a null is the name's text.
  std::optional<std::string> name;
  if (const auto* node = doc->find("device_name");
      node != nullptr && node->kind == config_file::NodeKind::Scalar &&
      config_file::scalar_type(*node) != config_file::ScalarType::Null) {
    name = node->value;
  }
  // The sight is recorded only after a successful parse, together with the name it produced.
  seen_ = now;
  name_ = name;
  return name;
}

// ---------------------------------------------------------------------------------------------

AppDiscovery::AppDiscovery(deploy::EngineClient engine, std::shared_ptr<DeviceNameSource> device_name)
    : engine_(std::move(engine)), device_name_(std::move(device_name)) {}

bool AppDiscovery::first_skip(const std::string& id) {
  std::lock_guard lk(m_);
  // insert reports true only the first time an id is added, so each skipped container is logged
  // once.
  return skipped_.insert(id).second;
}

void AppDiscovery::forget_unlisted(const std::set<std::string>& listed) {
  std::lock_guard lk(m_);
  // Ids absent from this listing are dropped. A container that disappears and later returns with
  // the same id is logged again.
  std::erase_if(skipped_, [&](const std::string& id) { return !listed.contains(id); });
}

Task<std::expected<std::string, std::string>> AppDiscovery::get_visible_apps_json() {
  deploy::EngineClient engine = engine_;
  auto containers = co_await engine.list_containers(false);
  if (!containers) co_return std::unexpected(fmt::format("Failed to list containers: {}", containers.error().to_string()));

  std::vector<AppInfo> apps;
  std::set<std::string> listed;
  for (const auto& c : *containers) {
    // Every listed id is recorded before the skip checks, so forget_unlisted keeps the ids of
    // containers still being skipped.
    listed.insert(c.id);
    // The engine writes a container without labels as null or {}; both mean no label map.
    if (c.labels.empty()) {
      if (first_skip(c.id)) {
        log::error(kLogTarget, "Container skipped (no labels): {}", c.names.value_or(std::vector<std::string>{}));
      }
      continue;
    }
    auto app = parse_app_labels(c.labels);
    if (!app) {
      if (first_skip(c.id)) log::error(kLogTarget, "Container skipped due to missing required labels: {}", c.labels);
      continue;
    }
    apps.push_back(std::move(*app));
  }
  forget_unlisted(listed);

  // A device-name error fails the whole answer, even when apps were found.
  auto name = co_await device_name_->get();
  if (!name) co_return std::unexpected(name.error());
  // If the file holds no usable name, "Orvelan" is used.
  co_return write_app_list(name->value_or(std::string(kDefaultDeviceName)), apps);
}

}  // namespace orvelan::web
