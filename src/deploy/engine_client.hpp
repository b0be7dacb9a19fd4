// EngineClient: the agent's client of the local container engine's HTTP API (version 1.43) over
// its Unix socket. Every engine request of the agent goes through here, to one address.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "deploy/log_frames.hpp"

namespace orvelan::net {
class HttpEngine;
class HttpStream;
}

namespace orvelan::deploy {

inline constexpr std::string_view kDefaultEngineAddress = "unix:///var/run/docker.sock";
inline constexpr std::string_view kEngineApiPrefix = "/v1.43";
inline constexpr std::chrono::seconds kEngineRequestTimeout{120};

// DOCKER_HOST when it begins with "unix://", the default socket otherwise.
std::string engine_address();

// One path segment, percent-encoded so that no value can reach another resource of the API.
std::string encode_path_segment(std::string_view segment);
std::string encode_query_value(std::string_view value);

struct EngineError {
  enum class Kind {
    Transport,  // the engine could not be reached or the transfer broke
    Status,     // the engine answered with an error status and message
    Decode,     // the answer could not be read
    Stream,     // an item of a progress stream reported a failure
  };
  Kind kind = Kind::Transport;
  int status = 0;  // for Status
  std::string message;

  // The display form: the message (with the status for Status).
  std::string to_string() const;
  // The debug form: the kind followed by its fields, e.g. Status { code: 404, message: "…" }.
  std::string debug() const;
};

// One entry of the engine's container listing. Members the engine may leave out stay optional,
// so that one odd container never makes the whole listing unreadable.
struct ContainerSummary {
  std::string id;
  std::optional<std::vector<std::string>> names;
  std::optional<std::int64_t> created;
  std::optional<std::string> state;
  std::map<std::string, std::string> labels;

  static std::expected<ContainerSummary, std::string> read(const json::bj::value& v);
};

struct ContainerInspect {
  std::string id;
  bool running = false;
  std::string status;
  static std::expected<ContainerInspect, std::string> read(const json::bj::value& v);
};

// The engine's registry credential record, sent in "X-Registry-Auth".
struct RegistryAuth {
  std::string username;
  std::string password;
  std::string server_address;
  // Compact JSON in the engine's member order, with the unused members null.
  std::string to_json() const;
  // The header value: URL-safe Base64 with padding, which is how the engine decodes it.
  std::string header_value() const;
};

struct RemoveOptions {
  bool v = false;
  bool force = true;
  bool link = false;
};

struct LogsOptions {
  bool follow = true;
  bool include_stdout = true;
  bool include_stderr = true;
  bool timestamps = true;
  std::int64_t since = 0;  // Unix seconds; 0 for the whole log
  // The stream reads the connection at most once per this period; zero reads whenever anything
  // has come.
  std::chrono::milliseconds read_pace{0};
};

// The output of one container, as decoded frames. Holds its own connection.
class LogStream {
 public:
  LogStream(std::unique_ptr<net::HttpStream> http, bool raw,
            std::chrono::milliseconds read_pace = std::chrono::milliseconds(0));
  ~LogStream();
  LogStream(LogStream&&) noexcept;
  LogStream& operator=(LogStream&&) noexcept;
  // The next frame; nothing at the clean end of the stream; an error when the transfer breaks or
  // the framing is corrupt.
  Task<std::expected<std::optional<LogFrame>, EngineError>> next();
  // The next frame when it is already here (read with an earlier piece); nothing when the next
  // frame would need a read of the connection. What `next` would report as an error is left to it.
  std::optional<LogFrame> next_buffered();

 private:
  std::unique_ptr<net::HttpStream> http_;
  bool raw_ = false;  // a container with a terminal: plain bytes, no frame headers
  bool ended_ = false;
  std::chrono::steady_clock::duration read_pace_{};
  std::chrono::steady_clock::time_point last_read_{};
  std::size_t last_piece_ = 0;
  static constexpr std::size_t kBacklogPiece = 8 * 1024;
  LogFrameDecoder decoder_;
};

class EngineClient {
 public:
  // At DOCKER_HOST or the default socket. Creating the client does not touch the socket.
  // Requests run on `http` (without one, each request on an engine of its own).
  static EngineClient local_defaults(std::shared_ptr<net::HttpEngine> http = nullptr);
  // `address` must begin with "unix://".
  explicit EngineClient(std::string address, std::shared_ptr<net::HttpEngine> http = nullptr);
  const std::string& address() const { return address_; }

  // GET /containers/json with "all" as given and "size" false.
  Task<std::expected<std::vector<ContainerSummary>, EngineError>> list_containers(bool all);
  // POST /images/create: reads the whole progress stream and fails on the first item carrying an
  // error, since the engine reports late failures in-band after a 200.
  Task<std::expected<void, EngineError>> create_image(std::string from_image, RegistryAuth auth);
  // POST /containers/create?name=…; the new container's id.
  Task<std::expected<std::string, EngineError>> create_container(std::string name, json::bj::value config);
  // 304 (already running / already stopped) counts as success: the container is as asked.
  Task<std::expected<void, EngineError>> start_container(std::string name);
  Task<std::expected<void, EngineError>> stop_container(std::string name);
  Task<std::expected<void, EngineError>> remove_container(std::string name, RemoveOptions options = {});
  Task<std::expected<ContainerInspect, EngineError>> inspect_container(std::string name);
  // GET /containers/{}/logs. A following stream has no total time-out: it lasts as long as the
  // container runs.
  Task<std::expected<LogStream, EngineError>> logs(std::string name, LogsOptions options);

  // Idle limit between two pieces of a pull's progress stream (a pull may take far longer than
  // one request time-out, but the engine reports progress continually).
  void set_stream_idle_timeout(std::chrono::milliseconds d) { stream_idle_timeout_ = d; }

 private:
  std::string url(std::string_view path_and_query) const;
  std::string socket_path() const;

  std::string address_;
  std::shared_ptr<net::HttpEngine> http_;
  std::chrono::milliseconds stream_idle_timeout_ = kEngineRequestTimeout;
};

}  // namespace orvelan::deploy
