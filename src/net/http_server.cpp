// The local HTTP server's connections: the HTTP/1.1 loop on Beast, the HTTP/2 session on nghttp2
// (its input and output pumped by two coroutines on the connection's strand), and the accept loop
// that counts and closes them.
#include "net/http_server.hpp"

#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/span.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "core/log.hpp"

namespace orvelan::net {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "quelton::web_server";
// The client connection preface that opens HTTP/2 with prior knowledge; serve_connection compares
// the first bytes it reads against it.
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Completion token under which awaited operations return an (error_code, result) tuple instead of
// throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The run time under the strands a task runs on, so that each connection gets a strand of its own
// instead of sharing the accept loop's.
asio::any_io_executor base_executor(asio::any_io_executor ex) {
  // Peels strand layers, at most four. A strand over any_io_executor is unwrapped and checked
  // again; strands over io_context or thread_pool executors return their inner executor directly;
  // anything else is returned as it is. make_strand on the result then gives each connection a
  // fresh strand rather than one nested in the caller's.
  for (int depth = 0; depth < 4; ++depth) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
      continue;
    }
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    if (auto* s = ex.target<asio::strand<asio::thread_pool::executor_type>>()) return s->get_inner_executor();
    break;
  }
  return ex;
}

// Accept errors that serve treats as passing: it sleeps 200 ms and accepts again. Any other error
// ends the loop with its message.
bool passing_accept_error(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory || ec == errc::connection_aborted ||
         ec == errc::protocol_error || ec == errc::interrupted || ec == asio::error::try_again;
}

}  // namespace

// With no '?', find returns npos and substr(0, npos) yields the whole target.
std::string_view ServerRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// The response owns its body, so the handler may build it from temporaries.
ServerResponse ServerResponse::text(int status, std::string body, std::optional<std::string> content_type) {
  ServerResponse r;
  r.status = status;
  r.owned = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// Only the view is stored, so the bytes must outlive the writing of the response.
ServerResponse ServerResponse::bytes(int status, std::string_view body, std::optional<std::string> content_type) {
  ServerResponse r;
  r.status = status;
  r.borrowed = body;
  r.content_type = std::move(content_type);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Shared state and the connection record

struct HttpServer::State {
  // Shared by the server object, the accept loop and every Connection through StatePtr, so it
  // outlives whichever of them ends last.
  HttpServerOptions options;
  ServerHandler handler;
  std::optional<tcp::acceptor> acceptor;
  asio::any_io_executor ex;
  std::uint16_t port = 0;

  std::mutex m;
  std::uint64_t next_id = 0;
  // Each open connection's way to be closed from outside (posted to its strand).
  std::map<std::uint64_t, std::function<void()>> closers;
  // Mirrors closers.size(); serve waits on it reaching 0 at shutdown.
  WatchCell<std::size_t> open{0};

  // Erases under the mutex and publishes the new count after unlocking. It is called from the
  // Connection destructor, so the count drops only when the last reference to a connection goes,
  // not when its socket closes.
  void release(std::uint64_t id) {
    std::size_t n;
    {
      std::lock_guard lk(m);
      closers.erase(id);
      n = closers.size();
    }
    open.set(n);
  }
};

namespace {

using StatePtr = std::shared_ptr<HttpServer::State>;

// One accepted connection. Everything in it is touched on its strand only.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(StatePtr s, std::uint64_t i, tcp::socket sock) : st(std::move(s)), id(i), stream(std::move(sock)) {}
  ~Connection() { st->release(id); }

  // Shuts down both directions before closing; errors are ignored because the peer may already be
  // gone. Closing makes any pending read or write on the stream complete with an error.
  void close() {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }

  StatePtr st;
  std::uint64_t id;
  beast::tcp_stream stream;
};

// ---------------------------------------------------------------------------------------------
// HTTP/1.1

template <typename Body>
void set_common(http::response<Body>& res, const ServerResponse& r) {
  if (r.content_type) res.set(http::field::content_type, *r.content_type);
}

// Each request gets a fresh parser with the configured header and body limits. The buffer arrives
// holding the bytes read while sniffing for the HTTP/2 preface, and it carries over any bytes past
// one request into the next. The idle timeout is re-armed before every read and write.
Task<void> serve_http1(std::shared_ptr<Connection> conn, beast::flat_buffer buffer) {
  const auto& opt = conn->st->options;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.header_limit));
    parser.body_limit(opt.body_limit);
    conn->stream.expires_after(opt.idle_timeout);
    auto [ec, n] = co_await http::async_read(conn->stream, buffer, parser, use_tuple);
    if (ec) {
      // A malformed or oversized request gets a plain 400 before the connection closes; a client
      // that went away or fell silent gets nothing.
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        // 11 is the HTTP version number for HTTP/1.1.
        http::response<http::string_body> bad{http::status::bad_request, 11};
        bad.body() = "Bad Request";
        bad.keep_alive(false);
        bad.prepare_payload();
        conn->stream.expires_after(opt.idle_timeout);
        co_await http::async_write(conn->stream, bad, use_tuple);
      }
      break;
    }
    auto& req = parser.get();
    // Only the method and the target reach the handler; headers and body are not passed on.
    ServerRequest request{std::string(req.method_string()), std::string(req.target())};
    const ServerResponse answer = co_await conn->st->handler(request);
    const bool keep_alive = req.keep_alive();
    const std::string_view body = answer.body();
    conn->stream.expires_after(opt.idle_timeout);
    boost::system::error_code wec;
    // A HEAD answer sends no body but the Content-Length that the same request without HEAD would
    // carry.
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> res{static_cast<http::status>(answer.status), req.version()};
      set_common(res, answer);
      res.content_length(body.size());
      res.keep_alive(keep_alive);
      std::tie(wec, n) = co_await http::async_write(conn->stream, res, use_tuple);
    } else {
      // span_body points into `answer`, which stays alive until the write completes.
      http::response<http::span_body<const char>> res{static_cast<http::status>(answer.status), req.version()};
      set_common(res, answer);
      res.body() = beast::span<const char>(body.data(), body.size());
      res.prepare_payload();
      res.keep_alive(keep_alive);
      std::tie(wec, n) = co_await http::async_write(conn->stream, res, use_tuple);
    }
    // A failed write or a request without keep-alive ends the loop.
    if (wec || !keep_alive) break;
  }
  conn->close();
}

// ---------------------------------------------------------------------------------------------
// HTTP/2 (prior knowledge)

struct H2Stream {
  // Per-stream record. header_bytes grows with each header field, dispatched marks that the
  // handler was started, and offset counts the response bytes already given to nghttp2.
  std::int32_t id = 0;
  std::string method;
  std::string target;
  std::size_t header_bytes = 0;
  bool dispatched = false;
  ServerResponse response;
  std::size_t offset = 0;
};

// The nghttp2 callbacks run inside mem_recv and mem_send, which read_loop and write_loop call on
// the connection's strand, and answer is spawned on that strand too. So streams, in_flight and the
// flags are touched there only. The three loops and each answer hold shared pointers, which keeps
// the object alive until all of them end.
struct H2Connection : std::enable_shared_from_this<H2Connection> {
  explicit H2Connection(std::shared_ptr<Connection> c)
      : conn(std::move(c)), wake_timer(conn->stream.get_executor()), idle_timer(conn->stream.get_executor()) {}
  ~H2Connection() {
    if (session) nghttp2_session_del(session);
  }

  // The callbacks object and the option are freed whether or not the session is made. max_settings
  // 32 bounds the entries accepted in one SETTINGS frame. Our own SETTINGS are only queued here
  // and go out with write_loop's first mem_send.
  bool init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_settings(option, 32);
    int rv = nghttp2_session_server_new2(&session, cbs, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    const auto& opt = conn->st->options;
    std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opt.max_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(opt.header_limit)},
    }};
    return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0;
  }

  static H2Connection* self_of(void* user_data) { return static_cast<H2Connection*>(user_data); }

  // Only request HEADERS make a record. It is registered as the stream's user data, so later
  // callbacks find it by id, while the map owns it.
  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* self = self_of(user_data);
    auto s = std::make_unique<H2Stream>();
    s->id = frame->hd.stream_id;
    nghttp2_session_set_stream_user_data(session, s->id, s.get());
    self->streams[s->id] = std::move(s);
    return 0;
  }

  // Each field counts its name plus value plus 32, the per-entry overhead of HTTP/2's header-list
  // size; for example ":path" with "/status" adds 5 + 7 + 32 = 44. Going over header_limit resets
  // this stream alone. Only :method and :path are kept.
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (s == nullptr || s->dispatched) return 0;
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > self_of(user_data)->conn->st->options.header_limit) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") s->method = v;
    if (n == ":path") s->target = v;
    return 0;
  }

  // A request is dispatched on the HEADERS or DATA frame that carries END_STREAM, and `dispatched`
  // stops a second start. Request body bytes are never stored. The answer coroutine is spawned on
  // the connection's strand with a shared pointer, so the connection lives until it ends.
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (s == nullptr || s->dispatched) return 0;
    s->dispatched = true;
    auto* self = self_of(user_data);
    ++self->in_flight;
    ServerRequest request{s->method, s->target};
    asio::co_spawn(self->conn->stream.get_executor(), answer(self->shared_from_this(), s->id, std::move(request)),
                   asio::detached);
    return 0;
  }

  // After this, answer finds no record for the id and drops its result.
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    self_of(user_data)->streams.erase(stream_id);
    return 0;
  }

  // Copies up to `length` bytes from `offset` and sets EOF once everything is given, so an empty
  // body yields 0 with EOF at once. For example, a 40000-byte body read with a length of 16384
  // goes out as 16384, 16384, then 7232 with EOF.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    std::string_view body = s->response.body();
    std::size_t n = std::min(length, body.size() - s->offset);
    if (n > 0) std::memcpy(buf, body.data() + s->offset, n);
    s->offset += n;
    if (s->offset == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Runs the handler for one stream and queues its answer (when the stream is still open).
  static Task<void> answer(std::shared_ptr<H2Connection> self, std::int32_t stream_id, ServerRequest request) {
    ServerResponse response;
    try {
      response = co_await self->conn->st->handler(request);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "Web server error: {}", e.what());
      response = ServerResponse::text(500, "Internal Server Error");
    }
    --self->in_flight;
    self->last_activity = std::chrono::steady_clock::now();
    auto it = self->streams.find(stream_id);
    if (self->closed || it == self->streams.end()) co_return;
    H2Stream& s = *it->second;
    s.response = std::move(response);
    const std::string status = std::to_string(s.response.status);
    const std::string length = std::to_string(s.response.body().size());
    auto nv = [](std::string_view n, std::string_view v) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    std::vector<nghttp2_nv> headers{nv(":status", status), nv("content-length", length)};
    if (s.response.content_type) headers.push_back(nv("content-type", *s.response.content_type));
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &read_body;
    const bool head = s.method == "HEAD";
    nghttp2_submit_response(self->session, stream_id, headers.data(), headers.size(), head ? nullptr : &provider);
    self->wake();
  }

  // Ends write_loop's wait. The writer calls mem_send again after every write, so a wake that
  // comes while it writes is not lost.
  void wake() { wake_timer.cancel(); }

  // Runs once, guarded by `closed`. Cancelling both timers lets write_loop and idle_watch see
  // `closed` and exit, and closing the socket fails read_loop's pending read.
  void shutdown() {
    if (closed) return;
    closed = true;
    wake_timer.cancel();
    idle_timer.cancel();
    conn->close();
  }

  // Feeds what the client sent; false when the session cannot go on.
  bool feed(const std::uint8_t* data, std::size_t size) {
    last_activity = std::chrono::steady_clock::now();
    ssize_t rv = nghttp2_session_mem_recv(session, data, size);
    return rv >= 0;
  }

  // The initial buffer holds the preface and whatever came with it; it is fed before the socket is
  // read. The loop ends on a socket error, on end of stream, or when nghttp2 rejects the input.
  Task<void> read_loop(beast::flat_buffer initial) {
    auto self = shared_from_this();
    auto first = initial.data();
    if (!feed(static_cast<const std::uint8_t*>(first.data()), first.size())) {
      shutdown();
      co_return;
    }
    wake();
    std::array<std::uint8_t, 16 * 1024> buf;
    while (!closed) {
      auto [ec, n] = co_await conn->stream.socket().async_read_some(asio::buffer(buf), use_tuple);
      if (ec || !feed(buf.data(), n)) break;
      wake();
    }
    // Answers already queued still go out: the writer ends the connection once nothing is left.
    read_done = true;
    wake();
  }

  // `keep` holds the connection for as long as the loop runs.
  Task<void> write_loop([[maybe_unused]] std::shared_ptr<H2Connection> keep) {
    std::string out;
    while (!closed) {
      while (out.size() < 64 * 1024) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) {
          shutdown();
          co_return;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        writing = true;
        auto [ec, n] = co_await asio::async_write(conn->stream.socket(), asio::buffer(out), use_tuple);
        writing = false;
        out.clear();
        last_activity = std::chrono::steady_clock::now();
        if (ec) break;
        continue;
      }
      const bool done = !nghttp2_session_want_read(session) && !nghttp2_session_want_write(session);
      if (done || (read_done && in_flight == 0)) break;
      wake_timer.expires_at(asio::steady_timer::time_point::max());
      co_await wake_timer.async_wait(use_tuple);
    }
    shutdown();
  }

  // Closes a connection that has carried nothing for the idle time with no answer pending, or
  // whose client has not taken an answer for that long.
  Task<void> idle_watch([[maybe_unused]] std::shared_ptr<H2Connection> keep) {
    const auto limit = conn->st->options.idle_timeout;
    while (!closed) {
      idle_timer.expires_after(limit / 4);
      co_await idle_timer.async_wait(use_tuple);
      if (closed) break;
      const bool idle = std::chrono::steady_clock::now() - last_activity >= limit;
      if (idle && (in_flight == 0 || writing)) shutdown();
    }
  }

  std::shared_ptr<Connection> conn;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::unique_ptr<H2Stream>> streams;
  asio::steady_timer wake_timer;
  asio::steady_timer idle_timer;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::size_t in_flight = 0;
  bool closed = false;
  bool read_done = false;
  bool writing = false;
};

Task<void> serve_http2(std::shared_ptr<Connection> conn, beast::flat_buffer initial) {
  // Beast's per-operation timeout is turned off; idle_watch takes over.
  conn->stream.expires_never();
  auto h2 = std::make_shared<H2Connection>(conn);
  if (!h2->init()) {
    conn->close();
    co_return;
  }
  auto ex = conn->stream.get_executor();
  asio::co_spawn(ex, h2->write_loop(h2), asio::detached);
  asio::co_spawn(ex, h2->idle_watch(h2), asio::detached);
  // The writer and the idle watch run on their own and keep going after the reader ends, until
  // shutdown.
  co_await h2->read_loop(std::move(initial));
}

// Reads until the first bytes tell the protocol: the HTTP/2 preface, or anything else.
Task<void> serve_connection(std::shared_ptr<Connection> conn) {
  try {
    beast::flat_buffer buffer;
    bool h2 = true;
    // Each read compares what has arrived with the same-length start of the preface. "GET /"
    // differs after the first read and goes to HTTP/1.1, while "PRI *" matches and reading goes on
    // until all 24 bytes are in.
    while (buffer.size() < kH2Preface.size()) {
      conn->stream.expires_after(conn->st->options.idle_timeout);
      auto [ec, n] = co_await conn->stream.async_read_some(buffer.prepare(4096), use_tuple);
      if (ec) {
        conn->close();
        co_return;
      }
      buffer.commit(n);
      auto got = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
      auto want = kH2Preface.substr(0, std::min(got.size(), kH2Preface.size()));
      if (got.substr(0, want.size()) != want) {
        h2 = false;
        break;
      }
    }
    // All bytes read so far go to the chosen protocol's loop.
    if (h2) {
      co_await serve_http2(conn, std::move(buffer));
    } else {
      co_await serve_http1(conn, std::move(buffer));
    }
  } catch (const std::exception& e) {
    // A failing request never reaches other connections or the agent.
    log::error(kLogTarget, "Web server error: {}", e.what());
    conn->close();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The server

HttpServer::HttpServer(HttpServerOptions options, ServerHandler handler) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->handler = std::move(handler);
}

HttpServer::~HttpServer() = default;

std::expected<void, std::string> HttpServer::bind(asio::any_io_executor ex) {
  auto& st = *state_;
  // Strands are stripped off so that each accepted socket gets a strand of its own on the base run
  // time.
  st.ex = base_executor(ex);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(st.options.address, ec);
  if (ec) return std::unexpected(ec.message());
  tcp::acceptor acceptor(st.ex);
  tcp::endpoint endpoint(address, st.options.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  // With a configured port of 0 this records the port the system picked.
  st.port = acceptor.local_endpoint(ec).port();
  st.acceptor.emplace(std::move(acceptor));
  return {};
}

std::uint16_t HttpServer::port() const { return state_->port; }

// Uses the configured port, which differs from port() when 0 was configured.
std::string HttpServer::address_text() const { return fmt::format("{}:{}", state_->options.address, state_->options.port); }

std::size_t HttpServer::open_connections() const { return state_->open.get(); }

Task<std::expected<void, std::string>> HttpServer::serve() {
  auto st = state_;
  if (!st->acceptor) co_return std::unexpected(std::string("the server is not bound"));
  std::exception_ptr stopped;
  std::expected<void, std::string> result;
  try {
    for (;;) {
      // Each accepted socket is bound to a fresh strand, which then becomes the connection's
      // executor.
      auto [ec, sock] = co_await st->acceptor->async_accept(asio::make_strand(st->ex), use_tuple);
      if (ec) {
        if (ec == asio::error::operation_aborted) {
          // The task is being stopped: the next wait ends it.
          auto cs = co_await asio::this_coro::cancellation_state;
          // The zero-length sleep is a cancellation point: it throws and the loop lands in the
          // catch.
          if (cs.cancelled() != asio::cancellation_type::none) co_await sleep_for(std::chrono::milliseconds(0));
        }
        if (passing_accept_error(ec)) {
          co_await sleep_for(std::chrono::milliseconds(200));
          continue;
        }
        result = std::unexpected(ec.message());
        break;
      }
      std::uint64_t id;
      {
        std::lock_guard lk(st->m);
        // The limit counts reserved slots too, so a socket over max_connections is closed at once
        // without being served.
        if (st->closers.size() >= st->options.max_connections) {
          boost::system::error_code ignored;
          sock.close(ignored);
          continue;
        }
        id = st->next_id++;
        // A null placeholder holds the slot until the Connection exists; the closing loop below
        // skips null entries.
        st->closers.emplace(id, nullptr);
      }
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      auto strand = sock.get_executor();
      auto conn = std::make_shared<Connection>(st, id, std::move(sock));
      {
        std::lock_guard lk(st->m);
        // The closer posts to the connection's strand, since Connection is touched there only, and
        // does nothing once the connection is gone.
        st->closers[id] = [strand, weak = std::weak_ptr<Connection>(conn)] {
          asio::post(strand, [weak] {
            if (auto c = weak.lock()) c->close();
          });
        };
        st->open.set(st->closers.size());
      }
      asio::co_spawn(strand, serve_connection(std::move(conn)), asio::detached);
    }
  } catch (...) {
    stopped = std::current_exception();
  }
  // Stop listening and close what is open; wait a moment for the connections to end.
  boost::system::error_code ignored;
  // Shutdown order: stop accepting, ask each connection to close, then clear any cancellation so
  // the waits below can still suspend.
  st->acceptor->close(ignored);
  {
    std::lock_guard lk(st->m);
    for (auto& [id, close] : st->closers) {
      if (close) close();
    }
  }
  co_await asio::this_coro::reset_cancellation_state();
  {
    using namespace asio::experimental::awaitable_operators;
    auto rx = st->open.subscribe();
    // Waits until the open count reaches 0 or 2 s pass, whichever comes first.
    co_await (rx.wait_for([](std::size_t n) { return n == 0; }) || sleep_for(std::chrono::seconds(2)));
  }
  // A stopping exception is rethrown only after the connections were closed and waited for.
  if (stopped) std::rethrow_exception(stopped);
  co_return result;
}

}  // namespace orvelan::net
