// Display and debug forms of the channel manager's errors.
#include <fmt/format.h>

#include "channels/log_channels.hpp"

namespace orvelan::channels {

namespace {
// `name` is the kind's name for the debug form; `display` is a format string with one placeholder
// for the error's text.
struct Form {
  const char* name;
  const char* display;
};

// The fallback after the switch covers a value outside the enumerators, which is shown as a socket
// error.
Form form_of(ChannelProviderErrKind k) {
  switch (k) {
    case ChannelProviderErrKind::WebSocketConnErr: return {"WebSocketConnErr", "WebSocket connection failed: {}"};
    case ChannelProviderErrKind::UnknownWebSocketTypeReturned:
      return {"UnknownWebSocketTypeReturned", "Unknown type of web socket returned: {}"};
    case ChannelProviderErrKind::CannotSendMsgErr: return {"CannotSendMsgErr", "Cannot send message: {}"};
    case ChannelProviderErrKind::NoChannelFound:
      return {"NoChannelFound", "No channel found for the given parameter: {}"};
    case ChannelProviderErrKind::NoGrants: return {"NoGrants", "No channel grants: {}"};
    case ChannelProviderErrKind::TimeoutErr: return {"TimeoutErr", "Timeout error: {}"};
    case ChannelProviderErrKind::NoAcknowledgmentErr: return {"NoAcknowledgmentErr", "No ack received error: {}"};
    case ChannelProviderErrKind::SocketErr: return {"SocketErr", "Socket error: {}"};
  }
  return {"SocketErr", "Socket error: {}"};
}

// The text as a quoted string literal: quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}
}  // namespace

// The format string is picked at run time, hence fmt::runtime; the text is passed as an argument,
// so braces inside it are printed as they are.
std::string ChannelProviderErr::display() const { return fmt::format(fmt::runtime(form_of(kind).display), text); }

// For example, kind NoGrants with text x gives NoGrants("x").
std::string ChannelProviderErr::debug() const { return fmt::format("{}({})", form_of(kind).name, quoted(text)); }

// Program id "42" gives "program-log-channel-42"; lookups by program turn the id into this name.
std::string program_log_channel_name(std::string_view program_id) {
  return fmt::format("program-log-channel-{}", program_id);
}

}  // namespace orvelan::channels
