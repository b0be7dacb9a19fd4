// Cleartext endpoint warnings.
#include "cloud/cleartext_urls.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cctype>
#include <utility>

#include "cloud/agent_api.hpp"
#include "core/build_settings.hpp"
#include "core/log.hpp"

namespace orvelan::cloud {
namespace {

// Each byte goes through unsigned char before std::tolower, which keeps the argument in the range
// std::tolower accepts for bytes above 127.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The settings are read again on every call, and the warnings come out in this fixed order: API,
// consumer, producer.
std::vector<std::string> cleartext_url_warnings() {
  const std::pair<const char*, std::string> endpoints[] = {
      {"ORVELAN_API_URL", settings::api_url()},
      {"ORVELAN_BROKER_CONSUMER_URL", settings::broker_consumer_url()},
      {"ORVELAN_BROKER_PRODUCER_URL", settings::broker_producer_url()},
  };
  std::vector<std::string> out;
  for (const auto& [name, url] : endpoints) {
    auto u = boost::urls::parse_uri(url);
    if (!u) continue;  // the link that uses it reports an unusable URL itself
    const std::string scheme = lower(std::string(u->scheme()));
    if (scheme != "http" && scheme != "ws") continue;
    // Only the host and port are printed. Any user information, path or query in the URL stays out
    // of the log.
    out.push_back(fmt::format("{} is not encrypted ({}://{}): what the agent sends there, its credentials "
                              "included, can be read on the way",
                              name, scheme, std::string(u->encoded_host_and_port())));
  }
  return out;
}

void warn_if_cleartext_urls() {
  for (const auto& w : cleartext_url_warnings()) log::warn(kApiTarget, "{}", w);
}

}  // namespace orvelan::cloud
