// Strict reading of the deployment manifest and its nested records.
#include "deploy/manifest.hpp"

namespace orvelan::deploy {

std::expected<DeploymentManifestRegistry, std::string> DeploymentManifestRegistry::read(const json::bj::value& v) {
  DeploymentManifestRegistry r;
  // The count given to each reader in this file equals the members read from it: 3 here, then 4, 3
  // and 5.
  json::RecordReader reader(v, "struct DeploymentManifestRegistry", 3);
  reader.required("host", r.host).required("username", r.username).required("password", r.password);
  // Failure is read only from finish(); the chained calls are not checked, so a partly filled r is
  // dropped here.
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return r;
}

std::expected<DeploymentManifestProgram, std::string> DeploymentManifestProgram::read(const json::bj::value& v) {
  DeploymentManifestProgram r;
  json::RecordReader reader(v, "struct DeploymentManifestProgram", 4);
  reader.required("id", r.id)
      .required("name", r.name)
      .required("bundleUrl", r.bundle_url)
      .required("imageName", r.image_name);
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return r;
}

std::expected<DeploymentManifestAccessibility, std::string> DeploymentManifestAccessibility::read(
    const json::bj::value& v) {
  DeploymentManifestAccessibility r;
  json::RecordReader reader(v, "struct DeploymentManifestAccessibility", 3);
  // Only the flag is required, so an object holding just isVisibleOnDeviceAppScreen reads with
  // both optionals empty.
  reader.required("isVisibleOnDeviceAppScreen", r.is_visible_on_device_app_screen)
      .optional("deviceScreenAppUrl", r.device_screen_app_url)
      .optional("appIcon", r.app_icon);
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return r;
}

// read_deployment_manifest in the header calls straight into this function.
std::expected<DeploymentManifest, std::string> DeploymentManifest::read(const json::bj::value& v) {
  DeploymentManifest r;
  json::RecordReader reader(v, "struct DeploymentManifest", 5);
  // All five members are required; registry, program and accessibility are the nested records
  // whose read functions precede this one.
  reader.required("deviceName", r.device_name)
      .required("buildId", r.build_id)
      .required("registry", r.registry)
      .required("program", r.program)
      .required("accessibility", r.accessibility);
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return r;
}

}  // namespace orvelan::deploy
