// Reading deployment manifests: the object and array forms, optional display members, and every
// kind of reading error at each nesting level.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "deploy/manifest.hpp"

using namespace orvelan;
using namespace orvelan::deploy;

namespace {
// The full object form with every member set. The tests derive each variant by replacing one exact
// substring of it through `with`, so its spacing and member order must match the search texts
// character for character.
constexpr std::string_view kFull = R"({
  "deviceName": "edge-7", "buildId": "b-1",
  "registry": {"host": "reg.example:5000", "username": "u", "password": "p"},
  "program": {"id": "prog-1", "name": "Pump", "bundleUrl": "https://b.example/x.zip", "imageName": "pump:1"},
  "accessibility": {"isVisibleOnDeviceAppScreen": true, "deviceScreenAppUrl": "http://localhost:8080", "appIcon": "icon.png"}
})";

// Errors are reported as text: JSON syntax errors get a "parse: " prefix, and the reader's own
// errors pass through unchanged, which is what the rejection cases search for by substring.
std::expected<DeploymentManifest, std::string> read(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected("parse: " + v.error());
  return read_deployment_manifest(*v);
}

// kFull with `from` replaced by `to` (once).
std::string with(std::string_view from, std::string_view to) {
  std::string s(kFull);
  // If the search text has drifted from kFull, the EXPECT records the failure, and replace at npos
  // then throws std::out_of_range, ending the test.
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
  return s;
}
}  // namespace

TEST(DeploymentManifest, ReadsEveryMemberOfTheObjectForm) {
  auto m = read(kFull);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->device_name, "edge-7");
  EXPECT_EQ(m->build_id, "b-1");
  EXPECT_EQ(m->registry.host, "reg.example:5000");
  EXPECT_EQ(m->registry.username, "u");
  EXPECT_EQ(m->registry.password, "p");
  EXPECT_EQ(m->program.id, "prog-1");
  EXPECT_EQ(m->program.name, "Pump");
  EXPECT_EQ(m->program.bundle_url, "https://b.example/x.zip");
  EXPECT_EQ(m->program.image_name, "pump:1");
  EXPECT_TRUE(m->accessibility.is_visible_on_device_app_screen);
  EXPECT_EQ(m->accessibility.device_screen_app_url, "http://localhost:8080");
  EXPECT_EQ(m->accessibility.app_icon, "icon.png");
}

// Positional form: each array holds its object's members in declaration order. The program stays
// an object, so the two forms can be mixed level by level. A null URL reads as nullopt, and an
// empty host or bundleUrl is kept as "".
TEST(DeploymentManifest, ReadsTheArrayFormAtEveryLevel) {
  auto m = read(R"(["edge", "b", ["", "u", "p"], {"id": "x", "name": "n", "bundleUrl": "", "imageName": "i"},
                    [false, null, "ic"]])");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->registry.host, "");
  EXPECT_EQ(m->program.id, "x");
  EXPECT_EQ(m->program.bundle_url, "");
  EXPECT_FALSE(m->accessibility.is_visible_on_device_app_screen);
  EXPECT_EQ(m->accessibility.device_screen_app_url, std::nullopt);
  EXPECT_EQ(m->accessibility.app_icon, "ic");
}

// Absent and null both read as nullopt, but an empty string stays "" and is not folded into
// nullopt. An unknown member holding nested values is skipped.
TEST(DeploymentManifest, DisplayMembersMayBeAbsentNullOrEmpty) {
  struct Case {
    std::string accessibility;
    std::optional<std::string> url, icon;
  };
  const Case cases[] = {
      {R"({"isVisibleOnDeviceAppScreen": false})", std::nullopt, std::nullopt},
      {R"({"isVisibleOnDeviceAppScreen": false, "deviceScreenAppUrl": null, "appIcon": null})", std::nullopt,
       std::nullopt},
      {R"({"isVisibleOnDeviceAppScreen": false, "deviceScreenAppUrl": "", "appIcon": ""})", "", ""},
      {R"({"isVisibleOnDeviceAppScreen": false, "extra": [1, {"x": null}]})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Replaces the whole accessibility object of kFull with the case's text.
    auto m = read(with(R"({"isVisibleOnDeviceAppScreen": true, "deviceScreenAppUrl": "http://localhost:8080", "appIcon": "icon.png"})",
                       c.accessibility));
    ASSERT_TRUE(m) << c.accessibility << ": " << m.error();
    EXPECT_EQ(m->accessibility.device_screen_app_url, c.url) << c.accessibility;
    EXPECT_EQ(m->accessibility.app_icon, c.icon) << c.accessibility;
  }
}

// Unknown members are placed at all four levels (top, registry, program, accessibility) and hold
// values of any type, including objects; reading still succeeds.
TEST(DeploymentManifest, IgnoresUnknownMembersAtEveryLevel) {
  auto m = read(R"({"deviceName": "d", "buildId": "b", "zzz": {"deep": true},
    "registry": {"host": "h", "username": "u", "password": "p", "token": 5},
    "program": {"id": "x", "name": "n", "bundleUrl": "", "imageName": "i", "hardRealtime": "yes"},
    "accessibility": {"isVisibleOnDeviceAppScreen": true, "other": null}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->program.id, "x");
}

// Each case is kFull with a single change, or a whole non-manifest text. Only a part of the
// message is matched, so wording around it may change.
TEST(DeploymentManifest, RejectsWithTheFirstError) {
  struct Case {
    std::string text;
    std::string error;  // a part of the error text
  };
  // The covered failures: missing members, wrong types for a bool or a string, duplicate members
  // at two levels, an object replaced by a string or null, registry arrays of the wrong length, a
  // four-element top-level array, and a bare number or string as the whole text.
  const Case cases[] = {
      {with(R"("isVisibleOnDeviceAppScreen": true, "deviceScreenAppUrl": "http://localhost:8080", "appIcon": "icon.png")",
            ""),
       "missing field `isVisibleOnDeviceAppScreen`"},
      {with(R"("isVisibleOnDeviceAppScreen": true)", R"("isVisibleOnDeviceAppScreen": "true")"), "invalid type: string"},
      {with(R"("isVisibleOnDeviceAppScreen": true)", R"("isVisibleOnDeviceAppScreen": 1)"), "invalid type: integer"},
      {with(R"("isVisibleOnDeviceAppScreen": true)", R"("isVisibleOnDeviceAppScreen": null)"), "invalid type: null"},
      {with(R"("appIcon": "icon.png")", R"("appIcon": 3)"), "invalid type: integer"},
      {with(R"("deviceName": "edge-7", )", ""), "missing field `deviceName`"},
      {with(R"("buildId": "b-1")", R"("buildId": null)"), "invalid type: null"},
      {with(R"("buildId": "b-1")", R"("buildId": "b-1", "buildId": "b-2")"), "duplicate field `buildId`"},
      {with(R"("password": "p")", R"("password": "p", "password": "p")"), "duplicate field `password`"},
      {with(R"("host": "reg.example:5000", )", ""), "missing field `host`"},
      {with(R"("imageName": "pump:1")", R"("imageName": ["pump"])"), "invalid type: sequence"},
      {with(R"("bundleUrl": "https://b.example/x.zip")", R"("bundleUrl": {})"), "invalid type: map"},
      {with(R"({"id": "prog-1", "name": "Pump", "bundleUrl": "https://b.example/x.zip", "imageName": "pump:1"})",
            R"("prog-1")"),
       "invalid type: string"},
      {with(R"({"host": "reg.example:5000", "username": "u", "password": "p"})", "null"), "invalid type: null"},
      {with(R"({"host": "reg.example:5000", "username": "u", "password": "p"})", R"(["h", "u"])"), "invalid length 2"},
      {with(R"({"host": "reg.example:5000", "username": "u", "password": "p"})", R"(["h", "u", "p", "x"])"),
       "invalid length 4"},
      {R"(["d", "b", ["h", "u", "p"], ["x", "n", "", "i"]])", "invalid length 4"},
      {"42", "invalid type: integer"},
      {R"("manifest")", "invalid type: string"},
  };
  for (const auto& c : cases) {
    auto m = read(c.text);
    // ASSERT rather than EXPECT: calling m.error() on a manifest that was read successfully would
    // not be valid, so the loop stops at the first case that is accepted.
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().find(c.error), std::string::npos) << c.text << "\n got: " << m.error();
  }
}
