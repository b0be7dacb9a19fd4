// Matching program ids to the engine's containers and keying the listing by program id.
#include "deploy/docker_manager.hpp"

namespace orvelan::deploy {

// Only a name that is exactly one slash followed by the id matches: for id "abc", "/abc" matches,
// while "abc", "//abc" and "/abcd" do not.
bool container_matches(const ContainerSummary& c, std::string_view program_id) {
  if (!c.names) return false;
  for (const auto& n : *c.names) {
    if (n.size() == program_id.size() + 1 && n.front() == '/' && std::string_view(n).substr(1) == program_id) return true;
  }
  return false;
}

ContainerListing to_listing(const std::vector<ContainerSummary>& containers) {
  ContainerListing out;
  for (const auto& c : containers) {
    if (!c.names || c.names->empty() || !c.state) continue;
    std::string_view first = c.names->front();
    while (first.starts_with('/')) first.remove_prefix(1);
    std::string key(first);
    // Only the first name counts, with every leading slash stripped, so "/abc" and "//abc" give
    // the same key "abc" and the later container is dropped.
    if (out.contains(key)) continue;
    out.emplace(key, ProgramStatus{c.created, key, *c.state});
  }
  return out;
}

}  // namespace orvelan::deploy
