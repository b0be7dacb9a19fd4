// libcurl's multi interface driven by asio: curl's sockets are watched with asio descriptors and
// its timer with an asio timer, every curl call runs on one strand, and each request's result is
// posted back to the executor of the coroutine that awaits it.
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "core/log.hpp"

namespace orvelan::net {
namespace {

constexpr std::string_view kLogTarget = "quelton::net::http_client";
constexpr long kMaxRedirects = 10;
constexpr long kMaxIdleConnections = 16;
// A stream buffers at most this much before the transfer pauses until the reader catches up.
constexpr std::size_t kStreamHighWater = 64 * 1024;

using ResponseResult = std::expected<HttpResponse, HttpError>;
using OpenResult = std::expected<std::pair<int, Headers>, HttpError>;
using ReadResult = std::expected<std::optional<std::string>, HttpError>;
using Strand = asio::strand<asio::any_io_executor>;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The URL as it may appear in an error text: scheme, host, port and path; no user information,
// no query, no fragment.
std::string safe_url(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "<invalid URL>";
  std::string out = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  out += u->encoded_path();
  return out;
}

// curl's texts name hosts and sometimes whole URLs; cut any query off such a URL.
std::string strip_queries(std::string text) {
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    std::size_t end = text.find_first_of(" \t'\"<>", pos);
    if (end == std::string::npos) end = text.size();
    std::size_t q = text.find_first_of("?#", pos);
    if (q != std::string::npos && q < end) {
      text.erase(q, end - q);
      end = q;
    }
    pos = end;
  }
  return text;
}

template <typename R>
struct Pending {
  std::move_only_function<void(R)> resume;  // posts to the waiter's executor, never inline
  asio::execution_context* ctx = nullptr;   // the waiter's run time
  std::uint64_t id = 0;
};

template <typename R>
void complete(std::optional<Pending<R>>& p, R r) {
  if (!p) return;
  auto resume = std::move(p->resume);
  p.reset();
  resume(std::move(r));
}

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;  // curl reads it in place
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  std::string context;  // "POST https://host/path", for error texts
  bool streaming = false;
  bool follow = true;

  // The response so far: the header block being read, then the final one.
  int status = 0;
  Headers headers;
  bool has_location = false;
  bool headers_final = false;
  std::string body;  // the whole body, or for a stream the part the reader has not taken yet
  bool paused = false;
  bool in_multi = false;
  bool done = false;
  std::optional<HttpError> failure;

  std::optional<Pending<ResponseResult>> on_response;
  std::optional<Pending<OpenResult>> on_open;
  std::optional<Pending<ReadResult>> on_read;
  std::uint64_t next_read_id = 1;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  HttpError error(std::string_view what, bool timed_out = false) const {
    return HttpError{fmt::format("{} failed: {}", context, what), timed_out};
  }
};

class Engine;
Engine& engine();

// Lives in the run time the engine is bound to; its shutdown moves the engine off that run time
// before the run time's sockets and timers go away.
class Unbinder : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit Unbinder(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override;
};
asio::execution_context::id Unbinder::id;

class Engine {
 public:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // curl's default keeps four idle connections per transfer in flight at the moment one ends,
    // so a short burst of parallel calls would close most of what it opened; keep a fixed pool.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);

    // Connections are shared by the single multi handle every transfer runs in; the share adds
    // what a multi handle keeps per easy handle: TLS sessions (resumption) and DNS answers.
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Engine::lock_share);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Engine::unlock_share);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  CURLSH* share() const { return share_; }
  std::size_t connections_opened() const { return connections_.load(); }

  void start(std::shared_ptr<Transfer> t, const asio::any_io_executor& ex) {
    post(ex, [this, t] {
      CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
      if (rc != CURLM_OK) {
        t->done = true;
        t->failure = t->error(curl_multi_strerror(rc));
        complete(t->on_response, ResponseResult(std::unexpected(*t->failure)));
        complete(t->on_open, OpenResult(std::unexpected(*t->failure)));
        return;
      }
      t->in_multi = true;
      active_.emplace(t->easy, t);
      log::trace(kLogTarget, "{} started", t->context);
    });
  }

  // The waiter of a request or an open went away: abandon the transfer.
  void cancel(std::shared_ptr<Transfer> t, const asio::any_io_executor& ex) {
    post(ex, [this, t] {
      if (t->done) return;
      remove(*t);
      t->done = true;
      t->failure = t->error("cancelled");
      complete(t->on_response, ResponseResult(std::unexpected(*t->failure)));
      complete(t->on_open, OpenResult(std::unexpected(*t->failure)));
    });
  }

  void read(std::shared_ptr<Transfer> t, Pending<ReadResult> p, const asio::any_io_executor& ex) {
    post(ex, [this, t, p = std::move(p)]() mutable {
      if (t->on_read) {
        p.resume(std::unexpected(t->error("another read is already waiting")));
        return;
      }
      if (!t->body.empty()) {
        p.resume(std::optional<std::string>(std::exchange(t->body, {})));
        resume_if_paused(*t);
        return;
      }
      if (t->done) {
        if (t->failure) {
          p.resume(std::unexpected(*t->failure));
        } else {
          p.resume(std::optional<std::string>());
        }
        return;
      }
      t->on_read.emplace(std::move(p));
      resume_if_paused(*t);
    });
  }

  // A read whose waiter was cancelled ends with an error; the transfer goes on.
  void cancel_read(std::shared_ptr<Transfer> t, std::uint64_t id, const asio::any_io_executor& ex) {
    post(ex, [t, id] {
      if (t->on_read && t->on_read->id == id) complete(t->on_read, ReadResult(std::unexpected(t->error("read cancelled"))));
    });
  }

  // The stream's owner dropped it: remove the transfer, mid-body or not.
  void close(std::shared_ptr<Transfer> t) {
    std::unique_lock lk(bind_m_);
    if (!bound_) {
      // The run time is gone and took the transfer out of the multi handle with it.
      return;
    }
    auto strand = bound_->strand;
    lk.unlock();
    asio::post(strand, [this, t = std::move(t)] {
      remove(*t);
      t->done = true;
      t->on_read.reset();
    });
  }

  void unbind(asio::execution_context* ctx);

 private:
  struct Bound {
    asio::execution_context* ctx;
    Strand strand;
  };
  struct SocketWatch {
    asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
    SocketWatch(const Strand& s, curl_socket_t f) : sd(s, f), fd(f) {}
  };

  template <typename F>
  void post(const asio::any_io_executor& ex, F&& f) {
    std::unique_lock lk(bind_m_);
    if (!bound_) bind(ex);
    auto strand = bound_->strand;
    lk.unlock();
    asio::post(strand, std::forward<F>(f));
  }

  // Called with bind_m_ held.
  void bind(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    Strand strand = asio::make_strand(ex);
    // The timer and descriptor services must exist before the unbinder so that they are still
    // alive when its shutdown releases the sockets and the timer.
    timer_.emplace(strand);
    { asio::posix::stream_descriptor probe(strand); }
    asio::use_service<Unbinder>(ctx);
    bound_.emplace(Bound{&ctx, strand});
    log::debug(kLogTarget, "bound to a run time");
  }

  void remove(Transfer& t) {
    if (!t.in_multi) return;
    count_connections(t);
    curl_multi_remove_handle(multi_, t.easy);
    t.in_multi = false;
    active_.erase(t.easy);
  }

  void count_connections(Transfer& t) {
    long conns = 0;
    curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &conns);
    connections_ += static_cast<std::size_t>(std::max(0L, conns));
  }

  void resume_if_paused(Transfer& t) {
    if (!t.paused || t.done || !t.in_multi || t.body.size() >= kStreamHighWater) return;
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }

  void socket_action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      auto t = it->second;
      finish(*t, msg->data.result);
    }
  }

  void finish(Transfer& t, CURLcode code) {
    remove(t);
    t.done = true;
    if (code != CURLE_OK) {
      std::string text = t.errbuf[0] ? std::string(t.errbuf.data()) : std::string(curl_easy_strerror(code));
      t.failure = t.error(strip_queries(std::move(text)), code == CURLE_OPERATION_TIMEDOUT);
      log::debug(kLogTarget, "{}", t.failure->message);
    } else {
      log::trace(kLogTarget, "{} done", t.context);
    }
    if (t.on_response) {
      if (t.failure) {
        complete(t.on_response, ResponseResult(std::unexpected(*t.failure)));
      } else {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        complete(t.on_response,
                 ResponseResult(HttpResponse{static_cast<int>(status), std::move(t.headers), std::move(t.body)}));
      }
    }
    if (t.on_open) {
      if (t.failure) {
        complete(t.on_open, OpenResult(std::unexpected(*t.failure)));
      } else {
        complete(t.on_open, OpenResult(std::pair<int, Headers>(t.status, t.headers)));
      }
    }
    if (t.on_read) {
      if (!t.body.empty()) {
        complete(t.on_read, ReadResult(std::optional<std::string>(std::exchange(t.body, {}))));
      } else if (t.failure) {
        complete(t.on_read, ReadResult(std::unexpected(*t.failure)));
      } else {
        complete(t.on_read, ReadResult(std::optional<std::string>()));
      }
    }
  }

  void arm(const std::shared_ptr<SocketWatch>& w) {
    if ((w->want & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_read, [this, w](boost::system::error_code ec) {
        w->reading = false;
        if (w->gone || ec == asio::error::operation_aborted) return;
        socket_action(w->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
        if (!w->gone) arm(w);
      });
    }
    if ((w->want & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_write, [this, w](boost::system::error_code ec) {
        w->writing = false;
        if (w->gone || ec == asio::error::operation_aborted) return;
        socket_action(w->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
        if (!w->gone) arm(w);
      });
    }
  }

  void forget(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    auto w = it->second;
    sockets_.erase(it);
    w->gone = true;
    boost::system::error_code ec;
    w->sd.cancel(ec);
    // curl owns the descriptor and closes it itself.
    (void)w->sd.release();
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* e = static_cast<Engine*>(userp);
    if (what == CURL_POLL_REMOVE) {
      e->forget(fd);
      return 0;
    }
    if (!e->bound_ || e->unbinding_) return 0;
    auto& w = e->sockets_[fd];
    if (!w) {
      try {
        w = std::make_shared<SocketWatch>(e->bound_->strand, fd);
      } catch (const std::exception&) {
        e->sockets_.erase(fd);
        return -1;
      }
    }
    w->want = what;
    e->arm(w);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* e = static_cast<Engine*>(userp);
    if (!e->timer_ || e->unbinding_) return 0;
    if (timeout_ms < 0) {
      e->timer_->cancel();
      return 0;
    }
    // Even a zero time-out goes through the timer: curl must not be re-entered from its callback.
    e->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    e->timer_->async_wait([e](boost::system::error_code ec) {
      if (!ec) e->socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Engine*>(userp)->share_locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* userp) {
    static_cast<Engine*>(userp)->share_locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> share_locks_;
  std::atomic<std::size_t> connections_{0};

  std::mutex bind_m_;
  std::optional<Bound> bound_;
  // Touched on the strand only (or by unbind once the run time's threads are gone).
  std::optional<asio::steady_timer> timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  bool unbinding_ = false;
};

void Engine::unbind(asio::execution_context* ctx) {
  // Waiters of the dying run time are destroyed with it; waiters elsewhere get an error.
  std::vector<std::move_only_function<void()>> drop;
  {
    std::lock_guard lk(bind_m_);
    if (!bound_ || bound_->ctx != ctx) return;
    unbinding_ = true;
    auto active = std::move(active_);
    active_.clear();
    for (auto& [easy, t] : active) {
      count_connections(*t);
      curl_multi_remove_handle(multi_, easy);
      t->in_multi = false;
      t->done = true;
      t->failure = t->error("the run time ended");
      auto settle = [&](auto& pending, auto result) {
        if (!pending) return;
        if (pending->ctx == ctx) {
          drop.emplace_back([p = std::move(*pending)] {});
          pending.reset();
        } else {
          complete(pending, std::move(result));
        }
      };
      settle(t->on_response, ResponseResult(std::unexpected(*t->failure)));
      settle(t->on_open, OpenResult(std::unexpected(*t->failure)));
      settle(t->on_read, ReadResult(std::unexpected(*t->failure)));
    }
    auto sockets = std::move(sockets_);
    sockets_.clear();
    for (auto& [fd, w] : sockets) {
      w->gone = true;
      boost::system::error_code ec;
      w->sd.cancel(ec);
      (void)w->sd.release();
    }
    timer_.reset();
    bound_.reset();
    unbinding_ = false;
    // Keep the transfers alive until the lock is released: dropping a waiter may end a
    // coroutine that owns a stream, whose destructor calls back into the engine.
    drop.emplace_back([a = std::move(active)] {});
  }
  drop.clear();
}

void Unbinder::shutdown() { engine().unbind(&context()); }

Engine& engine() {
  // Never destroyed: transfers may still finish while static objects are torn down.
  static Engine* e = new Engine();
  return *e;
}

std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* userp);
std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* userp);

void deliver_open(Transfer& t) {
  complete(t.on_open, OpenResult(std::pair<int, Headers>(t.status, t.headers)));
}

// True when the header block just ended belongs to the response the caller gets, not to an
// interim answer (1xx) or a redirect curl is about to follow.
bool final_block(const Transfer& t) {
  if (t.status < 200) return false;
  if (t.follow && t.has_location) {
    switch (t.status) {
      case 300: case 301: case 302: case 303: case 307: case 308:
        return false;
      default:
        break;
    }
  }
  return true;
}

std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  if (t.headers_final) return len;  // trailers: the headers handed out stay as they were
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t.headers.clear();
    t.has_location = false;
    t.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      int v = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
      }
      t.status = v;
    }
    return len;
  }
  std::string_view body = trim(line);
  if (body.empty()) {
    if (final_block(t)) {
      t.headers_final = true;
      if (t.streaming) deliver_open(t);
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
    // An obsolete folded continuation of the previous header.
    t.headers.back().second += ' ';
    t.headers.back().second += body;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(trim(line.substr(0, colon)));
  if (iequals(name, "location")) t.has_location = true;
  t.headers.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
  return len;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  if (!t.streaming) {
    t.body.append(data, len);
    return len;
  }
  if (!t.headers_final) {
    // A body without a header block end seen (cannot happen with HTTP/1.1 or 2): treat what
    // came as final.
    t.headers_final = true;
    deliver_open(t);
  }
  if (t.body.size() >= kStreamHighWater) {
    // The reader has not caught up: curl keeps this piece and stops reading the socket.
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.body.append(data, len);
  if (t.on_read) complete(t.on_read, ReadResult(std::optional<std::string>(std::exchange(t.body, {}))));
  return len;
}

std::expected<std::shared_ptr<Transfer>, HttpError> make_transfer(const HttpRequest& req, bool streaming) {
  auto t = std::make_shared<Transfer>();
  t->context = req.method + " " + safe_url(req.url);
  if (!req.unix_socket.empty()) t->context += " via " + req.unix_socket;
  t->streaming = streaming;
  t->follow = req.follow_redirects;
  if (!is_token(req.method)) return std::unexpected(t->error("the method is not a valid token"));
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name) || has_line_break(value)) {
      return std::unexpected(t->error("a request header has an invalid name or a line break in its value"));
    }
  }

  t->easy = curl_easy_init();
  if (!t->easy) return std::unexpected(t->error("no memory for a transfer"));
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_SHARE, engine().share());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf.data());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never downgrades an https request to cleartext: its headers (the agent's
  // credentials among them) would travel unencrypted.
  const bool is_https = req.url.size() >= 8 && strncasecmp(req.url.c_str(), "https://", 8) == 0;
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, is_https ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (req.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, req.timeout->count())));
  if (!req.unix_socket.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  if (req.body) t->request_body = *req.body;
  bool has_body = req.body.has_value();
  if (req.method == "GET" && !has_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD" && !has_body) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    has_body = true;
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (has_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.c_str());
  }

  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : req.headers) {
    has_content_type |= iequals(name, "content-type");
    has_expect |= iequals(name, "expect");
    // "Name;" is curl's spelling of a header with an empty value ("Name:" would remove it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // No form content type the caller did not ask for, and no 100-continue round trip.
  if (has_body && !has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

asio::execution_context* context_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

class CurlStream final : public HttpStream {
 public:
  CurlStream(std::shared_ptr<Transfer> t, int status, Headers headers)
      : t_(std::move(t)), status_(status), headers_(std::move(headers)) {}
  ~CurlStream() override { engine().close(std::move(t_)); }

  int status() const override { return status_; }
  const Headers& headers() const override { return headers_; }

  Task<std::expected<std::optional<std::string>, HttpError>> read_some() override {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto t = t_;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ReadResult)>(
        [&ex, &t](auto handler) {
          std::uint64_t id = t->next_read_id++;
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([w = std::weak_ptr<Transfer>(t), id, ex](asio::cancellation_type) {
              if (auto tt = w.lock()) engine().cancel_read(tt, id, ex);
            });
          }
          engine().read(t, Pending<ReadResult>{detail::make_resumer<ReadResult>(std::move(handler)), context_of(ex), id},
                        ex);
        },
        asio::use_awaitable);
  }

 private:
  std::shared_ptr<Transfer> t_;
  int status_;
  Headers headers_;
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

Task<std::expected<std::string, HttpError>> HttpStream::read_all(std::size_t limit) {
  std::string all;
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) co_return all;
    if (all.size() + (*piece)->size() > limit) {
      co_return std::unexpected(HttpError{fmt::format("response body exceeds {} bytes", limit), false});
    }
    all += **piece;
  }
}

// Starts a transfer and awaits the outcome it reports through `slot_member` (the whole response,
// or the opening of a stream). Cancelling the wait cancels the transfer.
template <typename Result>
Task<Result> run_transfer(asio::any_io_executor ex, std::shared_ptr<Transfer> t,
                          std::optional<Pending<Result>> Transfer::*slot_member) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [&ex, &t, slot_member](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([w = std::weak_ptr<Transfer>(t), ex](asio::cancellation_type) {
            if (auto tt = w.lock()) engine().cancel(tt, ex);
          });
        }
        asio::any_io_executor own = asio::get_associated_executor(handler, ex);
        ((*t).*slot_member).emplace(Pending<Result>{detail::make_resumer<Result>(std::move(handler)), context_of(own), 0});
        engine().start(t, ex);
      },
      asio::use_awaitable);
}

HttpClient::HttpClient() = default;
HttpClient::HttpClient(asio::any_io_executor ex) : ex_(std::move(ex)) {}

Task<std::expected<HttpResponse, HttpError>> HttpClient::request(HttpRequest req) {
  asio::any_io_executor ex = ex_ ? *ex_ : co_await asio::this_coro::executor;
  auto made = make_transfer(req, false);
  if (!made) co_return std::unexpected(made.error());
  auto t = std::move(*made);
  co_return co_await run_transfer(ex, t, &Transfer::on_response);
}

Task<std::expected<std::unique_ptr<HttpStream>, HttpError>> HttpClient::open_stream(HttpRequest req) {
  asio::any_io_executor ex = ex_ ? *ex_ : co_await asio::this_coro::executor;
  auto made = make_transfer(req, true);
  if (!made) co_return std::unexpected(made.error());
  auto t = std::move(*made);
  auto opened = co_await run_transfer(ex, t, &Transfer::on_open);
  if (!opened) {
    engine().close(std::move(t));
    co_return std::unexpected(opened.error());
  }
  co_return std::make_unique<CurlStream>(std::move(t), opened->first, std::move(opened->second));
}

std::size_t HttpClient::connections_opened() { return engine().connections_opened(); }

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  if (phrase.empty()) return fmt::format("{:03}", status);
  return fmt::format("{:03} {}", status, phrase);
}

}  // namespace orvelan::net
