// FakeChannelServer: one I/O thread serves every connection; the records sit behind one mutex so
// that tests may read them from any thread. A silent channel reads the raw bytes and picks the
// frames out itself, so that it can still record what it receives while Beast never answers.
#include "support/fake_channel_server.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/async.hpp"
#include "support/test_ca.hpp"
#include "support/test_util.hpp"

namespace orvelan::test {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

// One command for a session's writer coroutine. `code` matters only for Close; the send_* calls
// fill it with 0 for the other kinds.
struct Outgoing {
  enum Kind { Text, Binary, Ping, Close } kind = Text;
  std::string data;
  std::uint16_t code = 1000;
};
using OutChannel = asio::experimental::channel<void(boost::system::error_code, Outgoing)>;

// Shared by the serve coroutine that owns the WebSocket and by for_sessions. `drop` refers to the
// stream inside serve by reference. It is called only from handlers posted to the I/O thread, and
// serve erases the session from `sessions` before that stream goes out of scope.
struct Session {
  std::string path;
  std::unique_ptr<OutChannel> out;
  std::function<void()> drop;
};

// Per-path state, created by rec() on first touch. `connections` is counted before the upgrade
// answer is written, so a failed accept still counts once. `open` is decremented when serve
// finishes.
struct PathRecord {
  FakeChannelServer::Mode mode = FakeChannelServer::Mode::Normal;
  std::vector<FakeChannelServer::Message> messages;
  std::size_t binary = 0;
  std::size_t pings = 0;
  std::size_t connections = 0;
  std::size_t open = 0;
};

// Picks client frames out of raw bytes (after TLS): what a silent channel receives.
class FrameScanner {
 public:
  // Calls on_text for each whole text message and on_ping for each ping.
  template <typename OnText, typename OnPing, typename OnBinary>
  void feed(const char* data, std::size_t n, OnText on_text, OnPing on_ping, OnBinary on_binary) {
    // Appending keeps a partial frame across reads. Only whole frames are ever erased from the
    // front, so a frame split over two TLS records is completed by the next feed.
    buf_.append(data, n);
    for (;;) {
      // A header needs at least two bytes. Returning leaves the bytes buffered for the next call.
      if (buf_.size() < 2) return;
      const auto b0 = static_cast<unsigned char>(buf_[0]);
      const auto b1 = static_cast<unsigned char>(buf_[1]);
      std::size_t pos = 2;
      // The low seven bits give the length. The value 126 means a 16-bit length follows, and 127
      // means a 64-bit one. Example: b1 = 0xFE is masked with length 126; the next bytes 0x01 0x00
      // give 256, pos becomes 4, the mask moves it to 8, and the payload is bytes 8..263.
      std::uint64_t len = b1 & 0x7f;
      if (len == 126) {
        if (buf_.size() < 4) return;
        len = (std::uint64_t(static_cast<unsigned char>(buf_[2])) << 8) | static_cast<unsigned char>(buf_[3]);
        pos = 4;
      } else if (len == 127) {
        if (buf_.size() < 10) return;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
        pos = 10;
      }
      // Client frames carry a mask. When the frame is unmasked, the mask stays all zero, so the
      // XOR below leaves the payload as it is.
      const bool masked = (b1 & 0x80) != 0;
      unsigned char mask[4] = {0, 0, 0, 0};
      if (masked) {
        if (buf_.size() < pos + 4) return;
        for (int i = 0; i < 4; ++i) mask[i] = static_cast<unsigned char>(buf_[pos + i]);
        pos += 4;
      }
      // Waits until the whole payload has arrived before consuming anything.
      if (buf_.size() < pos + len) return;
      std::string payload = buf_.substr(pos, len);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      buf_.erase(0, pos + len);
      // Opcode 0x9 is ping, 0x1 text, 0x2 binary and 0x0 continuation. Other opcodes, such as
      // close or pong, are consumed and ignored.
      const int opcode = b0 & 0x0f;
      const bool fin = (b0 & 0x80) != 0;
      if (opcode == 0x9) {
        on_ping();
      } else if (opcode == 0x1 || opcode == 0x2 || opcode == 0x0) {
        // A text or binary frame starts a new message. A continuation appends to the current one
        // and keeps the first frame's type.
        if (opcode != 0x0) {
          current_text_ = opcode == 0x1;
          message_.clear();
        }
        message_ += payload;
        if (fin) {
          if (current_text_) {
            on_text(std::move(message_));
          } else {
            on_binary();
          }
          // Cleared after the move because a moved-from string has unspecified contents.
          message_.clear();
        }
      }
    }
  }

 private:
  // Received bytes that do not yet form a whole frame.
  std::string buf_;
  // Payloads of the fragmented message collected so far.
  std::string message_;
  // Type of the message in progress, set by its first frame.
  bool current_text_ = true;
};

}  // namespace

// All coroutines run on `io` on the single `thread`. The members before `m` are set in the
// constructor or touched only on that thread. The members after `m` are also read by test threads,
// so they are accessed under `m`.
struct FakeChannelServer::Impl {
  // `io` is declared before `acceptor`, so it already exists when the acceptor is bound to it.
  explicit Impl(Options o) : options(std::move(o)), acceptor(io) {}

  Options options;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  std::uint16_t port = 0;
  // Atomic because a test thread sets it while accept_loop reads it.
  std::atomic<bool> stall_all{false};
  // Holds accepted sockets that are never read, so the peer sees a connection that stays open with
  // no answer.
  std::vector<std::shared_ptr<tcp::socket>> stalled;  // I/O thread only

  mutable std::mutex m;
  std::map<std::string, PathRecord> paths;
  std::vector<std::string> targets;
  std::size_t accepted = 0;
  std::map<int, std::shared_ptr<Session>> sessions;
  int next_session = 1;

  // operator[] inserts a default Normal record. The query methods therefore use find, so that
  // asking about a path does not create it.
  PathRecord& rec(const std::string& path) { return paths[path]; }  // under m

  // The arrival time is taken under the lock, so the times in `messages` follow the recording
  // order.
  void record_text(const std::string& path, std::string text) {
    std::lock_guard lk(m);
    rec(path).messages.push_back(Message{std::move(text), Clock::now()});
  }

  // Normal mode. Beast answers pings and close frames itself; pings are counted by the control
  // callback set in serve.
  template <typename Ws>
  static Task<void> read_frames(Impl* self, const std::string& path, Ws& ws) {
    beast::flat_buffer buf;
    for (;;) {
      auto r = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      // Any error, including the peer's close, ends the read. The `||` in serve then cancels the
      // writer.
      if (std::get<0>(r)) co_return;
      if (ws.got_text()) {
        self->record_text(path, beast::buffers_to_string(buf.data()));
      } else {
        std::lock_guard lk(self->m);
        ++self->rec(path).binary;
      }
      // Emptied so that the next message starts in a clear buffer.
      buf.consume(buf.size());
    }
  }

  // Reads below the WebSocket layer: Beast never sees a ping, so none is answered.
  template <typename Ws>
  static Task<void> read_silently(Impl* self, const std::string& path, Ws& ws) {
    // Silent mode. Counting is done here from the scanner's callbacks, because Beast sees no
    // frames.
    FrameScanner scanner;
    std::array<char, 16384> chunk;
    for (;;) {
      // Reads the layer under the WebSocket: the TLS stream for wss, the TCP stream for ws.
      auto r = co_await ws.next_layer().async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(r)) co_return;
      scanner.feed(
          chunk.data(), std::get<1>(r), [&](std::string text) { self->record_text(path, std::move(text)); },
          [&] {
            std::lock_guard lk(self->m);
            ++self->rec(path).pings;
          },
          [&] {
            std::lock_guard lk(self->m);
            ++self->rec(path).binary;
          });
    }
  }

  // Takes one command at a time from the session channel, so at most one write is outstanding on
  // the stream. Ends after a Close, on a write error, or when receiving fails.
  template <typename Ws>
  static Task<void> writer(std::shared_ptr<Session> s, Ws& ws) {
    for (;;) {
      auto received = co_await s->out->async_receive(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(received)) co_return;
      Outgoing& out = std::get<1>(received);
      boost::system::error_code ec;
      switch (out.kind) {
        case Outgoing::Text:
        case Outgoing::Binary: {
          // Sets the frame type that the next write uses.
          ws.text(out.kind == Outgoing::Text);
          auto r = co_await ws.async_write(asio::buffer(out.data), asio::as_tuple(asio::use_awaitable));
          ec = std::get<0>(r);
          break;
        }
        case Outgoing::Ping: {
          auto r = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
          ec = std::get<0>(r);
          break;
        }
        case Outgoing::Close: {
          auto r = co_await ws.async_close(websocket::close_reason(out.code), asio::as_tuple(asio::use_awaitable));
          ec = std::get<0>(r);
          // Returns whatever the close result. Finishing the writer ends the `||` in serve and
          // cancels the reader.
          co_return;
        }
      }
      if (ec) co_return;
    }
  }

  // `Stream` is a plain tcp_stream or an ssl_stream over one. Reads exactly one HTTP request, then
  // acts according to the mode the path has at that moment.
  template <typename Stream>
  static Task<void> serve(Impl* self, Stream stream) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto rr = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(rr)) co_return;
    const std::string target(req.target());
    // Drops the query. "/ch?a=1" becomes "/ch"; without '?', find gives npos and the whole target
    // is kept.
    const std::string path = target.substr(0, target.find('?'));
    Mode mode;
    {
      std::lock_guard lk(self->m);
      // Recorded before the mode is checked, so refused, stalled and non-upgrade requests are
      // listed too.
      self->targets.push_back(target);
      mode = self->rec(path).mode;
    }
    // A timer at time_point::max never fires. The coroutine, and the connection it holds, stay
    // until the I/O context is stopped.
    if (mode == Mode::Stall) {
      asio::steady_timer forever(self->io, Clock::time_point::max());
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (mode == Mode::Refuse || !websocket::is_upgrade(req)) {
      // 11 is HTTP/1.1. A request without an upgrade also gets this 403, whatever the mode.
      http::response<http::string_body> res{http::status::forbidden, 11};
      res.set(http::field::content_type, "text/plain");
      res.body() = "Forbidden";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      boost::system::error_code ec;
      // Half-closes the send side so the client sees the end of the answer. Errors are ignored.
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    websocket::stream<Stream> ws(std::move(stream));
    // No handshake timeout, no idle timeout and no keep-alive pings, so Beast sends nothing on its
    // own; only the test's calls produce traffic.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // 64 << 20 is 67,108,864 bytes per message.
    ws.read_message_max(64u << 20);
    ws.control_callback([self, path](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      std::lock_guard lk(self->m);
      ++self->rec(path).pings;
    });
    auto s = std::make_shared<Session>();
    s->path = path;
    // Capacity 4096. try_send on a full channel does not deliver, so commands beyond that are
    // lost.
    s->out = std::make_unique<OutChannel>(self->io, 4096);
    s->drop = [&ws] {
      boost::system::error_code ec;
      auto& sock = beast::get_lowest_layer(ws).socket();
      // Linger on with a timeout of 0 makes close send RST.
      sock.set_option(tcp::socket::linger(true, 0), ec);  // a reset, not an orderly FIN
      sock.close(ec);
    };
    // On record before the upgrade answer leaves, so that a client that has seen the upgrade
    // always finds its connection counted; what is sent to it meanwhile waits for the writer.
    int id;
    {
      std::lock_guard lk(self->m);
      // Ids start at 1 and only grow, so a finished session's id is never reused.
      id = self->next_session++;
      self->sessions.emplace(id, s);
      auto& r = self->rec(path);
      ++r.connections;
      ++r.open;
    }
    // Writes the 101 answer to the request already read above.
    auto ar = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    // When the accept fails, both loops are skipped and only the cleanup runs.
    if (!std::get<0>(ar)) {
      if (mode == Mode::Silent) {
        // Both coroutines run together. When either finishes, the other is cancelled.
        co_await (read_silently(self, path, ws) || writer(s, ws));
      } else {
        co_await (read_frames(self, path, ws) || writer(s, ws));
      }
    }
    {
      // Runs before `ws` is destroyed at the end of this frame, so no posted handler can reach a
      // session whose stream is gone.
      std::lock_guard lk(self->m);
      self->sessions.erase(id);
      --self->rec(path).open;
    }
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  // A failed TLS handshake ends the connection before any request is read, so no target is
  // recorded.
  static Task<void> serve_tls(Impl* self, tcp::socket sock) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *self->options.tls);
    auto r = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(r)) co_return;
    co_await serve(self, std::move(stream));
  }

  // Ends when an accept fails, for example when the I/O context stops.
  static Task<void> accept_loop(Impl* self) {
    for (;;) {
      auto accepted = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(accepted)) co_return;
      tcp::socket sock = std::move(std::get<1>(accepted));
      {
        std::lock_guard lk(self->m);
        // Counted before the stall check, so tcp_accepted includes stalled sockets.
        ++self->accepted;
      }
      if (self->stall_all) {
        self->stalled.push_back(std::make_shared<tcp::socket>(std::move(sock)));
        continue;
      }
      boost::system::error_code ec;
      // Disables Nagle's algorithm, so small frames are sent at once.
      sock.set_option(tcp::no_delay(true), ec);
      if (self->options.tls) {
        co_spawn(self->io, serve_tls(self, std::move(sock)), asio::detached);
      } else {
        co_spawn(self->io, serve(self, beast::tcp_stream(std::move(sock))), asio::detached);
      }
    }
  }

  // Runs `fn` on every open session of the path, on the I/O thread.
  void for_sessions(const std::string& path, std::function<void(Session&)> fn) {
    // Posted so that sessions and their streams are touched only on the I/O thread. The shared
    // pointers are copied under `m` and `fn` runs without it. Only sessions registered when the
    // handler runs are reached, not those that open later.
    asio::post(io, [this, path, fn = std::move(fn)] {
      std::vector<std::shared_ptr<Session>> ss;
      {
        std::lock_guard lk(m);
        for (auto& [id, s] : sessions) {
          if (s->path == path) ss.push_back(s);
        }
      }
      for (auto& s : ss) fn(*s);
    });
  }
};

// Server context with the trusted test CA's certificate, so url() gives wss.
FakeChannelServer::FakeChannelServer() : FakeChannelServer(Options{TestCa::trusted().server_context()}) {}

FakeChannelServer::FakeChannelServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, so io.run() has work and does not return at once.
  co_spawn(impl_->io, Impl::accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeChannelServer::~FakeChannelServer() {
  // After stop, queued coroutines are not resumed. join waits until the thread has left run().
  impl_->io.stop();
  impl_->thread.join();
  // The connections' coroutines (and the streams in them) go with the I/O context's queue; the
  // sessions they shared go before the context itself.
  impl_->sessions.clear();
  // Stalled sockets are closed while `io`, which they belong to, still exists.
  impl_->stalled.clear();
}

std::string FakeChannelServer::url(std::string_view path, std::string_view query) const {
  std::string u = fmt::format("{}://127.0.0.1:{}{}", impl_->options.tls ? "wss" : "ws", impl_->port, path);
  if (!query.empty()) u += fmt::format("?{}", query);
  return u;
}

std::uint16_t FakeChannelServer::port() const { return impl_->port; }

std::shared_ptr<boost::asio::ssl::context> FakeChannelServer::client_tls() { return TestCa::trusted().client_context(); }

// Only openings read after this call see the new mode. Open connections keep the mode read when
// their request arrived.
void FakeChannelServer::set_mode(const std::string& path, Mode mode) {
  std::lock_guard lk(impl_->m);
  impl_->rec(path).mode = mode;
}

// Affects only TCP connections accepted afterwards. Sockets already stalled stay open.
void FakeChannelServer::set_stall_all(bool stall) { impl_->stall_all = stall; }

// Returns a copy made under the lock, so the caller may read it while more messages arrive.
std::vector<FakeChannelServer::Message> FakeChannelServer::messages(const std::string& path) const {
  std::lock_guard lk(impl_->m);
  auto it = impl_->paths.find(path);
  return it == impl_->paths.end() ? std::vector<Message>{} : it->second.messages;
}

std::size_t FakeChannelServer::message_count(const std::string& path) const {
  std::lock_guard lk(impl_->m);
  auto it = impl_->paths.find(path);
  return it == impl_->paths.end() ? 0 : it->second.messages.size();
}

std::size_t FakeChannelServer::binary_count(const std::string& path) const {
  std::lock_guard lk(impl_->m);
  auto it = impl_->paths.find(path);
  return it == impl_->paths.end() ? 0 : it->second.binary;
}

std::size_t FakeChannelServer::pings(const std::string& path) const {
  std::lock_guard lk(impl_->m);
  auto it = impl_->paths.find(path);
  return it == impl_->paths.end() ? 0 : it->second.pings;
}

std::size_t FakeChannelServer::connections(const std::string& path) const {
  std::lock_guard lk(impl_->m);
  auto it = impl_->paths.find(path);
  return it == impl_->paths.end() ? 0 : it->second.connections;
}

std::size_t FakeChannelServer::open_connections(const std::string& path) const {
  std::lock_guard lk(impl_->m);
  auto it = impl_->paths.find(path);
  return it == impl_->paths.end() ? 0 : it->second.open;
}

std::vector<std::string> FakeChannelServer::targets() const {
  std::lock_guard lk(impl_->m);
  return impl_->targets;
}

std::size_t FakeChannelServer::tcp_accepted() const {
  std::lock_guard lk(impl_->m);
  return impl_->accepted;
}

// Posted, so it returns before anything is sent. Each session gets its own copy of `text`.
void FakeChannelServer::send_text(const std::string& path, std::string text) {
  impl_->for_sessions(path, [text = std::move(text)](Session& s) {
    s.out->try_send(boost::system::error_code{}, Outgoing{Outgoing::Text, text, 0});
  });
}

void FakeChannelServer::send_binary(const std::string& path, std::string data) {
  impl_->for_sessions(path, [data = std::move(data)](Session& s) {
    s.out->try_send(boost::system::error_code{}, Outgoing{Outgoing::Binary, data, 0});
  });
}

void FakeChannelServer::send_ping(const std::string& path) {
  impl_->for_sessions(path, [](Session& s) { s.out->try_send(boost::system::error_code{}, Outgoing{Outgoing::Ping, {}, 0}); });
}

// The writer performs the closing handshake with `code`, then ends, which also ends the reader.
void FakeChannelServer::close(const std::string& path, std::uint16_t code) {
  impl_->for_sessions(path, [code](Session& s) {
    s.out->try_send(boost::system::error_code{}, Outgoing{Outgoing::Close, {}, code});
  });
}

// The reset makes the reader fail, and serve then decrements `open` and removes the session.
void FakeChannelServer::drop(const std::string& path) {
  impl_->for_sessions(path, [](Session& s) { s.drop(); });
}

// Counts the texts of all the path's connections together, so `n` is a total, not a per-connection
// count.
bool FakeChannelServer::wait_for_messages(const std::string& path, std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return message_count(path) >= n; }, timeout);
}

// `open` drops again as connections end, so a passing check shows only that `n` were open at one
// moment.
bool FakeChannelServer::wait_for_open(const std::string& path, std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return open_connections(path) >= n; }, timeout);
}

}  // namespace orvelan::test
