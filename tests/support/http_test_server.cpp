// The scriptable test server: one io_context thread, one coroutine per connection, Beast for the
// HTTP/1.1 framing; stopping cancels every connection task and closes every socket.
#include "support/http_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <stdexcept>

#include "support/test_util.hpp"

namespace orvelan::test {

namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;
// Every await below uses this token, so failures and cancellations come back as an error code in a
// tuple rather than as an exception, and each caller checks that code itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// ASCII case-insensitive comparison for header names; strings of different lengths are never
// equal.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Drops one leading slash and splits on every '/', keeping empty segments: "/a/b/" gives {"a",
// "b", ""} and "" gives {""}, so a trailing slash counts as an extra segment.
std::vector<std::string_view> split_path(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  for (;;) {
    auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

bool path_matches(std::string_view pattern, std::string_view path) {
  auto pat = split_path(pattern);
  auto segs = split_path(path);
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] == "**" && i + 1 == pat.size()) return true;
    if (i >= segs.size()) return false;
    if (pat[i] != "*" && pat[i] != segs[i]) return false;
  }
  return pat.size() == segs.size();
}

// Returns -1 for a non-hex digit, which makes percent_decode copy a malformed escape through
// unchanged.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns '+' into a space and "%2F" into '/'. A '%' needs two hex digits after it to be decoded, so
// "%zz" or a trailing "%2" stays as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Route {
  std::string method;
  std::string path;
  AsyncHandler handler;
};

// Wraps a plain handler in a coroutine that returns at once. The handler is moved into the lambda,
// which the AsyncHandler keeps alive.
AsyncHandler make_async(Handler h) {
  return [h = std::move(h)](const RecordedRequest& r) -> Task<Action> { co_return h(r); };
}

}  // namespace

// Scans the headers in received order, so a repeated header yields its first value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Walks the '&'-separated pairs and decodes each key before comparing it, so the first match wins.
// A key without '=' yields an empty string: for "a=1&b", asking for "b" gives "" and asking for
// "c" gives nothing.
std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Content-Length is not set here; perform adds it with prepare_payload when it writes the answer.
Action Action::respond(int status, std::string body, HeaderList headers) {
  Action a;
  a.kind = Kind::Respond;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

Action Action::json(int status, std::string body) {
  return respond(status, std::move(body), {{"Content-Type", "application/json"}});
}

Action Action::stall() {
  Action a;
  a.kind = Kind::Stall;
  return a;
}

Action Action::drop() {
  Action a;
  a.kind = Kind::Drop;
  return a;
}

// The bytes bypass Beast's framing entirely. close_after is stored as the close flag, which
// perform combines with the client's keep-alive.
Action Action::raw(std::string bytes, bool close_after) {
  Action a;
  a.kind = Kind::Raw;
  a.body = std::move(bytes);
  a.close = close_after;
  return a;
}

// The gap is waited only between pieces, never before the first one. The loop stops early once a
// sleep or write returns false.
Action Action::chunks(int status, HeaderList headers, std::vector<std::string> pieces, std::chrono::milliseconds gap) {
  return stream(status, std::move(headers),
                [pieces = std::move(pieces), gap](StreamWriter& w) -> Task<void> {
                  for (std::size_t i = 0; i < pieces.size(); ++i) {
                    if (i > 0 && gap.count() > 0 && !co_await w.sleep(gap)) co_return;
                    if (!co_await w.write(pieces[i])) co_return;
                  }
                });
}

Action Action::stream(int status, HeaderList headers, StreamBody body) {
  Action a;
  a.kind = Kind::Stream;
  a.status = status;
  a.headers = std::move(headers);
  a.stream_body = std::move(body);
  return a;
}

// Shared through shared_ptr by the server object, the thread lambda and every connection task. The
// io_context's concurrency hint of 1 matches the single thread that runs it.
struct HttpTestServer::State {
  asio::io_context ioc{1};
  // Keeps run() from returning while nothing is pending; stop() resets it so the thread can end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::shared_ptr<ssl::context> tls;
  std::size_t body_limit = 0;
  std::optional<tcp::acceptor> tcp_acceptor;
  std::optional<unix_socket::acceptor> unix_acceptor;

  // Atomic so the test thread can read the counters without taking the mutex.
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> handshakes{0};
  std::atomic<std::size_t> open{0};

  // m guards routes, fallback and requests. cv is signalled on each recorded request for
  // wait_for_requests.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<Route> routes;
  AsyncHandler fallback;
  std::vector<RecordedRequest> requests;

  // Touched on the server thread only.
  struct Conn {
    // cancel is bound to the connection task, and close shuts its socket. The task clears close
    // when it ends, so stop never touches a destroyed stream.
    asio::cancellation_signal cancel;
    std::function<void()> close;
  };
  // A list keeps each task's iterator valid while other entries are erased.
  std::list<Conn> conns;
  bool stopping = false;

  // Notifies after releasing the lock, so woken waiters don't block on the mutex at once.
  void record(const RecordedRequest& r) {
    {
      std::lock_guard lk(m);
      requests.push_back(r);
    }
    cv.notify_all();
  }

  // Walks the routes backwards, so the route added last wins. It returns a copy, so the handler
  // runs without the lock and survives a clear_routes made meanwhile.
  AsyncHandler find_handler(const RecordedRequest& r) const {
    std::lock_guard lk(m);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if ((it->method == "*" || it->method == r.method) && path_matches(it->path, r.path)) return it->handler;
    }
    return fallback;
  }

  // Runs on the server thread. Closing the acceptors ends the pending accepts. Each task gets a
  // terminal cancellation and its socket is closed, so blocked reads and writes fail. Dropping the
  // work guard lets run() return once the tasks are done.
  void stop() {
    stopping = true;
    boost::system::error_code ec;
    if (tcp_acceptor) tcp_acceptor->close(ec);
    if (unix_acceptor) unix_acceptor->close(ec);
    for (auto& c : conns) {
      c.cancel.emit(asio::cancellation_type::terminal);
      if (c.close) c.close();
    }
    work.reset();
  }
};

namespace {

using StatePtr = std::shared_ptr<HttpTestServer::State>;

// For an ssl::stream this yields the TCP socket under it, found with a compile-time requires
// check; a plain socket is returned as it is.
template <typename Stream>
auto& lowest(Stream& s) {
  if constexpr (requires { s.next_layer(); }) {
    return s.next_layer();
  } else {
    return s;
  }
}

// Closes the socket without a TLS shutdown and ignores errors. The early return means the call
// from stop and the one at task end don't act twice.
template <typename Stream>
void close_stream(Stream& s) {
  boost::system::error_code ec;
  auto& sock = lowest(s);
  if (!sock.is_open()) return;
  sock.shutdown(asio::socket_base::shutdown_both, ec);
  sock.close(ec);
}

// Each write becomes one HTTP chunk. After one write fails, later writes return false without
// touching the socket. abort only sets a flag that perform reads once the body returns.
template <typename Stream>
class Writer final : public StreamWriter {
 public:
  explicit Writer(Stream& s) : s_(s) {}
  Task<bool> write(std::string chunk) override {
    if (failed_) co_return false;
    if (chunk.empty()) co_return true;
    auto [ec, n] = co_await asio::async_write(s_, http::make_chunk(asio::buffer(chunk)), use_tuple);
    if (ec) failed_ = true;
    co_return !ec;
  }
  // Returns false when the wait ends with an error, for example when it is cancelled.
  Task<bool> sleep(std::chrono::milliseconds d) override {
    asio::steady_timer t(s_.get_executor(), d);
    auto [ec] = co_await t.async_wait(use_tuple);
    co_return !ec;
  }
  void abort() override { aborted_ = true; }
  bool failed() const { return failed_; }
  bool aborted() const { return aborted_; }

 private:
  Stream& s_;
  bool failed_ = false;
  bool aborted_ = false;
};

// Waits out an action's delay before the answer on that connection.
template <typename Stream>
Task<bool> sleep_on(Stream& s, std::chrono::milliseconds d) {
  asio::steady_timer t(s.get_executor(), d);
  auto [ec] = co_await t.async_wait(use_tuple);
  co_return !ec;
}

// Serves one request's action; false when the connection must close afterwards.
template <typename Stream>
Task<bool> perform(Stream& s, Action& action, bool keep_alive) {
  // A connection is kept only if the request allows keep-alive and the action did not ask to
  // close. Every false return ends serve, and the task then closes the socket.
  bool keep = keep_alive && !action.close;
  switch (action.kind) {
    case Action::Kind::Drop:
      co_return false;
    case Action::Kind::Stall: {
      // Hold the connection; reading notices when the client gives up.
      char sink[512];
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) co_return false;
      }
    }
    case Action::Kind::Raw: {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(action.body), use_tuple);
      co_return !ec && keep;
    }
    case Action::Kind::Respond: {
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(action.status));
      for (const auto& [k, v] : action.headers) res.insert(k, v);
      res.body() = std::move(action.body);
      // Sets Content-Length from the body's size.
      res.prepare_payload();
      res.keep_alive(keep);
      auto [ec, n] = co_await http::async_write(s, res, use_tuple);
      co_return !ec && keep;
    }
    case Action::Kind::Stream: {
      http::response<http::empty_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(action.status));
      for (const auto& [k, v] : action.headers) res.insert(k, v);
      res.chunked(true);
      res.keep_alive(keep);
      // Beast needs a serializer to write only the header, leaving the body to the chunked writes
      // below.
      http::response_serializer<http::empty_body> sr(res);
      auto [ec, n] = co_await http::async_write_header(s, sr, use_tuple);
      if (ec) co_return false;
      Writer<Stream> w(s);
      if (action.stream_body) {
        try {
          co_await action.stream_body(w);
        } catch (const std::exception&) {
          // A body that fails (or is cancelled by the stop) cuts the response short.
          w.abort();
        }
      }
      // The zero-length last chunk is written only when the body finished cleanly. Otherwise the
      // connection closes, and the client sees a chunked body cut short.
      if (w.failed() || w.aborted()) co_return false;
      auto [ec2, n2] = co_await asio::async_write(s, http::make_chunk_last(), use_tuple);
      co_return !ec2 && keep;
    }
  }
  co_return false;
}

template <typename Stream>
Task<void> serve(StatePtr st, Stream& s, std::size_t conn_id) {
  // The buffer lives across requests, so bytes of a pipelined request that were read together with
  // the previous one are kept.
  boost::beast::flat_buffer buf;
  for (;;) {
    // A fresh parser for each message, since a Beast parser handles one. A body over the limit
    // makes the read fail, and the connection ends without an answer.
    http::request_parser<http::string_body> parser;
    parser.body_limit(st->body_limit);
    auto [ec, n] = co_await http::async_read(s, buf, parser, use_tuple);
    if (ec) co_return;
    auto& req = parser.get();

    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    auto q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    rec.connection = conn_id;
    // The request is recorded before its handler runs, so requests that are stalled or dropped
    // still count, and waiters wake before the answer is sent.
    st->record(rec);

    Action action;
    AsyncHandler h = st->find_handler(rec);
    try {
      action = co_await h(rec);
    } catch (const std::exception& e) {
      // A handler that throws becomes a 500 answer carrying the exception's text, and the
      // connection stays usable.
      action = Action::respond(500, std::string("test handler failed: ") + e.what());
    }
    if (action.delay.count() > 0 && !co_await sleep_on(s, action.delay)) co_return;
    if (!co_await perform(s, action, req.keep_alive())) co_return;
  }
}

template <typename Stream>
void start_connection(StatePtr st, std::unique_ptr<Stream> stream, bool tls) {
  // Runs on the server thread, like every other access to conns. The pre-increment makes the first
  // connection's id 1.
  std::size_t id = ++st->accepted;
  ++st->open;
  auto it = st->conns.emplace(st->conns.end());
  Stream* raw = stream.get();
  // The stream itself is owned by the task's unique_ptr. The raw pointer is only reachable through
  // close, which Done clears when the task ends.
  it->close = [raw] { close_stream(*raw); };
  auto task = [](StatePtr st, std::unique_ptr<Stream> s, std::size_t id, bool tls,
                 std::list<HttpTestServer::State::Conn>::iterator it) -> Task<void> {
    // Runs on every exit from the task, whether it returns or throws, clearing close and lowering
    // the open count.
    struct Done {
      HttpTestServer::State* st;
      std::list<HttpTestServer::State::Conn>::iterator it;
      ~Done() {
        it->close = nullptr;
        --st->open;
      }
    } done{st.get(), it};
    // Compiled only for stream types that have a TLS handshake. A failed handshake closes the
    // socket without counting it.
    if constexpr (requires { s->async_handshake(ssl::stream_base::server, use_tuple); }) {
      if (tls) {
        auto [ec] = co_await s->async_handshake(ssl::stream_base::server, use_tuple);
        if (ec) {
          close_stream(*s);
          co_return;
        }
        ++st->handshakes;
      }
    }
    // Exceptions from serve end the connection quietly; the socket is closed afterwards in every
    // case.
    try {
      co_await serve(st, *s, id);
    } catch (const std::exception&) {
      // Cancelled by the stop.
    }
    close_stream(*s);
  };
  asio::co_spawn(st->ioc, task(st, std::move(stream), id, tls, it),
                 asio::bind_cancellation_slot(it->cancel.slot(), [st, it](std::exception_ptr) { st->conns.erase(it); }));
}

template <typename Acceptor>
Task<void> accept_loop(StatePtr st, Acceptor& acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
    // After stop, any accept result ends the loop, even a successful one, whose socket is then
    // dropped.
    if (st->stopping) co_return;
    if (ec) {
      // These errors mean the acceptor was closed. Other accept errors are skipped and the loop
      // tries again.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    using Sock = std::decay_t<decltype(sock)>;
    if constexpr (std::is_same_v<Sock, tcp::socket>) {
      // Turns off Nagle's algorithm so that small streamed chunks are sent at once.
      sock.set_option(tcp::no_delay(true));
      if (st->tls) {
        start_connection(st, std::make_unique<ssl::stream<tcp::socket>>(std::move(sock), *st->tls), true);
        continue;
      }
    }
    start_connection(st, std::make_unique<Sock>(std::move(sock)), false);
  }
}

}  // namespace

// The work guard is set before anything is spawned. The thread starts last, after the acceptor is
// open, so port() is valid as soon as the constructor returns.
HttpTestServer::HttpTestServer(Options options) : options_(std::move(options)), state_(std::make_shared<State>()) {
  auto& st = *state_;
  st.body_limit = options_.body_limit;
  st.fallback = make_async([](const RecordedRequest&) { return Action::respond(404, "not found"); });
  st.work.emplace(st.ioc.get_executor());
  switch (options_.transport) {
    case Transport::Tls:
      // An explicit tls_context wins, then the given CA, then TestCa::trusted(). The case then
      // falls through to open the TCP acceptor.
      st.tls = options_.tls_context ? options_.tls_context : (options_.ca ? *options_.ca : TestCa::trusted()).server_context();
      [[fallthrough]];
    case Transport::Plain: {
      // Binding to port 0 makes the system choose a free port, which is read back into port_.
      st.tcp_acceptor.emplace(st.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port_ = st.tcp_acceptor->local_endpoint().port();
      asio::co_spawn(st.ioc, accept_loop(state_, *st.tcp_acceptor), asio::detached);
      break;
    }
    case Transport::Unix: {
      if (options_.unix_path.empty()) throw std::invalid_argument("HttpTestServer: a Unix socket needs a path");
      std::error_code fec;
      // Removes any file left at the path, because binding a Unix socket to an existing path
      // fails; a removal error is ignored.
      std::filesystem::remove(options_.unix_path, fec);
      st.unix_acceptor.emplace(st.ioc, unix_socket::endpoint(options_.unix_path.string()));
      asio::co_spawn(st.ioc, accept_loop(state_, *st.unix_acceptor), asio::detached);
      break;
    }
  }
  thread_ = std::thread([st = state_] { st->ioc.run(); });
}

HttpTestServer::~HttpTestServer() {
  // Posted because conns may only be touched on the server thread.
  asio::post(state_->ioc, [st = state_] { st->stop(); });
  // A connection task waiting on something the stop cannot reach must not hang the test: after a
  // grace period the loop is stopped outright and the remaining tasks are destroyed with it.
  auto finished = std::async(std::launch::async, [this] { thread_.join(); });
  if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    state_->ioc.stop();
    finished.wait();
  }
  // Removes the socket file that the acceptor created.
  if (options_.transport == Transport::Unix) {
    std::error_code ec;
    std::filesystem::remove(options_.unix_path, ec);
  }
}

void HttpTestServer::route(std::string method, std::string path, Handler h) {
  route_async(std::move(method), std::move(path), make_async(std::move(h)));
}

// Appends even when the same method and path already exist; the newer entry wins when routes are
// looked up.
void HttpTestServer::route_async(std::string method, std::string path, AsyncHandler h) {
  std::lock_guard lk(state_->m);
  state_->routes.push_back({std::move(method), std::move(path), std::move(h)});
}

void HttpTestServer::set_fallback(Handler h) {
  std::lock_guard lk(state_->m);
  state_->fallback = make_async(std::move(h));
}

void HttpTestServer::clear_routes() {
  std::lock_guard lk(state_->m);
  state_->routes.clear();
}

std::string HttpTestServer::url(std::string_view path_and_query) const {
  switch (options_.transport) {
    case Transport::Plain:
      return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
    case Transport::Tls:
      return "https://localhost:" + std::to_string(port_) + std::string(path_and_query);
    case Transport::Unix:
      // A Unix socket address carries no port; the client reaches the server through unix_path().
      return "http://localhost" + std::string(path_and_query);
  }
  return {};
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lk(state_->m);
  return state_->requests;
}

std::size_t HttpTestServer::request_count() const {
  std::lock_guard lk(state_->m);
  return state_->requests.size();
}

void HttpTestServer::clear_requests() {
  std::lock_guard lk(state_->m);
  state_->requests.clear();
}

bool HttpTestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->m);
  // The predicate guards against spurious wakeups and against requests recorded before the wait
  // began. It counts from the last clear_requests.
  return state_->cv.wait_for(lk, timeout, [&] { return state_->requests.size() >= n; });
}

Task<bool> HttpTestServer::async_wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  // Checks request_count(), which takes the lock each time, instead of waiting on the condition
  // variable that would block the coroutine's thread.
  co_return co_await async_wait_until([this, n] { return request_count() >= n; }, timeout);
}

std::size_t HttpTestServer::connections_accepted() const { return state_->accepted.load(); }
std::size_t HttpTestServer::tls_handshakes() const { return state_->handshakes.load(); }
std::size_t HttpTestServer::open_connections() const { return state_->open.load(); }

}  // namespace orvelan::test
