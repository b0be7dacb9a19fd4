// Build settings with their environment overrides.
#include "core/build_settings.hpp"

#include <cstdlib>

#include "orvelan/build_defaults.hpp"

namespace orvelan::settings {
namespace {
// An unset variable and one set to the empty string both give the build default, so exporting an
// empty value can never clear a setting.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  std::string s = (v != nullptr && *v != '\0') ? v : fallback;
  return s;
}
std::string without_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

std::string api_url() { return without_trailing_slash(env_or("ORVELAN_API_URL", ORVELAN_DEFAULT_API_URL)); }
std::string broker_consumer_url() {
  return without_trailing_slash(env_or("ORVELAN_BROKER_CONSUMER_URL", ORVELAN_DEFAULT_BROKER_CONSUMER_URL));
}
std::string broker_producer_url() {
  return without_trailing_slash(env_or("ORVELAN_BROKER_PRODUCER_URL", ORVELAN_DEFAULT_BROKER_PRODUCER_URL));
}
// The two directory settings keep any trailing slash exactly as given; only the three URLs are
// trimmed.
std::string programs_dir() { return env_or("ORVELAN_PROGRAMS_DIR", ORVELAN_DEFAULT_PROGRAMS_DIR); }
std::string wireguard_dir() { return env_or("ORVELAN_WIREGUARD_DIR", ORVELAN_DEFAULT_WIREGUARD_DIR); }
std::string machine_id_key() { return ORVELAN_MACHINE_ID_KEY; }

// A build for any other processor stops at compile time on the #error, so this never returns
// anything but the two names.
const char* architecture() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "x86_64";
#else
#error "unsupported processor architecture"
#endif
}

}  // namespace orvelan::settings
