// AgentConfig: a snapshot of "config/default.yml" (agent identity and local settings), read
// afresh by every user so that an edit is seen without a restart.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/config_file.hpp"

namespace orvelan {

class AgentConfig {
 public:
  static constexpr const char* kPath = "config/default.yml";
  static constexpr std::uint16_t kDefaultHttpPort = 8523;

  // Reads and parses the file; a missing, unreadable or malformed file is fatal (OVL-E10007). A
  // file without any content (empty, comments only) is a mapping without keys.
  static AgentConfig load();
  // Same, from another path (tests and tools).
  static AgentConfig load_from(const std::string& path);

  // Fatal (OVL-E10008 / OVL-E10009) when the key is absent, null or not a scalar.
  std::string get_agent_id() const;
  std::string get_agent_secret() const;
  // 1..65535, otherwise 8523. Never fails.
  std::uint16_t get_http_port() const;
  std::optional<std::string> get_device_name() const;

  // Records a new device name in the file, keeping every other key with its value, type and
  // quoting. The new text is read back and compared with what was meant before it replaces the
  // file (symbolic links followed; temporary file + rename, in place where the directory does
  // not allow that); the file keeps its mode. Failures are fatal and leave the old file.
  void set_device_name(const std::string& name) const;

 private:
  AgentConfig(std::string path, std::shared_ptr<const config_file::Document> doc);
  std::optional<std::string> text(const char* key) const;

  std::string path_;
  std::shared_ptr<const config_file::Document> doc_;  // never changed once read
};

}  // namespace orvelan
