// A scriptable HTTP/1.1 server for test doubles (fake cloud, fake engine, local services): plain
// TCP, TLS with a test CA, or a Unix socket; it records every request and answers what the test says.
#pragma once
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "support/test_ca.hpp"

namespace orvelan::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // target up to the first '?'
  std::string query;   // after the first '?', without it; empty when there is none
  HeaderList headers;  // in order, names as received
  std::string body;
  std::size_t connection = 0;  // 1 for the first connection the server accepted, 2 for the next…

  // First value of a header, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // Value of a query parameter, percent-decoded ('+' as space); nothing when it is absent.
  std::optional<std::string> query_param(std::string_view name) const;
};

// The writer a streamed response's body function writes through (chunked transfer encoding).
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Writes one chunk (empty ones are skipped); false once the client has gone or the server stops.
  virtual Task<bool> write(std::string chunk) = 0;
  // Waits on the server's clock; false when the server stops meanwhile.
  virtual Task<bool> sleep(std::chrono::milliseconds d) = 0;
  // Ends the response without its final chunk and drops the connection (a body cut short).
  virtual void abort() = 0;
};
// Runs on the server's thread. The function object is kept alive until the body ends, so a
// capturing lambda coroutine is safe here.
using StreamBody = std::function<Task<void>(StreamWriter&)>;

// What the server does with one request.
struct Action {
  enum class Kind { Respond, Stall, Drop, Stream, Raw };
  Kind kind = Kind::Respond;
  int status = 200;
  HeaderList headers;
  std::string body;  // the body of Respond, the exact bytes of Raw
  StreamBody stream_body;
  std::chrono::milliseconds delay{0};  // waited before acting
  bool close = false;                  // close the connection after this answer

  // A response with a Content-Length body.
  static Action respond(int status, std::string body = {}, HeaderList headers = {});
  // The same with "Content-Type: application/json".
  static Action json(int status, std::string body);
  // Never answer; hold the connection until the client closes it or the server stops.
  static Action stall();
  // Close the connection at once without an answer.
  static Action drop();
  // Write these exact bytes (malformed answers); the connection closes afterwards unless
  // `close_after` is false.
  static Action raw(std::string bytes, bool close_after = true);
  // A chunked response whose body is these pieces, with `gap` between them.
  static Action chunks(int status, HeaderList headers, std::vector<std::string> pieces,
                       std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  // A chunked response whose body `body` writes as it likes (endless streams, pacing, waiting on
  // the test).
  static Action stream(int status, HeaderList headers, StreamBody body);

  Action& after(std::chrono::milliseconds d) & {
    delay = d;
    return *this;
  }
  Action after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
  Action& closing() & {
    close = true;
    return *this;
  }
  Action closing() && {
    close = true;
    return std::move(*this);
  }
};

// Handlers run on the server's own thread, one request at a time per connection.
using Handler = std::function<Action(const RecordedRequest&)>;
// An asynchronous handler; the function object lives until its task ends.
using AsyncHandler = std::function<Task<Action>(const RecordedRequest&)>;

class HttpTestServer {
 public:
  enum class Transport { Plain, Tls, Unix };
  struct Options {
    Transport transport = Transport::Plain;
    const TestCa* ca = nullptr;              // Tls: the CA whose server certificate is shown; trusted() by default
    std::filesystem::path unix_path;         // Unix: the socket path (an existing file there is replaced)
    std::size_t body_limit = 64u << 20;      // largest request body accepted
    // Tls: this server context instead of one showing the CA's certificate for "localhost".
    std::shared_ptr<boost::asio::ssl::context> tls_context = nullptr;
  };

  HttpTestServer() : HttpTestServer(Options{}) {}
  explicit HttpTestServer(Options options);
  ~HttpTestServer();  // stops: closes every connection, ends every pending wait, joins the thread
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  static Options tls(const TestCa& ca = TestCa::trusted()) { return {Transport::Tls, &ca, {}}; }
  static Options unix_socket(std::filesystem::path path) { return {Transport::Unix, nullptr, std::move(path)}; }

  // Routes: `method` exactly ("*" for any); `path` compared with the request's path, where a "*"
  // segment matches any one segment and a final "**" segment matches the rest. The latest route
  // added wins among those that match. Unrouted requests go to the fallback (404 by default).
  void route(std::string method, std::string path, Handler h);
  void route_async(std::string method, std::string path, AsyncHandler h);
  void set_fallback(Handler h);
  void clear_routes();

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& unix_path() const { return options_.unix_path; }
  // "http://127.0.0.1:P", "https://localhost:P" (the certificate's name), or "http://localhost"
  // for a Unix socket; followed by `path_and_query`.
  std::string url(std::string_view path_and_query = "") const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // Blocks the calling thread until at least `n` requests were received; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The same from inside a coroutine, without blocking its thread.
  Task<bool> async_wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::size_t connections_accepted() const;
  std::size_t tls_handshakes() const;
  // Connections accepted and not yet closed by either side (as far as the server has noticed).
  std::size_t open_connections() const;

  struct State;  // shared with the connection tasks

 private:
  Options options_;
  std::uint16_t port_ = 0;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace orvelan::test
