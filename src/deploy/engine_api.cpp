// The engine client's pure pieces: the engine address, request encoding, the credential record,
// error forms and the reading of the engine's container records.
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <cstdlib>

#include "core/base64.hpp"
#include "deploy/engine_client.hpp"

namespace orvelan::deploy {
namespace {

constexpr std::string_view kUnixScheme = "unix://";

// These are the unreserved characters of URL syntax; every other byte is escaped.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. For example, "a b"
// becomes "a%20b", and with encode_all_dots "x.y" becomes "x%2Ey".
std::string percent_encode(std::string_view s, bool encode_all_dots) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (is_unreserved(c) && !(encode_all_dots && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Produces the text as a JSON string literal, with surrounding quotes and escaped control
// characters and quotes.
std::string quote(std::string_view s) {
  // Debug forms quote texts the way a JSON string would be written.
  return json::bj::serialize(json::bj::value(json::bj::string_view(s.data(), s.size())));
}

}  // namespace

std::string engine_address() {
  const char* host = std::getenv("DOCKER_HOST");
  if (host != nullptr && std::string_view(host).starts_with(kUnixScheme)) return host;
  return std::string(kDefaultEngineAddress);
}

std::string encode_path_segment(std::string_view segment) {
  // A segment of dots only would be taken as a relative step by URL normalisation.
  bool dots_only = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  // Only a segment made only of dots gets its dots escaped: ".." becomes "%2E%2E", while "a.b" and
  // the empty segment stay as they are.
  return percent_encode(segment, dots_only);
}
std::string encode_query_value(std::string_view value) { return percent_encode(value, false); }

std::string EngineError::to_string() const {
  // A status error's text carries its code; every other kind shows only its message.
  if (kind == Kind::Status) return fmt::format("Server responded with status code {}: {}", status, message);
  return message;
}

std::string EngineError::debug() const {
  switch (kind) {
    case Kind::Transport:
      // The doubled braces print literal braces through fmt. The message is JSON-quoted, so a
      // message with quotes or newlines still gives one readable field.
      return fmt::format("Transport {{ message: {} }}", quote(message));
    case Kind::Status:
      return fmt::format("Status {{ code: {}, message: {} }}", status, quote(message));
    case Kind::Decode:
      return fmt::format("Decode {{ message: {} }}", quote(message));
    case Kind::Stream:
      return fmt::format("Stream {{ error: {} }}", quote(message));
  }
  // Reached only for a kind value outside the four enumerators.
  return message;
}

// Reading is lenient. Only a non-object fails; absent or mistyped fields stay unset, non-string
// names and labels are skipped, and note keys are left out of the labels.
std::expected<ContainerSummary, std::string> ContainerSummary::read(const json::bj::value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a container"));
  const auto& o = v.get_object();
  ContainerSummary c;
  if (const auto* id = o.if_contains("Id"); id && id->is_string()) c.id = id->get_string();
  if (const auto* names = o.if_contains("Names"); names && names->is_array()) {
    std::vector<std::string> list;
    for (const auto& n : names->get_array()) {
      if (n.is_string()) list.emplace_back(n.get_string());
    }
    // Names is set whenever the field is an array, even an empty one; to_listing skips such a
    // container.
    c.names = std::move(list);
  }
  // Created is kept only when the JSON holds it as a signed 64-bit integer; any other number form
  // leaves it unset.
  if (const auto* created = o.if_contains("Created"); created && created->is_int64()) c.created = created->get_int64();
  if (const auto* state = o.if_contains("State"); state && state->is_string()) c.state = std::string(state->get_string());
  if (const auto* labels = o.if_contains("Labels"); labels && labels->is_object()) {
    for (const auto& kv : labels->get_object()) {
      if (kv.value().is_string() && !json::is_note_key(kv.key())) c.labels.emplace(kv.key(), kv.value().get_string());
    }
  }
  return c;
}

std::expected<ContainerInspect, std::string> ContainerInspect::read(const json::bj::value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a container"));
  const auto& o = v.get_object();
  ContainerInspect c;
  if (const auto* id = o.if_contains("Id"); id && id->is_string()) c.id = id->get_string();
  const auto* state = o.if_contains("State");
  // Unlike the summary, an inspection without a State object is an error, because the running flag
  // and status come only from there.
  if (state == nullptr || !state->is_object()) return std::unexpected(std::string("missing field `State`"));
  const auto& s = state->get_object();
  if (const auto* r = s.if_contains("Running"); r && r->is_bool()) c.running = r->get_bool();
  if (const auto* st = s.if_contains("Status"); st && st->is_string()) c.status = st->get_string();
  return c;
}

// The credential record always has all seven fields: the four with no value are written as JSON
// null.
std::string RegistryAuth::to_json() const {
  json::bj::object o;
  o["username"] = username;
  o["password"] = password;
  o["auth"] = nullptr;
  o["email"] = nullptr;
  o["serveraddress"] = server_address;
  o["identitytoken"] = nullptr;
  o["registrytoken"] = nullptr;
  return json::bj::serialize(o);
}

// The record goes out as URL-safe base64 of its JSON, the form create_image puts in the
// X-Registry-Auth header.
std::string RegistryAuth::header_value() const { return base64::encode_url(to_json()); }

EngineClient EngineClient::local_defaults(std::shared_ptr<net::HttpEngine> http) {
  return EngineClient(engine_address(), std::move(http));
}

EngineClient::EngineClient(std::string address, std::shared_ptr<net::HttpEngine> http)
    : address_(std::move(address)), http_(std::move(http)) {}

std::string EngineClient::socket_path() const {
  std::string_view a = address_;
  if (a.starts_with(kUnixScheme)) a.remove_prefix(kUnixScheme.size());
  return std::string(a);
}

}  // namespace orvelan::deploy
