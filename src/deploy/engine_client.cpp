// Engine requests over the Unix socket through the shared HTTP client, and the decoding of the
// engine's answers (error bodies, listings, progress streams, multiplexed output).
#include "deploy/engine_client.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <cstdlib>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"

namespace orvelan::deploy {
namespace {

constexpr std::string_view kTarget = "quelton::deploy::engine_client";
// Answers of the engine other than log and progress streams are small; anything beyond this is
// not an answer the agent can use.
constexpr std::size_t kMaxAnswer = 16u << 20;
// Caps the unfinished progress line kept between reads at 1 MiB, so a stream that never sends a
// newline cannot grow the buffer without limit.
constexpr std::size_t kMaxProgressLine = 1u << 20;

EngineError transport(const net::HttpError& e) {
  // Transport and decode errors carry status 0; only status errors have an HTTP code.
  return EngineError{EngineError::Kind::Transport, 0, e.message};
}
EngineError decode_error(std::string m) { return EngineError{EngineError::Kind::Decode, 0, std::move(m)}; }

// The engine's error body is {"message":"…"}; anything else is taken as plain text.
EngineError status_error(int status, std::string_view body) {
  std::string message(body);
  // For example, status 404 with body {"message":"no such container"} gives the message "no such
  // container", while a body of plain "oops" gives "oops".
  if (auto v = json::parse(body); v && v->is_object()) {
    if (const auto* m = v->get_object().if_contains("message"); m && m->is_string()) message = m->get_string();
  }
  return EngineError{EngineError::Kind::Status, status, std::move(message)};
}

// Only 2xx counts as success here; send_expect_empty also accepts 304.
bool is_success(int status) { return status >= 200 && status < 300; }

// One item of a pull's progress stream; an error item fails the pull.
std::expected<void, EngineError> check_progress_item(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  // A line that is blank after trimming (a bare "\r", or only spaces) is not an item and passes,
  // so CRLF line ends and empty lines never fail a pull.
  if (line.empty()) return {};
  auto v = json::parse(line);
  if (!v) return std::unexpected(decode_error(fmt::format("progress item is not JSON: {}", v.error())));
  if (!v->is_object()) return std::unexpected(decode_error("progress item is not an object"));
  const auto& obj = v->get_object();
  const auto* err = obj.if_contains("error");
  const auto* detail = obj.if_contains("errorDetail");
  // An item fails if either field is present and not null. The message comes from the error text
  // first, then errorDetail.message, then the whole item as JSON, so it is never empty.
  if ((err && !err->is_null()) || (detail && !detail->is_null())) {
    std::string message;
    if (err && err->is_string()) message = err->get_string();
    if (message.empty() && detail && detail->is_object()) {
      if (const auto* m = detail->get_object().if_contains("message"); m && m->is_string()) message = m->get_string();
    }
    if (message.empty()) message = json::serialize(*v);
    return std::unexpected(EngineError{EngineError::Kind::Stream, 0, std::move(message)});
  }
  return {};
}

}  // namespace

// ---- LogStream ----

LogStream::LogStream(std::unique_ptr<net::HttpStream> http, bool raw, std::chrono::milliseconds read_pace)
    : http_(std::move(http)), raw_(raw), read_pace_(read_pace) {}
LogStream::~LogStream() = default;
LogStream::LogStream(LogStream&&) noexcept = default;
LogStream& LogStream::operator=(LogStream&&) noexcept = default;

// Hands out frames that earlier reads already decoded, without touching the connection; a raw
// stream or a decoder in error yields none.
std::optional<LogFrame> LogStream::next_buffered() {
  if (raw_ || decoder_.error()) return std::nullopt;
  return decoder_.next();
}

Task<std::expected<std::optional<LogFrame>, EngineError>> LogStream::next() {
  for (;;) {
    if (!raw_) {
      // Frames the decoder already holds are returned before any new read, so one large piece can
      // give several frames over several calls.
      if (auto f = decoder_.next()) co_return std::optional<LogFrame>(std::move(*f));
      if (decoder_.error()) co_return std::unexpected(decode_error(*decoder_.error()));
    }
    if (ended_) {
      // At the end of the stream, bytes left in the decoder mean the last frame was cut short, and
      // this is reported instead of a clean end.
      if (!raw_ && decoder_.pending() > 0) {
        co_return std::unexpected(decode_error("log stream ended inside a frame"));
      }
      co_return std::optional<LogFrame>{};
    }
    // Pacing applies only when a pace is set and the last piece was smaller than kBacklogPiece.
    // For example, with a 200 ms pace and the last read 50 ms ago, the wait is 150 ms.
    if (read_pace_.count() > 0 && last_piece_ < kBacklogPiece) {
      // The connection keeps what arrives meanwhile; it all comes with the next read. A large
      // piece means a backlog: that is read at once.
      auto wait = last_read_ + read_pace_ - std::chrono::steady_clock::now();
      if (wait.count() > 0) co_await sleep_for(wait);
    }
    auto piece = co_await http_->read_some();
    last_read_ = std::chrono::steady_clock::now();
    // The size is recorded before the error check, so an error or the end of the stream counts as
    // a small piece of 0 bytes.
    last_piece_ = piece && *piece ? (*piece)->size() : 0;
    if (!piece) co_return std::unexpected(transport(piece.error()));
    // An empty optional is the end of the stream. The loop goes round once more so the decoder is
    // drained before the end is reported.
    if (!*piece) {
      ended_ = true;
      continue;
    }
    if (raw_) {
      // Raw pieces skip the decoder: each non-empty piece is one frame, always labelled Stdout.
      if ((*piece)->empty()) continue;
      co_return std::optional<LogFrame>(LogFrame{LogStreamKind::Stdout, std::move(**piece)});
    }
    // Fed bytes become frames only at the top of the next round, where a partial frame simply
    // waits for more input.
    decoder_.feed(**piece);
  }
}

// ---- EngineClient ----

std::string EngineClient::url(std::string_view path_and_query) const {
  // The host name only fills the URL; make routes the request through the Unix socket.
  return fmt::format("http://localhost{}{}", kEngineApiPrefix, path_and_query);
}

namespace {
net::HttpRequest make(std::string method, std::string url, std::string socket) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.unix_socket = std::move(socket);
  // Every request gets the engine time-out by default; pulls and following log streams remove it
  // after make.
  r.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kEngineRequestTimeout);
  // The engine redirects a path it normalised; following would address a resource the request
  // never named.
  r.follow_redirects = false;
  return r;
}

Task<std::expected<net::HttpResponse, EngineError>> send(std::shared_ptr<net::HttpEngine> engine, net::HttpRequest req) {
  net::HttpClient http(std::move(engine));
  log::debug(kTarget, "{} {}", req.method, req.url);
  auto res = co_await http.request(std::move(req));
  if (!res) co_return std::unexpected(transport(res.error()));
  // The size is checked only after the whole body has arrived; the status is left for the caller
  // to judge.
  if (res->body.size() > kMaxAnswer) co_return std::unexpected(decode_error("engine answer too large"));
  co_return std::move(*res);
}

Task<std::expected<void, EngineError>> send_expect_empty(std::shared_ptr<net::HttpEngine> engine, net::HttpRequest req) {
  auto res = co_await send(std::move(engine), std::move(req));
  if (!res) co_return std::unexpected(res.error());
  // 304 counts as success: the engine answers with it when a container is already in the state
  // asked for, for example starting one that runs.
  if (is_success(res->status) || res->status == 304) co_return std::expected<void, EngineError>{};
  co_return std::unexpected(status_error(res->status, res->body));
}

// Opens a streamed answer; an error status is read whole and returned as the engine's error.
Task<std::expected<std::unique_ptr<net::HttpStream>, EngineError>> open_stream(std::shared_ptr<net::HttpEngine> engine,
                                                                               net::HttpRequest req) {
  net::HttpClient http(std::move(engine));
  log::debug(kTarget, "{} {}", req.method, req.url);
  auto opened = co_await http.open_stream(std::move(req));
  if (!opened) co_return std::unexpected(transport(opened.error()));
  auto& stream = **opened;
  // On an error status the body, up to kMaxAnswer, is read as the engine's error; if that read
  // fails, the error text is the empty string.
  if (!is_success(stream.status())) {
    auto body = co_await stream.read_all(kMaxAnswer);
    co_return std::unexpected(status_error(stream.status(), body ? *body : std::string()));
  }
  co_return std::move(*opened);
}
}  // namespace

Task<std::expected<std::vector<ContainerSummary>, EngineError>> EngineClient::list_containers(bool all) {
  // fmt writes the bool as "true" or "false"; size=false asks the engine not to compute container
  // sizes.
  auto res = co_await send(http_, make("GET", url(fmt::format("/containers/json?all={}&size=false", all)), socket_path()));
  if (!res) co_return std::unexpected(res.error());
  if (!is_success(res->status)) co_return std::unexpected(status_error(res->status, res->body));
  auto v = json::parse(res->body);
  if (!v) co_return std::unexpected(decode_error(v.error()));
  if (!v->is_array()) co_return std::unexpected(decode_error(json::invalid_type(*v, "a sequence")));
  std::vector<ContainerSummary> out;
  out.reserve(v->get_array().size());
  for (const auto& item : v->get_array()) {
    auto c = ContainerSummary::read(item);
    // One container that cannot be read is skipped and logged, and does not fail the whole
    // listing.
    if (!c) {
      log::debug(kTarget, "skipping a container the engine listed: {}", c.error());
      continue;
    }
    out.push_back(std::move(*c));
  }
  co_return out;
}

Task<std::expected<void, EngineError>> EngineClient::create_image(std::string from_image, RegistryAuth auth) {
  using namespace asio::experimental::awaitable_operators;
  // The reference travels as a query value, so "/" and ":" are escaped: "host/app:1" becomes
  // "host%2Fapp%3A1".
  auto req = make("POST", url("/images/create?fromImage=" + encode_query_value(from_image)), socket_path());
  // A pull may take much longer than a request time-out; it is bounded by silence instead.
  req.timeout.reset();
  // The time-out has just been removed, so from here on the pull is bounded only by the idle timer
  // below.
  req.headers.emplace_back("X-Registry-Auth", auth.header_value());
  auto opened = co_await open_stream(http_, std::move(req));
  if (!opened) co_return std::unexpected(opened.error());
  auto& stream = **opened;
  std::string pending;
  asio::steady_timer idle(co_await asio::this_coro::executor);
  for (;;) {
    // The timer is re-armed before each read, so the limit applies to silence between pieces, not
    // to the whole pull.
    idle.expires_after(stream_idle_timeout_);
    // The || operator cancels whichever side loses the race; index 1 means the timer fired first.
    auto raced = co_await (stream.read_some() || idle.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
      co_return std::unexpected(EngineError{EngineError::Kind::Transport, 0, "no progress from the engine in time"});
    }
    auto& piece = std::get<0>(raced);
    if (!piece) co_return std::unexpected(transport(piece.error()));
    // An empty optional means the engine closed the progress stream; the unfinished remainder is
    // checked after the loop.
    if (!*piece) break;
    pending += **piece;
    std::size_t start = 0;
    // Each complete line is checked, and any error item stops the pull at once. start moves past
    // each newline, so only the unfinished tail is kept.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (auto ok = check_progress_item(std::string_view(pending).substr(start, nl - start)); !ok) {
        co_return std::unexpected(ok.error());
      }
    }
    // For example, pending "{A}\n{B" checks "{A}" and keeps "{B" to be completed by the next
    // piece.
    pending.erase(0, start);
    if (pending.size() > kMaxProgressLine) co_return std::unexpected(decode_error("progress item too large"));
  }
  // The last item may come without a trailing newline, so whatever remains is checked too; a blank
  // remainder passes.
  if (auto ok = check_progress_item(pending); !ok) co_return std::unexpected(ok.error());
  co_return std::expected<void, EngineError>{};
}

Task<std::expected<std::string, EngineError>> EngineClient::create_container(std::string name,
                                                                             json::bj::value config) {
  // The name travels as a query value, so it is escaped with dots left as they are.
  auto req = make("POST", url("/containers/create?name=" + encode_query_value(name)), socket_path());
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::serialize(config);
  auto res = co_await send(http_, std::move(req));
  if (!res) co_return std::unexpected(res.error());
  if (!is_success(res->status)) co_return std::unexpected(status_error(res->status, res->body));
  auto v = json::parse(res->body);
  // Success needs both a 2xx status and an object with a string Id; that Id is what is returned.
  if (!v || !v->is_object()) co_return std::unexpected(decode_error("container creation answer is not an object"));
  const auto* id = v->get_object().if_contains("Id");
  if (id == nullptr || !id->is_string()) co_return std::unexpected(decode_error("missing field `Id`"));
  co_return std::string(id->get_string());
}

Task<std::expected<void, EngineError>> EngineClient::start_container(std::string name) {
  co_return co_await send_expect_empty(http_,
      make("POST", url("/containers/" + encode_path_segment(name) + "/start"), socket_path()));
}

Task<std::expected<void, EngineError>> EngineClient::stop_container(std::string name) {
  co_return co_await send_expect_empty(http_,
      make("POST", url("/containers/" + encode_path_segment(name) + "/stop"), socket_path()));
}

Task<std::expected<void, EngineError>> EngineClient::remove_container(std::string name, RemoveOptions o) {
  // fmt writes each option as "true" or "false" in the query.
  co_return co_await send_expect_empty(http_, make(
      "DELETE", url(fmt::format("/containers/{}?v={}&force={}&link={}", encode_path_segment(name), o.v, o.force, o.link)),
      socket_path()));
}

Task<std::expected<ContainerInspect, EngineError>> EngineClient::inspect_container(std::string name) {
  auto res = co_await send(http_, make("GET", url("/containers/" + encode_path_segment(name) + "/json"), socket_path()));
  if (!res) co_return std::unexpected(res.error());
  if (!is_success(res->status)) co_return std::unexpected(status_error(res->status, res->body));
  auto v = json::parse(res->body);
  if (!v) co_return std::unexpected(decode_error(v.error()));
  auto c = ContainerInspect::read(*v);
  if (!c) co_return std::unexpected(decode_error(c.error()));
  co_return std::move(*c);
}

Task<std::expected<LogStream, EngineError>> EngineClient::logs(std::string name, LogsOptions o) {
  auto req = make("GET",
                  url(fmt::format("/containers/{}/logs?follow={}&stdout={}&stderr={}&timestamps={}&since={}&tail=all",
                                  encode_path_segment(name), o.follow, o.include_stdout, o.include_stderr,
                                  o.timestamps, o.since)),
                  socket_path());
  // A following stream lasts as long as the container runs; it ends when the container stops.
  if (o.follow) req.timeout.reset();
  // With a pace set, the connection is asked to hold bytes that have not been read yet, which
  // LogStream's paced reads depend on.
  req.hold_unread = o.read_pace.count() > 0;
  auto opened = co_await open_stream(http_, std::move(req));
  if (!opened) co_return std::unexpected(opened.error());
  auto& stream = **opened;
  bool raw = false;
  // Only the first Content-Type header decides, compared case-insensitively. A raw-stream type
  // means plain output; any other type or no header means multiplexed frames for the decoder.
  for (const auto& [name, value] : stream.headers()) {
    if (boost::algorithm::iequals(name, "Content-Type")) {
      raw = value.starts_with("application/vnd.docker.raw-stream");
      break;
    }
  }
  co_return LogStream(std::move(*opened), raw, o.read_pace);
}

}  // namespace orvelan::deploy
