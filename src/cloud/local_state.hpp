// The device's IP routing table as reported to the cloud before the VPN configuration is fetched,
// read from the `ip` tool's JSON output.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"

namespace orvelan::cloud {

// One element of `ip --json route list`; members other than these are ignored.
struct RouteFromIpTools {
  std::string dst;
  std::optional<std::string> gateway;
  std::string dev;
  static std::expected<RouteFromIpTools, std::string> read(const json::bj::value& v);
};

struct LocalStateRouteEntry {
  std::string destination;
  std::optional<std::string> gateway;  // null when the route has no next hop
  std::string device;
};

struct LocalState {
  std::vector<LocalStateRouteEntry> local_route_table;  // "localRouteTable", in `ip`'s order
};

// {"localRouteTable":[{"destination":…,"gateway":…|null,"device":…},…]}
json::bj::value to_json(const LocalState& state);
std::string write(const LocalState& state);

// Builds the report from the standard output of `ip --json route list`.
std::expected<LocalState, std::string> local_state_from_routes(std::string_view ip_output);

// Runs `ip --json route list` (through PATH); the error says why no report could be made.
Task<std::expected<LocalState, std::string>> get_local_state();

}  // namespace orvelan::cloud
