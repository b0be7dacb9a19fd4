// libcurl's multi interface driven by asio: curl's sockets are watched with asio descriptors and
// its timer with an asio timer, every curl call runs on the engine's strand, and each request's
// result is posted back to the executor of the coroutine that awaits it.
#include "net/curl_engine.hpp"

#include <algorithm>
#include <vector>

#include "core/log.hpp"
#include "net/http_engine.hpp"

namespace orvelan::net {
namespace detail {
namespace {

constexpr std::string_view kLogTarget = "quelton::net::http_client";
constexpr long kMaxIdleConnections = 16;

// Lives in each run time that has engines; its shutdown tells them that the run time ends, before
// the run time's sockets and timers go away.
class EngineRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit EngineRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<CurlEngine>& e) {
    std::lock_guard lk(m_);
    std::erase_if(engines_, [](const auto& w) { return w.expired(); });
    engines_.push_back(e);
  }

  void shutdown() override {
    std::vector<std::weak_ptr<CurlEngine>> engines;
    {
      std::lock_guard lk(m_);
      engines.swap(engines_);
    }
    for (auto& w : engines) {
      // Held while it lets go of its handlers, which hold it too.
      if (auto e = w.lock()) e->end_of_run_time();
    }
  }

 private:
  std::mutex m_;
  std::vector<std::weak_ptr<CurlEngine>> engines_;
};
asio::execution_context::id EngineRegistry::id;

}  // namespace

std::shared_ptr<CurlEngine> CurlEngine::create(const asio::any_io_executor& ex, bool keep_connections) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::shared_ptr<CurlEngine> e(new CurlEngine(ex));
  e->keep_connections_ = keep_connections;
  // The timer and descriptor services must exist before the registry so that they are still
  // alive when its shutdown releases the sockets and the timer.
  { asio::posix::stream_descriptor probe(e->strand_); }
  asio::use_service<EngineRegistry>(*e->ctx_).add(e);
  return e;
}

CurlEngine::CurlEngine(const asio::any_io_executor& ex)
    : ctx_(&asio::query(ex, asio::execution::context)), strand_(asio::make_strand(ex)) {
  timer_.emplace(strand_);
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // curl's default keeps four idle connections per transfer in flight at the moment one ends,
  // so a short burst of parallel calls would close most of what it opened; keep a fixed pool.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);

}

// Connections are shared by the single multi handle every transfer runs in; the share adds what
// a multi handle keeps per easy handle: TLS sessions (resumption) and DNS answers.
CurlShare::CurlShare() {
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlShare::~CurlShare() { curl_share_cleanup(share_); }

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<CurlShare*>(userp)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* userp) {
  static_cast<CurlShare*>(userp)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
}

CurlEngine::~CurlEngine() {
  // No handler holds the engine any more, so nothing runs on the strand.
  {
    std::lock_guard lk(ended_m_);
    ended_ = true;
  }
  for (auto& [easy, t] : active_) {
    curl_multi_remove_handle(multi_, easy);
    t->in_multi = false;
  }
  active_.clear();
  release_sockets();
  timer_.reset();
  curl_multi_cleanup(multi_);
}

template <typename F>
void CurlEngine::on_strand(const std::shared_ptr<Transfer>& t, F&& f) {
  {
    std::lock_guard lk(ended_m_);
    if (!ended_) {
      asio::post(strand_, std::forward<F>(f));
      return;
    }
  }
  if (t->done) return;
  t->done = true;
  t->failure = t->error("the run time ended");
  fail_waiters(*t, *t->failure);
}

void CurlEngine::fail_waiters(Transfer& t, const HttpError& e) {
  complete(t.on_response, ResponseResult(std::unexpected(e)));
  complete(t.on_open, OpenResult(std::unexpected(e)));
  complete(t.on_read, ReadResult(std::unexpected(e)));
}

void CurlEngine::start(std::shared_ptr<Transfer> t) {
  on_strand(t, [self = shared_from_this(), t] {
    if (!self->keep_connections_) curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
    CURLMcode rc = curl_multi_add_handle(self->multi_, t->easy);
    if (rc != CURLM_OK) {
      t->done = true;
      t->failure = t->error(curl_multi_strerror(rc));
      self->fail_waiters(*t, *t->failure);
      return;
    }
    t->in_multi = true;
    self->active_.emplace(t->easy, t);
    log::trace(kLogTarget, "{} started", t->context);
  });
}

void CurlEngine::cancel(std::shared_ptr<Transfer> t) {
  on_strand(t, [self = shared_from_this(), t] {
    if (t->done) return;
    self->remove(*t);
    t->done = true;
    t->failure = t->error("cancelled");
    complete(t->on_response, ResponseResult(std::unexpected(*t->failure)));
    complete(t->on_open, OpenResult(std::unexpected(*t->failure)));
  });
}

void CurlEngine::read(std::shared_ptr<Transfer> t, Pending<ReadResult> p) {
  {
    std::lock_guard lk(ended_m_);
    if (!ended_) {
      asio::post(strand_, [self = shared_from_this(), t, p = std::move(p)]() mutable {
        if (t->on_read) {
          p.resume(std::unexpected(t->error("another read is already waiting")));
          return;
        }
        if (!t->body.empty()) {
          p.resume(std::optional<std::string>(std::exchange(t->body, {})));
          self->resume_if_paused(*t);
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
        self->resume_if_paused(*t);
      });
      return;
    }
  }
  p.resume(std::unexpected(t->error("the run time ended")));
}

void CurlEngine::cancel_read(std::shared_ptr<Transfer> t, std::uint64_t id) {
  on_strand(t, [t, id] {
    if (t->on_read && t->on_read->id == id) complete(t->on_read, ReadResult(std::unexpected(t->error("read cancelled"))));
  });
}

void CurlEngine::close(std::shared_ptr<Transfer> t) {
  std::lock_guard lk(ended_m_);
  // An ended run time took the transfer out of the multi handle already.
  if (ended_) return;
  asio::post(strand_, [self = shared_from_this(), t = std::move(t)] {
    self->remove(*t);
    t->done = true;
    t->on_read.reset();
  });
}

void CurlEngine::end_of_run_time() {
  {
    std::lock_guard lk(ended_m_);
    if (ended_) return;
    ended_ = true;
  }
  // Waiters of the dying run time are destroyed with it; waiters elsewhere get an error. They
  // are let go only at the end: dropping a waiter may end a coroutine that owns a stream.
  std::vector<std::move_only_function<void()>> drop;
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
      if (pending->ctx == ctx_) {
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
  release_sockets();
  timer_.reset();
  drop.emplace_back([a = std::move(active)] {});
  drop.clear();
}

void CurlEngine::release_sockets() {
  auto sockets = std::move(sockets_);
  sockets_.clear();
  for (auto& [fd, w] : sockets) {
    w->gone = true;
    boost::system::error_code ec;
    w->sd.cancel(ec);
    // curl owns the descriptor and closes it itself.
    (void)w->sd.release();
  }
}

void CurlEngine::remove(Transfer& t) {
  if (!t.in_multi) return;
  count_connections(t);
  curl_multi_remove_handle(multi_, t.easy);
  t.in_multi = false;
  active_.erase(t.easy);
}

void CurlEngine::count_connections(Transfer& t) {
  long conns = 0;
  curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &conns);
  connections_ += static_cast<std::size_t>(std::max(0L, conns));
}

void CurlEngine::resume_if_paused(Transfer& t) {
  if (!t.paused || t.done || !t.in_multi || t.body.size() >= kStreamHighWater) return;
  t.paused = false;
  curl_easy_pause(t.easy, CURLPAUSE_CONT);
}

void CurlEngine::socket_action(curl_socket_t fd, int events) {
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

void CurlEngine::finish(Transfer& t, CURLcode code) {
  remove(t);
  t.done = true;
  if (code != CURLE_OK) {
    t.failure = t.failure_of(code);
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

void CurlEngine::arm(const std::shared_ptr<SocketWatch>& w) {
  if ((w->want & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    w->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this(), w](boost::system::error_code ec) {
                       w->reading = false;
                       if (w->gone || ec == asio::error::operation_aborted) return;
                       self->socket_action(w->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                       if (!w->gone) self->arm(w);
                     });
  }
  if ((w->want & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                     [self = shared_from_this(), w](boost::system::error_code ec) {
                       w->writing = false;
                       if (w->gone || ec == asio::error::operation_aborted) return;
                       self->socket_action(w->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                       if (!w->gone) self->arm(w);
                     });
  }
}

void CurlEngine::forget(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  auto w = it->second;
  sockets_.erase(it);
  w->gone = true;
  boost::system::error_code ec;
  w->sd.cancel(ec);
  (void)w->sd.release();
}

int CurlEngine::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* e = static_cast<CurlEngine*>(userp);
  if (what == CURL_POLL_REMOVE) {
    e->forget(fd);
    return 0;
  }
  // Called from curl calls made on the strand; during teardown nothing is watched any more.
  if (!e->timer_ || e->weak_from_this().expired()) return 0;
  auto& w = e->sockets_[fd];
  if (!w) {
    try {
      w = std::make_shared<SocketWatch>(e->strand_, fd);
    } catch (const std::exception&) {
      e->sockets_.erase(fd);
      return -1;
    }
  }
  w->want = what;
  e->arm(w);
  return 0;
}

int CurlEngine::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* e = static_cast<CurlEngine*>(userp);
  auto self = e->weak_from_this().lock();
  if (!self || !e->timer_) return 0;
  if (timeout_ms < 0) {
    e->timer_->cancel();
    return 0;
  }
  // Even a zero time-out goes through the timer: curl must not be re-entered from its callback.
  e->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
  e->timer_->async_wait([self](boost::system::error_code ec) {
    if (!ec) self->socket_action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}


}  // namespace detail

std::shared_ptr<HttpEngine> HttpEngine::create(asio::any_io_executor ex) {
  return std::shared_ptr<HttpEngine>(new HttpEngine(detail::CurlEngine::create(ex)));
}

std::size_t HttpEngine::connections_opened() const { return core_->connections_opened(); }

}  // namespace orvelan::net
