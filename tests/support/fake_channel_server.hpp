// FakeChannelServer: a loopback stand-in for the cloud's program-channel WebSocket endpoints (wss
// with the test CA by default). One channel per URL path; it records every text message with its
// arrival time, answers pings like a real peer (or stays silent), and can close, drop, talk on a
// channel, refuse an opening or leave it unanswered.
#pragma once
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvelan::test {

class FakeChannelServer {
 public:
  struct Options {
    // Server TLS context: wss:// when set, ws:// otherwise. The default constructor shows the
    // trusted test CA's certificate for 127.0.0.1.
    std::shared_ptr<boost::asio::ssl::context> tls;
  };

  // How a path treats the openings (and connections) that come after the setting.
  enum class Mode {
    Normal,  // accept; answer pings with pongs, read every frame
    Silent,  // accept, then read the bytes and never answer anything (no pong, no close reply)
    Refuse,  // answer the opening with 403 Forbidden
    Stall,   // read the opening request and never answer it
  };

  struct Message {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  FakeChannelServer();  // wss with the trusted test CA
  explicit FakeChannelServer(Options options);
  ~FakeChannelServer();
  FakeChannelServer(const FakeChannelServer&) = delete;
  FakeChannelServer& operator=(const FakeChannelServer&) = delete;

  // "wss://127.0.0.1:PORT" followed by `path` (which starts with "/") and "?query" when given.
  std::string url(std::string_view path, std::string_view query = {}) const;
  std::uint16_t port() const;
  // A client TLS context that trusts the test CA: what the channel client is handed in tests.
  static std::shared_ptr<boost::asio::ssl::context> client_tls();

  void set_mode(const std::string& path, Mode mode);
  // Every connection from now on: accept TCP and never answer anything (not even TLS).
  void set_stall_all(bool stall);

  // Text messages received on the path, in order of arrival, over all its connections.
  std::vector<Message> messages(const std::string& path) const;
  std::size_t message_count(const std::string& path) const;
  // Frames of other kinds (binary) received on the path.
  std::size_t binary_count(const std::string& path) const;
  std::size_t pings(const std::string& path) const;
  // Upgrades completed on the path so far, and those still open.
  std::size_t connections(const std::string& path) const;
  std::size_t open_connections(const std::string& path) const;
  // Every opening request target (path and query) as received, including refused ones.
  std::vector<std::string> targets() const;
  // TCP connections accepted, whatever became of them.
  std::size_t tcp_accepted() const;

  // On every open connection of the path.
  void send_text(const std::string& path, std::string text);
  void send_binary(const std::string& path, std::string data);
  void send_ping(const std::string& path);
  void close(const std::string& path, std::uint16_t code = 1000);  // closing handshake
  void drop(const std::string& path);                              // TCP reset

  bool wait_for_messages(const std::string& path, std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_open(const std::string& path, std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvelan::test
