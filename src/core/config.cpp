// AgentConfig over yaml-cpp.
#include "core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "core/errors.hpp"
#include "core/file_util.hpp"

namespace orvelan {

AgentConfig::AgentConfig(std::string path, std::unique_ptr<YAML::Node> root)
    : path_(std::move(path)), root_(std::move(root)) {}
AgentConfig::AgentConfig(const AgentConfig& o) : path_(o.path_), root_(std::make_unique<YAML::Node>(YAML::Clone(*o.root_))) {}
AgentConfig& AgentConfig::operator=(const AgentConfig& o) {
  if (this != &o) {
    path_ = o.path_;
    root_ = std::make_unique<YAML::Node>(YAML::Clone(*o.root_));
  }
  return *this;
}
AgentConfig::AgentConfig(AgentConfig&&) noexcept = default;
AgentConfig& AgentConfig::operator=(AgentConfig&&) noexcept = default;
AgentConfig::~AgentConfig() = default;

AgentConfig AgentConfig::load() { return load_from(kPath); }

AgentConfig AgentConfig::load_from(const std::string& path) {
  try {
    auto root = std::make_unique<YAML::Node>(YAML::LoadFile(path));
    if (!root->IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "not a mapping");
    return AgentConfig(path, std::move(root));
  } catch (const std::exception&) {
    fatal_error(compose(ErrorCode::ConfigMalformedOrMissing));
  }
}

std::optional<std::string> AgentConfig::scalar(const char* key) const {
  const YAML::Node node = (*root_)[key];
  if (!node.IsDefined() || !node.IsScalar()) return std::nullopt;
  return node.Scalar();
}

std::string AgentConfig::get_agent_id() const {
  auto v = scalar("agent_id");
  if (!v) fatal_error(compose(ErrorCode::ConfigMissingAgentId));
  return *v;
}

std::string AgentConfig::get_agent_secret() const {
  auto v = scalar("agent_secret");
  if (!v) fatal_error(compose(ErrorCode::ConfigMissingAgentSecret));
  return *v;
}

std::uint16_t AgentConfig::get_http_port() const {
  const YAML::Node node = (*root_)["http_port"];
  if (!node.IsDefined() || !node.IsScalar()) return kDefaultHttpPort;
  // Only a plain integer counts; a quoted "8080" is text (tag "!").
  if (node.Tag() == "!") return kDefaultHttpPort;
  std::int64_t value = 0;
  if (!YAML::convert<std::int64_t>::decode(node, value)) return kDefaultHttpPort;
  if (value < 1 || value > 65535) return kDefaultHttpPort;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> AgentConfig::get_device_name() const {
  const YAML::Node node = (*root_)["device_name"];
  if (!node.IsDefined() || !node.IsScalar()) return std::nullopt;
  return node.Scalar();
}

namespace {
// Emits a node in block style; a scalar that was quoted in the source (tag "!") is quoted again
// so that text which looks like a number or a boolean stays text.
void emit(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      out << YAML::Null;
      break;
    case YAML::NodeType::Scalar:
      if (node.Tag() == "!") {
        out << YAML::DoubleQuoted << node.Scalar();
      } else {
        out << node.Scalar();
      }
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : node) emit(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& kv : node) {
        out << YAML::Key;
        emit(out, kv.first);
        out << YAML::Value;
        emit(out, kv.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Undefined:
      break;
  }
}
}  // namespace

void AgentConfig::set_device_name(const std::string& name) const {
  const std::string failed_map = fmt::format("{} - Could not deserialize config into map", label(ErrorCode::ConfigMalformedOrMissing));
  const std::string failed_serialize = fmt::format("{} - Could not serialize updated config", label(ErrorCode::ConfigMalformedOrMissing));
  const std::string failed_write = fmt::format("{} - Failed to write updated config to file", label(ErrorCode::ConfigMalformedOrMissing));
  if (!root_->IsMap()) fatal_error(failed_map);

  std::string document;
  try {
    YAML::Node updated = YAML::Clone(*root_);
    YAML::Node value(name);
    value.SetTag("!");  // always text, even when the name looks like a number
    updated["device_name"] = value;
    YAML::Emitter out;
    out.SetIndent(2);
    emit(out, updated);
    if (!out.good()) fatal_error(failed_serialize);
    document = out.c_str();
    document.push_back('\n');
  } catch (const std::exception&) {
    fatal_error(failed_serialize);
  }

  // The file holds the agent secret: the replacement keeps the old file's mode (0600 when new).
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (!files::write_atomic(path_, document, mode)) fatal_error(failed_write);
}

}  // namespace orvelan
