// DeploymentManifest: what a deployment advisory tells the agent to install (the build, where its
// image and code bundle come from, the registry credentials, how the program shows on the device
// screen), read strictly from the advisory's "data" value.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace orvelan::deploy {

struct DeploymentManifestRegistry {
  std::string host;
  std::string username;
  std::string password;  // only ever sent inside the engine's credential header; never logged
  static std::expected<DeploymentManifestRegistry, std::string> read(const json::bj::value& v);
};

struct DeploymentManifestProgram {
  std::string id;
  std::string name;
  std::string bundle_url;  // "bundleUrl"
  std::string image_name;  // "imageName"
  static std::expected<DeploymentManifestProgram, std::string> read(const json::bj::value& v);
};

struct DeploymentManifestAccessibility {
  bool is_visible_on_device_app_screen = false;          // "isVisibleOnDeviceAppScreen"
  std::optional<std::string> device_screen_app_url;      // "deviceScreenAppUrl", absent or null: none
  std::optional<std::string> app_icon;                   // "appIcon", absent or null: none
  static std::expected<DeploymentManifestAccessibility, std::string> read(const json::bj::value& v);
};

struct DeploymentManifest {
  std::string device_name;  // "deviceName"
  std::string build_id;     // "buildId"
  DeploymentManifestRegistry registry;
  DeploymentManifestProgram program;
  DeploymentManifestAccessibility accessibility;
  static std::expected<DeploymentManifest, std::string> read(const json::bj::value& v);
};

// The advisory's "data" value as a manifest, or the first reading error.
inline std::expected<DeploymentManifest, std::string> read_deployment_manifest(const json::bj::value& v) {
  return DeploymentManifest::read(v);
}

}  // namespace orvelan::deploy
