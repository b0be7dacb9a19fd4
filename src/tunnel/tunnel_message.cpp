// Tunnel messages and their broker frames. Writing goes through one JSON writer over three sinks:
// a counter (the exact length, before anything is built), a plain buffer, and a Base64 encoder
// that writes the payload of a producer frame as the JSON is produced, so that a frame is built
// in one pass into one buffer reserved once. A response's frame is built while its body arrives
// (ResponseFrameBuilder), the body's Base64 written inside the payload's as each piece comes.
#include "tunnel/tunnel_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace orvelan::json {
// An object of string to string; a name given twice keeps its first value.
template <>
struct Reader<tunnel::HeaderMap> {
  static std::expected<tunnel::HeaderMap, std::string> read(const bj::value& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    tunnel::HeaderMap out;
    out.reserve(v.get_object().size());
    for (const auto& [name, value] : v.get_object()) {
      if (is_note_key(name)) continue;
      if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      out.try_emplace(std::string(name), std::string(value.get_string()));
    }
    return out;
  }
};
}  // namespace orvelan::json

namespace orvelan::tunnel {
namespace {

constexpr std::string_view kFramePrefix = R"({"payload":")";
constexpr std::string_view kFrameMiddle = R"(","context":)";

using base64::encoded_size;

struct CountSink {
  std::size_t n = 0;
  void put(char) { ++n; }
  void put(std::string_view s) { n += s.size(); }
};

// Writes into memory already sized for it.
struct PtrSink {
  char* p;
  void put(char c) { *p++ = c; }
  void put(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
};

struct StringSink {
  std::string& out;
  void put(char c) { out += c; }
  void put(std::string_view v) { out += v; }
};

// Base64-encodes what it is given into memory already sized for it; up to two bytes wait for the
// next piece.
struct Base64Sink {
  char* p;
  unsigned char carry[3] = {0, 0, 0};
  int held = 0;

  void emit(const unsigned char* t) {
    base64::encode_group(t, p);
    p += 4;
  }
  void put(char c) { put(std::string_view(&c, 1)); }
  void put(std::string_view s) {
    auto d = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    while (held != 0 && n != 0) {
      carry[held++] = *d++;
      --n;
      if (held == 3) {
        emit(carry);
        held = 0;
      }
    }
    for (; n >= 3; d += 3, n -= 3) emit(d);
    while (n != 0) {
      carry[held++] = *d++;
      --n;
    }
  }
  char* finish() {
    if (held == 0) return p;
    base64::encode_last(carry, static_cast<std::size_t>(held), p);
    p += 4;
    held = 0;
    return p;
  }
};

// A JSON string: quotation mark, backslash and control characters escaped, everything else
// (UTF-8 included) as it stands.
template <typename Sink>
void put_string(Sink& s, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  s.put('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    s.put(v.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': s.put(R"(\")"); break;
      case '\\': s.put(R"(\\)"); break;
      case '\b': s.put(R"(\b)"); break;
      case '\f': s.put(R"(\f)"); break;
      case '\n': s.put(R"(\n)"); break;
      case '\r': s.put(R"(\r)"); break;
      case '\t': s.put(R"(\t)"); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        s.put(std::string_view(u, 6));
      }
    }
  }
  s.put(v.substr(run));
  s.put('"');
}

template <typename Sink>
void put_headers(Sink& s, const HeaderMap& headers) {
  s.put('{');
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) s.put(',');
    first = false;
    put_string(s, name);
    s.put(':');
    put_string(s, value);
  }
  s.put('}');
}

// A body as it goes into the JSON: its Base64 text, or null.
template <typename Sink>
void put_body(Sink& s, const std::optional<std::string>& body) {
  if (body) {
    put_string(s, *body);
  } else {
    s.put("null");
  }
}

template <typename Sink>
void put_request(Sink& s, const TunnelRequest& r) {
  s.put(R"({"type":"request","request_id":)");
  put_string(s, r.request_id);
  s.put(R"(,"guid":)");
  put_string(s, r.guid);
  s.put(R"(,"forward_url":)");
  put_string(s, r.forward_url);
  s.put(R"(,"method":)");
  put_string(s, r.method);
  s.put(R"(,"path":)");
  put_string(s, r.path);
  s.put(R"(,"headers":)");
  put_headers(s, r.headers);
  s.put(R"(,"body":)");
  put_body(s, r.body);
  s.put('}');
}

// A response up to its body's value, which comes last.
template <typename Sink>
void put_response_head(Sink& s, std::string_view request_id, std::uint16_t status, const HeaderMap& headers) {
  s.put(R"({"type":"response","request_id":)");
  put_string(s, request_id);
  s.put(R"(,"status":)");
  char digits[8];
  auto end = fmt::format_to(digits, "{}", status);
  s.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  s.put(R"(,"headers":)");
  put_headers(s, headers);
  s.put(R"(,"body":)");
}

// Nine body bytes become twelve Base64 characters, and these the sixteen characters of the
// payload's Base64, when the payload's encoding stands at a group boundary.
inline void encode_twice_9(const unsigned char* d, char* out) {
  unsigned char inner[12];
  auto* chars = reinterpret_cast<char*>(inner);
  base64::encode_group(d, chars);
  base64::encode_group(d + 3, chars + 4);
  base64::encode_group(d + 6, chars + 8);
  base64::encode_group(inner, out);
  base64::encode_group(inner + 3, out + 4);
  base64::encode_group(inner + 6, out + 8);
  base64::encode_group(inner + 9, out + 12);
}

template <typename Sink>
void put_message(Sink& s, const TunnelMessage& m) {
  if (const auto* req = std::get_if<TunnelRequest>(&m)) {
    put_request(s, *req);
  } else {
    const auto& res = std::get<TunnelResponse>(m);
    put_response_head(s, res.request_id, res.status, res.headers);
    put_body(s, res.body);
    s.put('}');
  }
}

std::size_t frame_size(std::size_t json_size, std::string_view context) {
  CountSink c;
  put_string(c, context);
  return kFramePrefix.size() + encoded_size(json_size) + kFrameMiddle.size() + c.n + 1;
}

// The producer frame around the JSON that `write_json` produces for any sink: counted first,
// then written once into a buffer of exactly that size.
template <typename WriteJson>
std::string build_frame(const WriteJson& write_json, std::string_view context) {
  CountSink counted;
  write_json(counted);
  const std::size_t total = frame_size(counted.n, context);
  std::string out;
  out.resize_and_overwrite(total, [&](char* p, std::size_t n) {
    PtrSink s{p};
    s.put(kFramePrefix);
    Base64Sink enc{s.p};
    write_json(enc);
    s.p = enc.finish();
    s.put(kFrameMiddle);
    put_string(s, context);
    s.put('}');
    assert(static_cast<std::size_t>(s.p - p) == n);
    return n;
  });
  return out;
}

std::expected<TunnelMessage, std::string> read_message_value(const json::bj::value& v) {
  constexpr std::string_view kWhat = "internally tagged enum TunnelMessage";
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, kWhat));
  const auto& obj = v.get_object();
  const auto* type = obj.if_contains("type");
  if (type == nullptr) return std::unexpected("missing field `type`");
  if (!type->is_string()) return std::unexpected(json::invalid_type(*type, "a string"));
  if (type->get_string() == "request") {
    TunnelRequest r;
    json::RecordReader rd(v, "struct variant TunnelMessage::Request", 7);
    rd.required("request_id", r.request_id)
        .required("guid", r.guid)
        .required("forward_url", r.forward_url)
        .required("method", r.method)
        .required("path", r.path)
        .required("headers", r.headers)
        .optional("body", r.body);
    if (auto ok = rd.finish(); !ok) return std::unexpected(ok.error());
    return TunnelMessage(std::move(r));
  }
  if (type->get_string() == "response") {
    TunnelResponse r;
    json::RecordReader rd(v, "struct variant TunnelMessage::Response", 4);
    rd.required("request_id", r.request_id)
        .required("status", r.status)
        .required("headers", r.headers)
        .optional("body", r.body);
    if (auto ok = rd.finish(); !ok) return std::unexpected(ok.error());
    return TunnelMessage(std::move(r));
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected `request` or `response`", std::string_view(type->get_string())));
}

struct PulsarConsumerMessage {
  std::string payload;
  std::string message_id;
  static std::expected<PulsarConsumerMessage, std::string> read(const json::bj::value& v) {
    PulsarConsumerMessage m;
    json::RecordReader rd(v, "struct PulsarConsumerMessage", 2);
    rd.required("payload", m.payload).required("messageId", m.message_id);
    if (auto ok = rd.finish(); !ok) return std::unexpected(ok.error());
    return m;
  }
};

}  // namespace

std::string to_json(const TunnelMessage& message) {
  CountSink counted;
  put_message(counted, message);
  std::string out;
  out.resize_and_overwrite(counted.n, [&](char* p, std::size_t n) {
    PtrSink s{p};
    put_message(s, message);
    return n;
  });
  return out;
}

std::expected<TunnelMessage, std::string> read_tunnel_message(std::string_view json_text) {
  auto v = json::parse(json_text);
  if (!v) return std::unexpected(v.error());
  return read_message_value(*v);
}

std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context) {
  return build_frame([&](auto& sink) { put_message(sink, message); }, context);
}

std::expected<UnwrappedMessage, std::string> unwrap_from_pulsar(std::string_view text) {
  auto frame = json::read_text<PulsarConsumerMessage>(text);
  if (!frame) return std::unexpected(frame.error());
  auto bytes = base64::decode(frame->payload);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto ok = utf8::validate(*bytes); !ok) return std::unexpected(ok.error());
  auto message = read_tunnel_message(*bytes);
  if (!message) return std::unexpected(message.error());
  return UnwrappedMessage{std::move(*message), std::move(frame->message_id)};
}

std::string ack_frame(std::string_view message_id) {
  std::string out;
  out.reserve(message_id.size() + 20);
  StringSink s{out};
  s.put(R"({"messageId":)");
  put_string(s, message_id);
  s.put('}');
  return out;
}

std::size_t wrapped_response_size(std::string_view request_id, std::uint16_t status, const HeaderMap& headers,
                                  std::optional<std::size_t> raw_body_size, std::string_view context) {
  CountSink counted;
  put_response_head(counted, request_id, status, headers);
  counted.n += raw_body_size ? encoded_size(*raw_body_size) + 2 : 4;  // "<Base64>" or null
  counted.put('}');
  return frame_size(counted.n, context);
}

std::string wrap_response_for_pulsar(std::string_view request_id, std::uint16_t status, const HeaderMap& headers,
                                     std::optional<std::string_view> raw_body, std::string_view context) {
  ResponseFrameBuilder frame(request_id, status, headers, context, raw_body ? raw_body->size() : 0);
  if (raw_body) frame.append(*raw_body);
  return frame.finish();
}

// The payload's encoder over the builder's buffer, its state kept by the builder between pieces.
struct ResponseFrameBuilder::Encoder {
  ResponseFrameBuilder& b;
  Base64Sink outer;
  explicit Encoder(ResponseFrameBuilder& builder) : b(builder), outer{builder.buf_.data() + builder.len_} {
    std::memcpy(outer.carry, b.outer_carry_, 3);
    outer.held = b.outer_held_;
  }
  ~Encoder() {
    std::memcpy(b.outer_carry_, outer.carry, 3);
    b.outer_held_ = outer.held;
    b.len_ = static_cast<std::size_t>(outer.p - b.buf_.data());
  }
  // One group of body bytes, through the payload's encoder.
  void put_group(const unsigned char* d) {
    char chars[4];
    base64::encode_group(d, chars);
    outer.put(std::string_view(chars, 4));
  }
};

ResponseFrameBuilder::ResponseFrameBuilder(std::string_view request_id, std::uint16_t status, const HeaderMap& headers,
                                           std::string_view context, std::optional<std::size_t> expected_body)
    : context_(context) {
  // Sized for the announced body (or for none): the whole frame in one allocation.
  const std::size_t whole = wrapped_response_size(request_id, status, headers,
                                                  expected_body.value_or(0) ? expected_body : std::nullopt, context);
  ensure(whole);
  PtrSink s{buf_.data()};
  s.put(kFramePrefix);
  len_ = kFramePrefix.size();
  Encoder enc(*this);
  put_response_head(enc.outer, request_id, status, headers);
}

void ResponseFrameBuilder::ensure(std::size_t more) {
  if (buf_.size() - len_ >= more) return;
  const std::size_t size = std::max(len_ + more, buf_.size() + buf_.size() / 2);
  // The bytes past `len_` are written before they are read.
  buf_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

void ResponseFrameBuilder::append(std::string_view raw) {
  if (raw.empty()) return;
  auto d = reinterpret_cast<const unsigned char*>(raw.data());
  std::size_t n = raw.size();
  // Exactly what this piece adds: whole groups of the body's characters (and the opening
  // quotation mark), of which whole groups of the payload's.
  const std::size_t inner = (static_cast<std::size_t>(inner_held_) + n) / 3 * 4;
  ensure((static_cast<std::size_t>(outer_held_) + inner + (body_size_ == 0 ? 1 : 0)) / 3 * 4);
  Encoder enc(*this);
  if (body_size_ == 0) enc.outer.put('"');
  body_size_ += n;
  while (inner_held_ != 0 && n != 0) {
    inner_carry_[inner_held_++] = *d++;
    --n;
    if (inner_held_ == 3) {
      enc.put_group(inner_carry_);
      inner_held_ = 0;
    }
  }
  // Each group of the body moves the payload's encoder one place on: at most two bring it to a
  // group boundary, from where nine bytes at a time go straight through.
  for (; n >= 3 && enc.outer.held != 0; d += 3, n -= 3) enc.put_group(d);
  if (enc.outer.held == 0) {
    for (; n >= 9; d += 9, n -= 9, enc.outer.p += 16) encode_twice_9(d, enc.outer.p);
  }
  for (; n >= 3; d += 3, n -= 3) enc.put_group(d);
  while (n != 0) {
    inner_carry_[inner_held_++] = *d++;
    --n;
  }
}

std::string ResponseFrameBuilder::finish() {
  CountSink ctx;
  put_string(ctx, context_);
  const std::size_t closing = body_size_ == 0 ? 5 : (inner_held_ != 0 ? 4 : 0) + 2;  // null} or [tail]"}
  ensure(encoded_size(static_cast<std::size_t>(outer_held_) + closing) + kFrameMiddle.size() + ctx.n + 1);
  {
    Encoder enc(*this);
    if (body_size_ == 0) {
      enc.outer.put("null}");
    } else {
      if (inner_held_ != 0) {
        char chars[4];
        base64::encode_last(inner_carry_, static_cast<std::size_t>(inner_held_), chars);
        enc.outer.put(std::string_view(chars, 4));
        inner_held_ = 0;
      }
      enc.outer.put("\"}");
    }
    enc.outer.p = enc.outer.finish();
  }
  PtrSink s{buf_.data() + len_};
  s.put(kFrameMiddle);
  put_string(s, context_);
  s.put('}');
  len_ = static_cast<std::size_t>(s.p - buf_.data());
  buf_.resize(len_);
  // A body of unannounced length may leave the buffer well larger than the frame, which waits in
  // the outgoing queue: give the rest back.
  if (buf_.capacity() - len_ > len_ / 8) buf_.shrink_to_fit();
  return std::move(buf_);
}

}  // namespace orvelan::tunnel
