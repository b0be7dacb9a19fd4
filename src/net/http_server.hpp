// HttpServer: the plumbing of the agent's local HTTP server. HTTP/1.1 with keep-alive (Beast) and
// cleartext HTTP/2 with prior knowledge (nghttp2), told apart by the client's first bytes; every
// request goes to one asynchronous handler. Each connection is a coroutine on a strand of its
// own, and what a client can make the server hold is bounded (see HttpServerOptions).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"

namespace orvelan::net {

struct ServerRequest {
  std::string method;  // "GET", "POST", …
  std::string target;  // path and query as received
  // The target up to its first '?'.
  std::string_view path() const;
};

struct ServerResponse {
  int status = 200;
  std::optional<std::string> content_type;  // no Content-Type header when absent
  // The body: `borrowed` when set (bytes that outlive the server, such as compiled-in files),
  // `owned` otherwise.
  std::string owned;
  std::optional<std::string_view> borrowed;

  std::string_view body() const { return borrowed ? *borrowed : std::string_view(owned); }
  static ServerResponse text(int status, std::string body, std::optional<std::string> content_type = std::nullopt);
  static ServerResponse bytes(int status, std::string_view body, std::optional<std::string> content_type);
};

// Called once per request, on the request's connection strand; awaited in place.
using ServerHandler = std::function<Task<ServerResponse>(const ServerRequest&)>;

struct HttpServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 0;  // 0: any free port (tests)
  // Connections open at once; one more is closed as soon as it is accepted.
  std::size_t max_connections = 128;
  // A connection that has carried nothing for this long, with no request being answered, is
  // closed; the same bound applies to a client that stops reading an answer.
  std::chrono::milliseconds idle_timeout{60'000};
  // HTTP/2 streams open at once on one connection (announced in SETTINGS).
  std::uint32_t max_streams = 100;
  // Request header block (both protocols) and body (the body is read and dropped).
  std::size_t header_limit = 8 * 1024;
  std::size_t body_limit = 64 * 1024;
};

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, ServerHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket on `ex`'s run time (connections get strands of that run time);
  // the error text is the system's ("Address already in use").
  std::expected<void, std::string> bind(asio::any_io_executor ex);
  // The bound port (after bind).
  std::uint16_t port() const;
  // "{address}:{port}" as configured.
  std::string address_text() const;

  // Accepts and serves until cancelled (then every connection is closed, and the task waits a
  // moment for them to end) or until accepting fails for good (the error text). Passing
  // failures (out of descriptors, a connection aborted before it was accepted) are waited out.
  Task<std::expected<void, std::string>> serve();

  // Connections open now (tests, benchmarks).
  std::size_t open_connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvelan::net
