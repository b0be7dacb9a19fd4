// WebServer: the agent's local web server. It answers "/state" (whether the device is online),
// "/apps" (the app list) and serves the embedded device screen; no authentication, no TLS, no
// writes.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/connection_mode.hpp"
#include "net/http_server.hpp"
#include "web/app_discovery.hpp"
#include "web/embedded_files.hpp"

namespace orvelan::web {

// "application/javascript", "text/css", "image/png", "image/jpeg", "text/html",
// "application/json" by the text after the path's last '.', otherwise "application/octet-stream".
std::string_view content_type_for(std::string_view path);

struct WebServerOptions {
  // Listening address and port, and the implementation's limits (see HttpServerOptions).
  net::HttpServerOptions http;
  // The files served; the compiled-in device screen when null.
  const FileTree* files = nullptr;
};

class WebServer {
 public:
  WebServer(WebServerOptions options, SharedConnectionMode mode, std::shared_ptr<AppDiscovery> apps);
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Answers one request by its path alone (method, query, headers and body are not looked at).
  Task<net::ServerResponse> handle_request(const net::ServerRequest& request);

  // Binds the listening socket; the system's error text on failure.
  std::expected<void, std::string> bind(asio::any_io_executor ex);
  std::uint16_t port() const { return server_.port(); }
  std::size_t open_connections() const { return server_.open_connections(); }
  // Serves until the task is stopped; a failure of serving is logged ("Web server error: {}").
  Task<void> serve();
  // The server task: binds, then serves. A port that cannot be bound writes "error binding to
  // {}: {}" on standard error and ends the task; the rest of the agent goes on.
  Task<void> start();

 private:
  SharedConnectionMode mode_;
  std::shared_ptr<AppDiscovery> apps_;
  const FileTree* files_;
  net::HttpServer server_;
};

// The web server task of start-up: start() on a server it keeps alive.
Task<void> run_web_server(std::shared_ptr<WebServer> server);

}  // namespace orvelan::web
