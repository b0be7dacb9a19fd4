// The local web server's routes.
#include "web/web_server.hpp"

#include <cstdio>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace orvelan::web {

namespace {
constexpr std::string_view kLogTarget = "quelton::web_server";
}

std::string_view content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  // The extension is the text after the last dot, matched with its case. "a.JS" and
  // "assets.v1/app" both give application/octet-stream, while "app.min.js" gives
  // application/javascript.
  if (dot == std::string_view::npos) return "application/octet-stream";
  if (ext == "js") return "application/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "html") return "text/html";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

WebServer::WebServer(WebServerOptions options, SharedConnectionMode mode, std::shared_ptr<AppDiscovery> apps)
    : mode_(std::move(mode)),
      apps_(std::move(apps)),
      files_(options.files != nullptr ? options.files : &device_screen_files()),
      server_(options.http, [this](const net::ServerRequest& r) { return handle_request(r); }) {}

Task<net::ServerResponse> WebServer::handle_request(const net::ServerRequest& request) {
  using net::ServerResponse;
  const std::string_view path = request.path();

  if (path == "/state") {
    // The mode's current value, without waiting behind whoever works in the mode's name.
    co_return ServerResponse::text(200, fmt::format("{{\"state\":\"{}\"}}", to_string(mode_->get())));
  }
  if (path == "/apps") {
    auto apps = co_await apps_->get_visible_apps_json();
    if (!apps) {
      log::error(kLogTarget, "{}", apps.error());
      // The detailed error goes only to the log; the client gets a fixed text.
      co_return ServerResponse::text(500, "Failed to fetch app info");
    }
    co_return ServerResponse::text(200, std::move(*apps), "application/json");
  }
  if (path == "/") {
    const EmbeddedFile* index = files_->find("index.html");
    if (index == nullptr) {
      log::error(kLogTarget, "Error reading index.html");
      co_return ServerResponse::text(500, "Internal Server Error");
    }
    // index.html is sent as text after a lossy UTF-8 conversion.
    co_return ServerResponse::text(200, utf8::to_lossy(index->bytes));
  }
  std::string_view relative = path;
  // One leading '/' is removed, so "/assets/x.js" looks up "assets/x.js". "/index.html" also lands
  // here and is sent as raw bytes.
  if (relative.starts_with('/')) relative.remove_prefix(1);
  if (const EmbeddedFile* file = files_->find(relative)) {
    co_return ServerResponse::bytes(200, file->bytes, std::string(content_type_for(path)));
  }
  log::error(kLogTarget, "File not found: {}", path);
  co_return ServerResponse::text(404, "Not Found");
}

std::expected<void, std::string> WebServer::bind(asio::any_io_executor ex) { return server_.bind(std::move(ex)); }

Task<void> WebServer::serve() {
  auto served = co_await server_.serve();
  if (!served) log::error(kLogTarget, "Web server error: {}", served.error());
}

Task<void> WebServer::start() {
  // Binds on the executor this coroutine runs on. A failure is printed to standard error, and
  // start returns without serving or throwing.
  if (auto bound = bind(co_await asio::this_coro::executor); !bound) {
    std::fprintf(stderr, "%s\n", fmt::format("error binding to {}: {}", server_.address_text(), bound.error()).c_str());
    std::fflush(stderr);
    co_return;
  }
  co_await serve();
}

// The parameter keeps the server alive until start finishes.
Task<void> run_web_server(std::shared_ptr<WebServer> server) { co_await server->start(); }

}  // namespace orvelan::web
