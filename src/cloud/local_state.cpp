// The local routing table report, from `ip --json route list`.
#include "cloud/local_state.hpp"

#include <fmt/format.h>

#include "core/process.hpp"
#include "core/utf8.hpp"

namespace orvelan::cloud {

// "dst" and "dev" must be present, and "gateway" may be absent. finish() turns a missing or
// wrongly typed member into the error that is returned.
std::expected<RouteFromIpTools, std::string> RouteFromIpTools::read(const json::bj::value& v) {
  RouteFromIpTools r;
  json::RecordReader reader(v, "struct RouteFromIpTools", 3);
  reader.required("dst", r.dst).optional("gateway", r.gateway).required("dev", r.dev);
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return r;
}

json::bj::value to_json(const LocalState& state) {
  json::bj::array table;
  table.reserve(state.local_route_table.size());
  for (const auto& e : state.local_route_table) {
    json::bj::object o;
    o["destination"] = e.destination;
    o["gateway"] = e.gateway ? json::bj::value(*e.gateway) : json::bj::value(nullptr);
    o["device"] = e.device;
    table.emplace_back(std::move(o));
  }
  json::bj::object root;
  root["localRouteTable"] = std::move(table);
  return root;
}

std::string write(const LocalState& state) { return json::serialize(to_json(state)); }

// Invalid UTF-8 is rejected before the JSON parse sees the text. The parsed routes are then moved,
// not copied, into the report, keeping ip's order.
std::expected<LocalState, std::string> local_state_from_routes(std::string_view ip_output) {
  if (auto ok = utf8::validate(ip_output); !ok) return std::unexpected(ok.error());
  auto routes = json::read_text<std::vector<RouteFromIpTools>>(ip_output);
  if (!routes) return std::unexpected(routes.error());
  LocalState state;
  state.local_route_table.reserve(routes->size());
  for (auto& r : *routes) {
    state.local_route_table.push_back({std::move(r.dst), std::move(r.gateway), std::move(r.dev)});
  }
  return state;
}

namespace {
// The checks run in this order: signal, non-zero exit, truncated output, and only then parsing.
// Checking truncation first means a cut-off table is reported as too long rather than as a
// confusing JSON error.
std::expected<LocalState, std::string> from_ip_run(const process::Output& r) {
  if (r.signal != 0) return std::unexpected(fmt::format("ip ended by signal {}", r.signal));
  if (r.exit_code != 0) {
    std::string err = utf8::to_lossy(r.err);
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    return std::unexpected(fmt::format("ip exited with status {}: {}", r.exit_code, err));
  }
  if (r.out_truncated) return std::unexpected(std::string("ip printed more than a route table may hold"));
  return local_state_from_routes(r.out);
}
std::vector<std::string> ip_route_args() { return {"--json", "route", "list"}; }
}  // namespace

// If ip cannot be started at all, for example because it is not on PATH, the launcher's message is
// the error. Otherwise from_ip_run decides the result.
Task<std::expected<LocalState, std::string>> get_local_state() {
  auto r = co_await process::run("ip", ip_route_args());
  if (!r) co_return std::unexpected(r.error().message);
  co_return from_ip_run(*r);
}

}  // namespace orvelan::cloud
