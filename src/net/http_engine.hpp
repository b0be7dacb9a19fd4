// HttpEngine: the one libcurl state the agent's HTTP requests share (connection pool, TLS
// sessions, DNS answers), driven from one asio run time. Start-up creates it and hands it to every
// component that makes requests; HttpClient handles are cheap views of it.
#pragma once
#include <cstddef>
#include <memory>

#include "core/async.hpp"

namespace orvelan::net {

namespace detail {
class CurlEngine;
}

class HttpEngine {
 public:
  // The engine runs on `ex`'s run time for its whole life: curl's sockets and timer live there.
  // When that run time ends, transfers still in flight fail and later requests fail at once.
  static std::shared_ptr<HttpEngine> create(asio::any_io_executor ex);

  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // Connections this engine has opened since it was created (for benchmarks and tests).
  std::size_t connections_opened() const;

  const std::shared_ptr<detail::CurlEngine>& core() const { return core_; }

 private:
  explicit HttpEngine(std::shared_ptr<detail::CurlEngine> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::CurlEngine> core_;
};

}  // namespace orvelan::net
