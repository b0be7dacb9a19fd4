// AgentConfig over the strict YAML document of config_file.
#include "core/config.hpp"

#include <sys/stat.h>

#include "core/errors.hpp"
#include "core/file_util.hpp"

namespace orvelan {

AgentConfig::AgentConfig(std::string path, std::shared_ptr<const config_file::Document> doc)
    : path_(std::move(path)), doc_(std::move(doc)) {}

AgentConfig AgentConfig::load() { return load_from(kPath); }

AgentConfig AgentConfig::load_from(const std::string& path) {
  auto text = files::read_all(path);
  if (!text) fatal_error(compose(ErrorCode::ConfigMalformedOrMissing));
  auto doc = config_file::parse(*text);
  if (!doc) fatal_error(compose(ErrorCode::ConfigMalformedOrMissing));
  return AgentConfig(path, std::make_shared<const config_file::Document>(std::move(*doc)));
}

// Any scalar but a null reads as its text.
std::optional<std::string> AgentConfig::text(const char* key) const {
  const config_file::Node* node = doc_->find(key);
  if (node == nullptr || node->kind != config_file::NodeKind::Scalar) return std::nullopt;
  if (config_file::scalar_type(*node) == config_file::ScalarType::Null) return std::nullopt;
  return node->value;
}

std::string AgentConfig::get_agent_id() const {
  auto v = text("agent_id");
  if (!v) fatal_error(compose(ErrorCode::ConfigMissingAgentId));
  return *v;
}

std::string AgentConfig::get_agent_secret() const {
  auto v = text("agent_secret");
  if (!v) fatal_error(compose(ErrorCode::ConfigMissingAgentSecret));
  return *v;
}

std::uint16_t AgentConfig::get_http_port() const {
  // Only an integer counts; a quoted "8080" is text.
  const config_file::Node* node = doc_->find("http_port");
  if (node == nullptr || node->kind != config_file::NodeKind::Scalar) return kDefaultHttpPort;
  if (config_file::scalar_type(*node) != config_file::ScalarType::Int) return kDefaultHttpPort;
  auto value = config_file::read_int(*node);
  if (!value || *value < 1 || *value > 65535) return kDefaultHttpPort;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::string> AgentConfig::get_device_name() const { return text("device_name"); }

void AgentConfig::set_device_name(const std::string& name) const {
  const auto code = label(ErrorCode::ConfigMalformedOrMissing);
  if (doc_->root == config_file::kNoNode || doc_->nodes[doc_->root].kind != config_file::NodeKind::Mapping) {
    fatal_error(fmt::format("{} - Could not deserialize config into map", code));
  }
  config_file::Document updated = *doc_;
  updated.set_text("device_name", name);
  // serialize() reads its output back and compares it with `updated`: a document that would not
  // load again, or would load as something else, is never written.
  auto document = config_file::serialize(updated);
  if (!document) fatal_error(fmt::format("{} - Could not serialize updated config", code));

  // The file holds the agent secret: a new file gets 0600; an existing one keeps its mode.
  if (!config_file::replace_content(path_, *document, 0600)) {
    fatal_error(fmt::format("{} - Failed to write updated config to file", code));
  }
}

}  // namespace orvelan
