// Program-state report building and sending.
#include "control/program_state.hpp"

#include <boost/json/serialize.hpp>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace orvelan::control {
namespace {
constexpr std::string_view kTarget = "quelton::parts::cc::program_state";
constexpr std::string_view kReportPath = "/agent/authenticated/programs/report-status";
}  // namespace

// The JSON is built by hand with boost::json so that a missing creation time is written as an
// explicit null, never as a missing key.
std::string ProgramOverviewResponse::to_json() const {
  json::bj::array list;
  list.reserve(programs.size());
  for (const auto& p : programs) {
    json::bj::object o;
    o["id"] = p.id;
    o["name"] = p.name;
    o["state"] = p.state;
    if (p.created_at) {
      o["createdAt"] = *p.created_at;
    } else {
      o["createdAt"] = nullptr;
    }
    list.emplace_back(std::move(o));
  }
  json::bj::object root;
  root["programs"] = std::move(list);
  return json::bj::serialize(root);
}

// Each cloud program is looked up by id in the engine's listing; for example, if the cloud lists A
// and B and only A has a container, A gets that container's state and creation time, and B gets
// "not-deployed" with createdAt null.
ProgramOverviewResponse build_program_overview(const std::vector<cloud::DeviceProgram>& programs,
                                               const deploy::ContainerListing& listing) {
  ProgramOverviewResponse report;
  report.programs.reserve(programs.size());
  for (const auto& p : programs) {
    auto it = listing.find(p.id);
    if (it != listing.end()) {
      report.programs.push_back({p.id, p.name, it->second.state, it->second.created});
    } else {
      report.programs.push_back({p.id, p.name, std::string(kNotDeployed), std::nullopt});
    }
  }
  return report;
}

Task<void> send_local_program_state_to_cloud(std::shared_ptr<net::HttpEngine> http) {
  // The engine pointer is copied here, not moved, because the same pointer is passed to the cloud
  // client further down.
  auto docker = deploy::DockerManager::local_defaults(http);
  auto listing = co_await docker.list_containers();
  // The local listing comes first; if it fails, the cloud is never asked.
  if (!listing) {
    log::error(kTarget, "Could not list the local containers, so didn't check local program state: {}",
               listing.error().to_string());
    co_return;
  }
  auto api = cloud::AgentApi::create(http);
  auto programs = co_await api.get_device_programs();
  if (!programs) {
    log::error(kTarget, "Could not get remote state, so didn't check local program state.");
    co_return;
  }
  // When the cloud lists no programs, nothing is posted, not even an empty report; the result of
  // the push is discarded because it has already logged its own failures.
  if (programs->programs.empty()) co_return;
  (void)co_await push_local_programs_state_to_cloud(build_program_overview(programs->programs, *listing), http);
}

Task<std::expected<void, std::string>> push_local_programs_state_to_cloud(ProgramOverviewResponse report,
                                                                          std::shared_ptr<net::HttpEngine> http) {
  auto api = cloud::AgentApi::create(std::move(http));
  auto req = api.make_request("POST", std::string(kReportPath), report.to_json());
  auto res = co_await api.http().request(std::move(req));
  // A transport failure returns an error without logging anything here.
  if (!res) co_return std::unexpected(std::string("Could not send local program state to API"));
  // Only status 200 counts as success; any other status, including other 2xx codes, is logged
  // along with the body and returned as an error.
  if (res->status == 200) co_return std::expected<void, std::string>{};
  // The body is shown as text; bytes that are not UTF-8 are replaced rather than dropping the record.
  log::error(kTarget, "{}", compose(ErrorCode::LocalStateNotifyFailed, "{} - {}. {}", cloud::body_for_log(res->body)));
  co_return std::unexpected(std::string("Could not send local program state to API"));
}

}  // namespace orvelan::control
