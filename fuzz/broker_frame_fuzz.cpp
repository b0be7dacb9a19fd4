// The broker frame path up to the acknowledgement: a frame is read as an envelope, its payload
// decoded, and its acknowledgement names the same message id; an envelope built from any id and
// message reads back to them.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdint>
#include <string>

#include "check.hpp"
#include "control/broker_link.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

using namespace orvelan;
using fuzz::check;
using fuzz::shown;
namespace bj = boost::json;

namespace {
void check_ack(std::string_view message_id) {
  const std::string ack = control::ack_frame(message_id);
  boost::system::error_code ec;
  bj::value v = bj::parse(ack, ec);
  check(!ec && v.is_object(), "ack {} is not a JSON object", shown(ack));
  const auto& o = v.get_object();
  check(o.size() == 2 && o.contains("ack") && o.at("ack") == true, "ack {}", shown(ack));
  const auto* id = o.if_contains("messageId");
  check(id != nullptr && id->is_string() && id->get_string() == message_id, "ack {} for id {}", shown(ack), shown(message_id));
}

void check_frame(std::string_view frame) {
  auto parsed = json::parse(frame);
  if (!parsed) return;
  auto env = control::MessageEnvelope::read(*parsed);
  if (!env) return;
  auto message = env->decode_payload();
  auto bytes = base64::decode(env->payload);
  const bool decodes = bytes && utf8::validate(*bytes);
  check(message.has_value() == decodes, "payload {}: decoded {}, expected {}", shown(env->payload), message.has_value(), decodes);
  if (message) check(*message == *bytes, "payload {} decoded to other bytes", shown(env->payload));
  check_ack(env->message_id);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input as a frame of its own.
  check_frame(std::string_view(reinterpret_cast<const char*>(data), size));

  // A frame made from an id and a message taken from the input.
  FuzzedDataProvider in(data, size);
  const std::string id = in.ConsumeRandomLengthString(64);
  const std::string message = in.ConsumeRemainingBytesAsString();
  if (!utf8::validate(id)) return 0;  // a JSON text carries UTF-8 only
  bj::object o;
  o["messageId"] = id;
  o["payload"] = base64::encode(message);
  o["publishTime"] = "2026-01-31T08:15:02.000Z";
  const std::string frame = bj::serialize(o);
  auto parsed = json::parse(frame);
  check(parsed.has_value(), "frame {} does not parse", shown(frame));
  auto env = control::MessageEnvelope::read(*parsed);
  check(env.has_value() && env->message_id == id, "frame {} does not read back", shown(frame));
  auto decoded = env->decode_payload();
  check(decoded.has_value() == utf8::validate(message).has_value(), "message {} decoded {}", shown(message), decoded.has_value());
  if (decoded) check(*decoded == message, "message {} decoded to other text", shown(message));
  check_frame(frame);
  return 0;
}
