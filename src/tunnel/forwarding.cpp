// Request forwarding and the producer writer. A forwarding task holds at most the one frame its
// answer goes out in, built while the body arrives; the frame's size is known from the body's, and
// an answer whose frame could not be sent is not read further than needed to know it.
#include "tunnel/forwarding.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/base64.hpp"
#include "core/log.hpp"

namespace orvelan::tunnel {
namespace {

using namespace asio::experimental::awaitable_operators;

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// A status the agent answers with itself (no headers, no body).
struct MadeUp {
  std::uint16_t status;
};
MadeUp made_up(std::uint16_t status) { return MadeUp{status}; }

// The target's answer, already in its frame.
struct Built {
  std::string frame;
};

// Whether an answer to `method` with `status` carries the body its Content-Length announces.
bool has_announced_body(std::string_view method, int status) {
  return method != "HEAD" && status >= 200 && status != 204 && status != 304;
}

std::optional<std::size_t> content_length(const net::Headers& headers) {
  std::optional<std::size_t> found;
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "content-length")) continue;
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    found = n;
  }
  return found;
}

// The largest raw body whose response frame still fits `max_frame` (0 when not even one byte does).
std::size_t largest_body(std::string_view request_id, std::uint16_t status, const HeaderMap& headers,
                         std::size_t max_frame) {
  std::size_t lo = 0, hi = max_frame;  // a frame is longer than its body
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo + 1) / 2;
    if (wrapped_response_size(request_id, status, headers, mid, request_id) <= max_frame) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

struct TooLarge {
  std::size_t frame_size;
};

// Steps 4 to 9: the target's answer in its frame, a made-up status, or the size of a frame too
// large to send. The body is encoded into the frame as it arrives and never held apart.
Task<std::variant<MadeUp, Built, TooLarge>> fetch(const ForwardRequest& r, const std::string& method,
                                                  const net::HttpClient& http_handle, const ForwardOptions& options) {
  net::HttpRequest req;
  req.method = method;
  req.url = target_url(r.forward_url, r.path);
  for (const auto& [name, value] : r.headers) {
    if (!is_dropped_request_header(name)) req.headers.emplace_back(name, value);
  }
  if (r.body) {
    auto decoded = base64::decode(*r.body);
    if (!decoded) {
      log::warn(kTarget, "Rudavuv tunnel: bad body encoding for {}: {}", r.request_id, decoded.error());
      co_return made_up(400);
    }
    req.body = std::move(*decoded);
  }
  req.timeout = options.request_timeout;
  req.follow_redirects = true;

  net::HttpClient http = http_handle;
  auto opened = co_await http.open_stream(std::move(req));
  if (!opened) {
    log::error(kTarget, "Rudavuv tunnel: forward failed for {}: {}", r.request_id, opened.error().message);
    co_return made_up(502);
  }
  auto& stream = **opened;
  const auto status = static_cast<std::uint16_t>(stream.status());
  const HeaderMap headers = response_headers(stream.headers());

  const std::size_t max_body = largest_body(r.request_id, status, headers, options.max_frame);
  std::optional<std::size_t> announced;
  if (has_announced_body(method, stream.status())) {
    announced = content_length(stream.headers());
    if (announced && *announced > max_body) {
      co_return TooLarge{wrapped_response_size(r.request_id, status, headers, *announced, r.request_id)};
    }
  }
  ResponseFrameBuilder frame(r.request_id, status, headers, r.request_id, announced);
  for (;;) {
    auto piece = co_await stream.read_some();
    if (!piece) {
      log::error(kTarget, "Rudavuv tunnel: failed to read response body for {}: {}", r.request_id,
                 piece.error().message);
      co_return made_up(502);
    }
    if (!*piece) break;
    const std::string& bytes = **piece;
    if (frame.body_size() + bytes.size() > max_body) {
      // Not read further: the frame can only grow, and it is already too large to send.
      co_return TooLarge{
          wrapped_response_size(r.request_id, status, headers, frame.body_size() + bytes.size(), r.request_id)};
    }
    frame.append(bytes);
  }
  log::debug(kTarget, "Rudavuv tunnel: response {} for request_id={}", status, r.request_id);
  co_return Built{frame.finish()};
}

Task<void> send_too_large(QueueSender& out, const std::string& request_id, std::size_t frame_size,
                          std::size_t max_frame) {
  log::error(kTarget, "Rudavuv tunnel: response too large ({} bytes, limit {}) for {}, sending 502", frame_size,
             max_frame, request_id);
  std::string frame = wrap_response_for_pulsar(request_id, 502, {}, std::nullopt, request_id);
  co_await out.send(std::move(frame));
}

}  // namespace

std::string target_url(std::string_view forward_url, std::string_view path) {
  while (!forward_url.empty() && forward_url.back() == '/') forward_url.remove_suffix(1);
  std::string url;
  url.reserve(forward_url.size() + path.size());
  url += forward_url;
  url += path;
  return url;
}

std::optional<std::string> normalize_method(std::string_view method) {
  if (method.empty()) return std::nullopt;
  std::string out(method);
  for (auto& c : out) {
    if (!is_tchar(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

bool is_dropped_request_header(std::string_view name) {
  return iequals(name, "host") || iequals(name, "connection") || iequals(name, "keep-alive") ||
         iequals(name, "transfer-encoding");
}

HeaderMap response_headers(const net::Headers& headers) {
  HeaderMap out;
  for (const auto& [name, value] : headers) {
    bool printable = std::all_of(value.begin(), value.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return c == '\t' || (c >= 0x20 && c <= 0x7e);
    });
    if (!printable) continue;
    std::string key(name);
    for (auto& c : key) c = lower(c);
    out.insert_or_assign(std::move(key), value);
  }
  return out;
}

Task<void> handle_forwarded_request(ForwardRequest request, QueueSender out, std::shared_ptr<net::HttpClient> http,
                                    ForwardOptions options) {
  const std::string& id = request.request_id;
  log::debug(kTarget, "Rudavuv tunnel: forwarding {} {} (request_id={})", request.method,
             target_url(request.forward_url, request.path), id);
  std::variant<MadeUp, Built, TooLarge> result = made_up(400);
  if (auto method = normalize_method(request.method)) {
    try {
      result = co_await fetch(request, *method, *http, options);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      log::error(kTarget, "Rudavuv tunnel: forward failed for {}: {}", id, e.what());
      result = made_up(502);
    }
  }
  if (auto* too_large = std::get_if<TooLarge>(&result)) {
    co_await send_too_large(out, id, too_large->frame_size, options.max_frame);
    co_return;
  }
  std::string frame = std::holds_alternative<Built>(result)
                          ? std::move(std::get<Built>(result).frame)
                          : wrap_response_for_pulsar(id, std::get<MadeUp>(result).status, {}, std::nullopt, id);
  const std::size_t length = frame.size();
  log::info(kTarget, "Rudavuv tunnel: sending response for {} ({} bytes)", id, length);
  if (co_await out.send(std::move(frame))) {
    log::info(kTarget, "Rudavuv tunnel: response sent for {} ({} bytes)", id, length);
  } else {
    log::error(kTarget, "Rudavuv tunnel: failed to send response for {}: {}", id, "channel closed");
  }
}

void ProducerLost::watch(std::weak_ptr<net::WebSocketClient> consumer) {
  std::lock_guard lk(m_);
  consumer_ = std::move(consumer);
}

void ProducerLost::fire() {
  fired_ = true;
  std::shared_ptr<net::WebSocketClient> consumer;
  {
    std::lock_guard lk(m_);
    consumer = consumer_.lock();
  }
  if (consumer) consumer->wake();
}

namespace {

// The close frame as the record shows it: its code and reason, or "none" when it had no status.
std::string close_debug_form(const net::WsEvent& ev) {
  if (ev.close_code == 0 || ev.close_code == 1005) return "none";
  return fmt::format("code {}, reason \"{}\"", ev.close_code, ev.data);
}

// Each of the three ends the writer by returning.
Task<void> writer_reads(net::WebSocketClient& link) {
  for (;;) {
    net::WsEvent ev = co_await link.read();
    switch (ev.kind) {
      case net::WsEventKind::Text:
        log::debug(kTarget, "Rudavuv tunnel: producer ack receipt: {}", ev.data);
        break;
      case net::WsEventKind::Close:
        log::warn(kTarget, "Rudavuv tunnel: producer received Close frame: {}", close_debug_form(ev));
        co_return;
      case net::WsEventKind::Error:
        log::error(kTarget, "Rudavuv tunnel: producer read error: {}", ev.data);
        co_return;
      case net::WsEventKind::End:
        log::debug(kTarget, "Rudavuv tunnel: producer stream ended");
        co_return;
      default:
        // A pong, a binary message, or a ping, which the WebSocket layer has already answered
        // with a pong carrying its payload.
        break;
    }
  }
}

Task<void> writer_writes(net::WebSocketClient& link, QueueReceiver& queue, const WriterOptions& options) {
  for (;;) {
    auto message = co_await queue.receive();
    if (!message) {
      log::debug(kTarget, "Rudavuv tunnel: all writer senders dropped");
      co_return;
    }
    if (message->size() > options.large_message) {
      log::info(kTarget, "Rudavuv tunnel: writing large message to producer sink ({} bytes, {:.1f}MB)",
                message->size(), static_cast<double>(message->size()) / 1048576.0);
    }
    if (auto sent = co_await link.send_text(std::move(*message)); !sent) {
      log::error(kTarget, "Rudavuv tunnel: producer sink write failed: {}", sent.error());
      co_return;
    }
  }
}

Task<void> writer_pings(net::WebSocketClient& link, std::chrono::milliseconds period) {
  Interval ticks(co_await asio::this_coro::executor, period);
  co_await ticks.tick();  // the first tick is at once
  for (;;) {
    co_await ticks.tick();
    if (auto sent = co_await link.ping(); !sent) {
      log::error(kTarget, "Rudavuv tunnel: producer ping send failed");
      co_return;
    }
  }
}

}  // namespace

Task<void> run_producer_writer(std::shared_ptr<net::WebSocketClient> producer, QueueReceiver queue,
                               std::shared_ptr<ProducerLost> lost, WriterOptions options) {
  // Fires however the writer ends, also when the agent stops it.
  struct FireOnExit {
    std::shared_ptr<ProducerLost> lost;
    ~FireOnExit() { lost->fire(); }
  } fire_on_exit{lost};
  try {
    co_await (writer_reads(*producer) || writer_writes(*producer, queue, options) ||
              writer_pings(*producer, options.ping_period));
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    log::error(kTarget, "Rudavuv tunnel: producer sink write failed: {}", e.what());
  }
  log::debug(kTarget, "Rudavuv tunnel: writer task exiting");
}

}  // namespace orvelan::tunnel
