// A fake container engine for tests: the engine's HTTP API (version 1.43) on a Unix socket,
// answering as the real engine does (lower-case states, {"message"} error bodies, 304s, CRLF
// progress items with in-band errors, multiplexed log frames, follow streams that end when the
// container stops). It is scriptable, can cut its stream writes at awkward places, and records
// every request it receives. It runs on a thread of its own.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/test_util.hpp"

namespace orvelan::test {

// One request as the fake engine received it.
struct EngineRequest {
  std::string method;
  std::string target;  // as received, still percent-encoded
  std::string path;    // without the query, still percent-encoded
  std::map<std::string, std::string> query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// An answer that replaces the engine's own for one request.
struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool close_without_answer = false;  // drop the connection instead
};

struct FakeContainerSpec {
  std::vector<std::string> names{};  // as the engine lists them, e.g. {"/abc"}
  std::string state = "running";
  std::int64_t created = 1714564800;
  std::string image = "test/busy:1";
  std::map<std::string, std::string> labels{};
  bool tty = false;
  bool emit_output = false;  // while running, writes out-N / err-N lines like the test image
  bool without_state = false;  // listed without "State" (a malformed answer)
  bool without_names = false;  // listed without "Names" (a malformed answer)
};

struct FakeContainerView {
  std::string id;
  std::vector<std::string> names;
  std::string state;
  bool exists = false;
};

enum class FakeLogKind { Stdout = 1, Stderr = 2, System = 3 };

class FakeEngine {
 public:
  FakeEngine();
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // "unix:///…/engine.sock"
  std::string address() const;
  std::string socket_path() const;

  // ---- scripting ----
  std::string add_container(FakeContainerSpec wanted);
  void add_local_image(std::string reference);
  // An image the fake registry serves; when it requires a login, pulls need one of the users.
  void add_registry_image(std::string reference, bool requires_login = true);
  void add_registry_user(std::string username, std::string password);
  // The pull of this reference fails after the stream has begun, with this text.
  void fail_pull_in_band(std::string reference, std::string message);
  // The pull of this reference sends its first progress item and then nothing more.
  void stall_pull(std::string reference);
  void append_log(const std::string& container, FakeLogKind kind, std::string text,
                  std::optional<std::chrono::system_clock::time_point> at = {});
  // Cuts every streamed write (log frames, progress items) into small pieces sent one by one,
  // so that headers and lines arrive split across reads.
  void set_split_writes(bool on);
  void set_output_period(std::chrono::milliseconds period);
  // Consulted first for every request; an answer replaces the engine's own.
  void set_script(std::function<std::optional<ScriptedAnswer>(const EngineRequest&)> script);

  // ---- inspection ----
  std::vector<EngineRequest> requests() const;
  std::vector<EngineRequest> requests_matching(std::string_view method, std::string_view path_part) const;
  FakeContainerView container(const std::string& name) const;
  bool has_local_image(const std::string& reference) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};


}  // namespace orvelan::test
