// HttpClient: every outbound HTTP(S) request of the agent (cloud API, bundle downloads, tunnel
// forwarding, the container engine over its Unix socket). Requests run on an HttpEngine (libcurl's
// multi interface driven from the asio run time), so no worker thread ever blocks on a request, and
// the one engine that start-up creates reuses connections, TLS sessions and DNS answers.
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "net/http_engine.hpp"

namespace orvelan::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // "http://localhost/v1.43/…" for a Unix-socket target
  Headers headers;
  std::optional<std::string> body;
  // Whole-request time-out; none by default.
  std::optional<std::chrono::milliseconds> timeout;
  bool follow_redirects = true;  // bounded: at most 10 redirects
  // The request carries credentials (in its headers or its body): a redirect to another origin
  // (scheme, host or port) fails the request before anything is sent there.
  bool stay_on_origin = false;
  // Largest body a whole response may have; a larger one fails the request. No bound by default.
  std::optional<std::size_t> max_body;
  // For a stream read now and then rather than at once: at most one piece that nobody asked for
  // waits here, and further data waits in the socket, taken in one go after the next read (one
  // wake-up per read instead of one per piece the peer sends).
  bool hold_unread = false;
  // When set, the connection goes to this Unix socket instead of the URL's host.
  std::string unix_socket;
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // names as received
  std::string body;
  // First value of a header, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  std::string message;  // never carries a secret: no header values, no body, no query
  bool timed_out = false;
};

// A response whose body arrives in pieces: status and headers first, then the body.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  virtual int status() const = 0;
  virtual const Headers& headers() const = 0;
  // The next piece of the body; an empty optional at the end of the body; an error if the
  // transfer failed. The transfer is paused while nobody reads, so memory stays bounded.
  virtual Task<std::expected<std::optional<std::string>, HttpError>> read_some() = 0;
  // Reads the rest of the body (bounded by `limit` bytes; more is an error).
  Task<std::expected<std::string, HttpError>> read_all(std::size_t limit = 64u << 20);
};

class HttpClient {
 public:
  // A light handle on `engine`: "a new HTTP client per call" is a new handle, never a new
  // connection pool. Without an engine, each request runs on an engine of its own made on the
  // caller's executor, with no connection kept for later (one-off calls of tools and tests).
  explicit HttpClient(std::shared_ptr<HttpEngine> engine = nullptr) : engine_(std::move(engine)) {}

  Task<std::expected<HttpResponse, HttpError>> request(HttpRequest req);
  Task<std::expected<std::unique_ptr<HttpStream>, HttpError>> open_stream(HttpRequest req);

  const std::shared_ptr<HttpEngine>& engine() const { return engine_; }

 private:
  std::shared_ptr<HttpEngine> engine_;
};

// "Not Found" for 404; "" for an unknown status.
std::string_view reason_phrase(int status);
// "404 Not Found", or "599" alone for an unknown status.
std::string status_text(int status);

}  // namespace orvelan::net
