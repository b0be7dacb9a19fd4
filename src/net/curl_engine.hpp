// Internal to the HTTP client: one curl transfer with its pending waiters, and the curl multi
// state that runs transfers on an asio strand. Only src/net includes this header.
#pragma once
#include <curl/curl.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/async.hpp"
#include "net/http_client.hpp"

namespace orvelan::net::detail {

using ResponseResult = std::expected<HttpResponse, HttpError>;
using OpenResult = std::expected<std::pair<int, Headers>, HttpError>;
using ReadResult = std::expected<std::optional<std::string>, HttpError>;
using Strand = asio::strand<asio::any_io_executor>;

// A stream buffers at most this much before the transfer pauses until the reader catches up.
inline constexpr std::size_t kStreamHighWater = 64 * 1024;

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

// The curl share (DNS answers, TLS sessions) with the locks curl calls through. Owned jointly by
// the engine and every transfer made on it: an easy handle touches the share when it is cleaned
// up, which may happen after the engine is gone (a waiter abandoned with the last reference).
class CurlShare {
 public:
  CurlShare();
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp);
  static void unlock(CURL*, curl_lock_data data, void* userp);
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
};

struct Transfer {
  // Declared first so that it is destroyed last, after the destructor has cleaned up `easy`.
  std::shared_ptr<CurlShare> share;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;  // curl reads it in place
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  std::string context;  // "POST https://host/path", for error texts
  bool streaming = false;
  bool hold_unread = false;
  bool follow = true;
  std::optional<std::size_t> max_body;
  bool body_too_large = false;
  // Set when the request must stay on its origin: "scheme://host:port" of its URL.
  std::string origin;
  // The other origin a redirect pointed to, when the transfer was stopped for it.
  std::string refused_origin;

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
  ~Transfer();

  HttpError error(std::string_view what, bool timed_out = false) const;
  // The error of a transfer curl ended with `code`.
  HttpError failure_of(CURLcode code) const;
};

// A transfer set up from `req`, not yet started; refused when the method or a header could
// smuggle request lines.
std::expected<std::shared_ptr<Transfer>, HttpError> make_transfer(const HttpRequest& req, bool streaming,
                                                                 std::shared_ptr<CurlShare> share);

// "scheme://host:port" with the scheme's default port filled in; empty when `url` is not a URL.
std::string origin_of(std::string_view url);

// The curl multi handle and the asio objects that watch its sockets and its timer, all used on one
// strand. Every handler holds the engine, so it lives until its last transfer and handler are gone;
// when its run time shuts down, it drops what it holds there.
class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
 public:
  // `keep_connections` false: every connection is closed when its transfer ends, so that an
  // engine made for one request holds nothing (no idle socket keeps it alive) once it is done.
  static std::shared_ptr<CurlEngine> create(const asio::any_io_executor& ex, bool keep_connections = true);
  ~CurlEngine();
  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  const std::shared_ptr<CurlShare>& share() const { return share_; }
  std::size_t connections_opened() const { return connections_.load(); }

  void start(std::shared_ptr<Transfer> t);
  // The waiter of a request or an open went away: abandon the transfer.
  void cancel(std::shared_ptr<Transfer> t);
  void read(std::shared_ptr<Transfer> t, Pending<ReadResult> p);
  // A read whose waiter was cancelled ends with an error; the transfer goes on.
  void cancel_read(std::shared_ptr<Transfer> t, std::uint64_t id);
  // The stream's owner dropped it: remove the transfer, mid-body or not.
  void close(std::shared_ptr<Transfer> t);

  // The run time is shutting down (no handler runs any more): waiters of that run time are
  // dropped with it, others get an error, and the sockets and the timer are released.
  void end_of_run_time();

 private:
  struct SocketWatch {
    asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
    SocketWatch(const Strand& s, curl_socket_t f) : sd(s, f), fd(f) {}
  };

  explicit CurlEngine(const asio::any_io_executor& ex);

  // Runs `f` on the strand, or fails `t`'s waiters when the run time has ended.
  template <typename F>
  void on_strand(const std::shared_ptr<Transfer>& t, F&& f);
  void fail_waiters(Transfer& t, const HttpError& e);
  void remove(Transfer& t);
  void count_connections(Transfer& t);
  void resume_if_paused(Transfer& t);
  void socket_action(curl_socket_t fd, int events);
  void finish(Transfer& t, CURLcode code);
  void arm(const std::shared_ptr<SocketWatch>& w);
  void forget(curl_socket_t fd);
  void release_sockets();

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int on_timer(CURLM*, long timeout_ms, void* userp);

  CURLM* multi_ = nullptr;
  std::shared_ptr<CurlShare> share_ = std::make_shared<CurlShare>();
  std::atomic<std::size_t> connections_{0};

  asio::execution_context* ctx_;
  Strand strand_;
  std::mutex ended_m_;
  bool ended_ = false;  // the run time has shut down
  bool keep_connections_ = true;
  // Touched on the strand only (or once no handler runs any more).
  std::optional<asio::steady_timer> timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

}  // namespace orvelan::net::detail
