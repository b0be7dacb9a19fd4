// AgentConfig: a snapshot of "config/default.yml" (agent identity and local settings), read
// afresh by every user so that an edit is seen without a restart.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace YAML {
class Node;
}

namespace orvelan {

class AgentConfig {
 public:
  static constexpr const char* kPath = "config/default.yml";
  static constexpr std::uint16_t kDefaultHttpPort = 8523;

  // Reads and parses the file; a missing, unreadable or malformed file is fatal (OVL-E10007).
  static AgentConfig load();
  // Same, from another path (tests and tools).
  static AgentConfig load_from(const std::string& path);

  // Fatal (OVL-E10008 / OVL-E10009) when the key is absent or not a scalar.
  std::string get_agent_id() const;
  std::string get_agent_secret() const;
  // 1..65535, otherwise 8523. Never fails.
  std::uint16_t get_http_port() const;
  std::optional<std::string> get_device_name() const;

  // Records a new device name in the file, keeping every other key with its value and type. The
  // file is replaced atomically (temporary file + rename) and keeps its mode. Failures are fatal.
  void set_device_name(const std::string& name) const;

  AgentConfig(const AgentConfig&);
  AgentConfig& operator=(const AgentConfig&);
  AgentConfig(AgentConfig&&) noexcept;
  AgentConfig& operator=(AgentConfig&&) noexcept;
  ~AgentConfig();

 private:
  AgentConfig(std::string path, std::unique_ptr<YAML::Node> root);
  std::optional<std::string> scalar(const char* key) const;

  std::string path_;
  std::unique_ptr<YAML::Node> root_;
};

}  // namespace orvelan
