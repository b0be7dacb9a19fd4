// The fake container engine: a small HTTP/1.1 server on a Unix socket (requests read with Beast,
// answers written by hand so that streams can be cut anywhere), with the engine's state in
// memory behind one mutex.
#include "support/fake_engine.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/json.hpp"

namespace orvelan::test {
namespace {

namespace bj = boost::json;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;
using Clock = std::chrono::system_clock;

// Decodes percent escapes and optionally '+' as space; worked example: "a%2Fb" reaches i = 1, hex
// gives hi = 2 and lo = 15, so 2 * 16 + 15 = 47 is pushed as '/' and i skips the two digits. A '%'
// that fails the bound check or is not followed by two hex digits is copied unchanged, so "%zz"
// stays "%zz".
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // '+' becomes a space only for query strings (session passes true); path segments pass false,
    // so a '+' in a container name survives.
    out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// The engine's reading of query booleans.
bool query_bool(const std::map<std::string, std::string>& q, const std::string& name, bool dflt) {
  auto it = q.find(name);
  if (it == q.end()) return dflt;
  std::string v = it->second;
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(v.empty() || v == "0" || v == "no" || v == "false" || v == "none");
}

std::string rfc3339_nanos(Clock::time_point tp) {
  // Splits the time point into whole seconds and a nanosecond remainder; for instance 1500000000
  // ns gives secs = 1 and frac = 500000000, printed as ".500000000" with nine digits always
  // present.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

bool valid_container_name(const std::string& name) {
  // The leading slash is optional, and after the first character at least one more is required, so
  // "a" and "/a" are rejected while "ab" and "/ab" pass.
  static const std::regex valid("^/?[a-zA-Z0-9][a-zA-Z0-9_.-]+$");
  return std::regex_match(name, valid);
}
// The engine only reads seconds with an optional fraction.
bool valid_since(const std::string& since) {
  // Accepts forms such as "12", "-3" and "12.5", up to nine fractional digits; rejects exponents
  // and RFC 3339 times, which logs then answers with 400.
  static const std::regex secs("^-?[0-9]+(\\.[0-9]{1,9})?$");
  return std::regex_match(since, secs);
}

// Error bodies in the engine's shape, {"message": ...}; Boost.JSON does the escaping of quotes in
// the text.
std::string message_body(std::string_view m) {
  bj::object o;
  o["message"] = m;
  return bj::serialize(o);
}

// Only the codes the routes and scripted answers are expected to produce get a proper phrase;
// anything else is sent as "Status", which clients that read only the number do not notice.
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// One recorded output line; at is what logs compares against since and prints with timestamps.
struct LogEntry {
  FakeLogKind kind;
  Clock::time_point at;
  std::string text;
};

// Shared through shared_ptr so that streaming coroutines can keep a container alive after remove
// erases it from the list; every field is read and written only under Impl::m once the container
// is published.
struct Container {
  std::string id;
  std::vector<std::string> names;
  std::string state;
  std::int64_t created = 0;
  std::string image;
  std::map<std::string, std::string> labels;
  bool tty = false;
  // When set, starting the container spawns emit_output; create always sets it, add_container
  // copies it from the spec.
  bool emit_output = false;
  // These two make list omit the State or Names key entirely, for clients that must cope with
  // sparse entries.
  bool without_state = false;
  bool without_names = false;
  std::vector<LogEntry> logs;
  std::uint64_t run_generation = 0;  // bumps on every start, so an old output task stops
  // Set by remove so that an emit_output task or a following logs stream still holding the pointer
  // stops at its next check.
  bool removed = false;
};

// Defaults describe an image that needs credentials, is served without delay and finishes with
// success; the registry map's operator[] creates entries with these defaults.
struct RegistryImage {
  bool requires_login = true;
  bool stall = false;
  std::optional<std::string> in_band_failure;
};

// Builds 64 hex digits from four 64-bit draws. The mutex is needed because ids are made both on
// the test thread (add_container, add_local_image) and on the io thread (create, pull).
std::string random_id() {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex m;
  std::lock_guard lk(m);
  return fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
}

}  // namespace

// Header names compare case-insensitively, and the first match in received order wins when a
// header is repeated.
std::optional<std::string> EngineRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (boost::algorithm::iequals(k, name)) return v;
  }
  return std::nullopt;
}

// All network work runs on the single thread driving io; the mutex m guards every engine-state
// field below plus the Container objects, since tests mutate them from their own thread.
struct FakeEngine::Impl {
  TempDir dir;
  asio::io_context io;
  local::acceptor acceptor{io};
  // Never expires on its own (the constructor sets it to time_point::max()); waits on it end only
  // when notify cancels it, and waiters then re-check state.
  asio::steady_timer changed{io};
  std::thread thread;

  mutable std::mutex m;
  std::vector<std::shared_ptr<Container>> containers;
  std::map<std::string, std::string> local_images;  // reference -> image id
  std::map<std::string, RegistryImage> registry;
  std::map<std::string, std::string> registry_users;
  std::vector<EngineRequest> recorded;
  bool split_writes = false;
  std::chrono::milliseconds output_period{200};
  std::function<std::optional<ScriptedAnswer>(const EngineRequest&)> script;

  std::string socket_path() const { return (dir.path() / "engine.sock").string(); }

  // Wakes every stream waiting for a change of the engine's state.
  void notify() {
    // Posted rather than called directly so that the cancel runs on the io thread even when a test
    // thread calls notify. Cancelling affects only waits already pending, which is why the
    // followers re-check state before waiting again.
    asio::post(io, [this] { changed.cancel(); });
  }

  // Lookup order gives precedence: an exact id first, then a name with or without its leading '/',
  // then an id prefix of at least three characters. For example "abc" matches a container whose id
  // begins with "abc" only if no container is named "abc" or "/abc". Caller must hold m.
  std::shared_ptr<Container> find_locked(const std::string& ref) const {
    for (const auto& c : containers) {
      if (c->id == ref) return c;
    }
    for (const auto& c : containers) {
      for (const auto& n : c->names) {
        if (n == ref || n == "/" + ref) return c;
      }
    }
    if (ref.size() >= 3) {
      for (const auto& c : containers) {
        if (c->id.starts_with(ref)) return c;
      }
    }
    return nullptr;
  }

  // ---- writing answers ----

  Task<void> write_raw(local::socket& s, std::string data) {
    co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable);
  }

  Task<void> answer(local::socket& s, int status, std::string body) {
    co_await answer(s, status, std::move(body), std::string("application/json"));
  }
  // 204 and 304 carry neither Content-Length nor body, as HTTP forbids a body for them; every
  // other status gets an exact Content-Length so the client can reuse the connection.
  Task<void> answer(local::socket& s, int status, std::string body, std::string content_type) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nApi-Version: 1.43\r\nServer: Docker/26.1.5 (linux)\r\n", status,
                                   reason(status));
    if (status == 204 || status == 304) {
      head += "\r\n";
      co_await write_raw(s, head);
      co_return;
    }
    head += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n\r\n", content_type, body.size());
    co_await write_raw(s, head + body);
  }

  // Streams use chunked encoding; nothing is written until the first chunk, so a client only sees
  // the headers until then.
  Task<void> begin_chunked(local::socket& s, std::string content_type) {
    co_await write_raw(s, fmt::format("HTTP/1.1 200 OK\r\nApi-Version: 1.43\r\nContent-Type: {}\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n",
                                      content_type));
  }
  Task<void> chunk(local::socket& s, std::string_view data) {
    // A zero-length chunk would end the stream, so empty writes are dropped instead of sent.
    if (data.empty()) co_return;
    co_await write_raw(s, fmt::format("{:x}\r\n", data.size()) + std::string(data) + "\r\n");
  }
  // One logical write of a stream; with split writes on it goes out in awkward pieces (a cut
  // after three bytes, another two bytes past the eighth), each as its own chunk after a pause.
  Task<void> stream_write(local::socket& s, std::string data) {
    bool split;
    {
      std::lock_guard lk(m);
      split = split_writes;
    }
    // Data shorter than four bytes cannot be cut at byte 3 with anything left over, so it goes out
    // whole.
    if (!split || data.size() < 4) {
      co_await chunk(s, data);
      co_return;
    }
    // Example: a 20-byte write becomes chunks [0,3), [3,10) and [10,20); a 5-byte write gives cuts
    // {3, 5, 5}, so [0,3) and [3,5), and the third cut is skipped because it is not past from. A 2
    // ms pause follows every piece, the last one included.
    std::size_t cuts[] = {3, std::min<std::size_t>(10, data.size()), data.size()};
    std::size_t from = 0;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (std::size_t to : cuts) {
      if (to <= from) continue;
      co_await chunk(s, std::string_view(data).substr(from, to - from));
      from = to;
      pause.expires_after(std::chrono::milliseconds(2));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  Task<void> end_chunked(local::socket& s) { co_await write_raw(s, "0\r\n\r\n"); }

  // ---- routes ----

  std::string status_text(const Container& c) const {
    // Fixed human-readable texts; only the three known states get one, any other state is echoed
    // as is.
    if (c.state == "running") return "Up 2 seconds";
    if (c.state == "exited") return "Exited (0) 1 second ago";
    if (c.state == "created") return "Created";
    return c.state;
  }

  Task<void> list(local::socket& s, const EngineRequest& r) {
    // Without all=true only running containers are listed, matching the engine's default.
    bool all = query_bool(r.query, "all", false);
    bj::array out;
    {
      std::lock_guard lk(m);
      for (const auto& c : containers) {
        if (!all && c->state != "running") continue;
        bj::object o;
        o["Id"] = c->id;
        if (!c->without_names) {
          bj::array names;
          for (const auto& n : c->names) names.emplace_back(n);
          o["Names"] = std::move(names);
        }
        o["Image"] = c->image;
        // The image id is made from the container id here, not from local_images.
        o["ImageID"] = "sha256:" + c->id;
        o["Command"] = "/bin/sh -c 'while true; do echo; done'";
        o["Created"] = c->created;
        o["Ports"] = bj::array();
        bj::object labels;
        for (const auto& [k, v] : c->labels) labels[k] = v;
        o["Labels"] = std::move(labels);
        if (!c->without_state) o["State"] = c->state;
        o["Status"] = status_text(*c);
        o["HostConfig"] = bj::object{{"NetworkMode", "host"}};
        o["NetworkSettings"] = bj::object{{"Networks", bj::object()}};
        o["Mounts"] = bj::array();
        out.emplace_back(std::move(o));
      }
    }
    co_await answer(s, 200, bj::serialize(out));
  }

  Task<void> pull(local::socket& s, const EngineRequest& r) {
    // The lookup key is "fromImage:tag", so the registry must hold references in that exact form;
    // with no tag the bare fromImage is used.
    std::string ref = r.query.contains("fromImage") ? r.query.at("fromImage") : "";
    if (auto t = r.query.find("tag"); t != r.query.end() && !t->second.empty()) ref += ":" + t->second;
    std::optional<std::pair<std::string, std::string>> creds;
    if (auto h = r.header("X-Registry-Auth")) {
      // The engine reads the header as padded URL-safe Base64 and silently ignores anything else.
      if (auto raw = base64::decode_url(*h)) {
        if (auto v = json::parse(*raw); v && v->is_object()) {
          const auto& o = v->get_object();
          const auto* u = o.if_contains("username");
          const auto* p = o.if_contains("password");
          // Credentials count only when both fields are strings; anything malformed leaves creds
          // empty, which is treated the same as a missing header.
          if (u && p && u->is_string() && p->is_string()) creds.emplace(u->get_string(), p->get_string());
        }
      }
    }
    // A copy taken under the lock; later changes to the registry entry, such as a stall_pull after
    // this point, do not affect this request.
    std::optional<RegistryImage> img;
    {
      std::lock_guard lk(m);
      if (auto it = registry.find(ref); it != registry.end()) img = it->second;
    }
    if (!img) {
      co_await answer(s, 404, message_body(fmt::format("manifest for {} not found: manifest unknown: manifest unknown", ref)));
      co_return;
    }
    bool authorised = false;
    {
      std::lock_guard lk(m);
      // Checked even for images that need no login, but the result is only used when
      // requires_login is set; an image without login accepts any or no credentials.
      authorised = creds && registry_users.contains(creds->first) && registry_users.at(creds->first) == creds->second;
    }
    // Both auth failures come back as 500 before the stream starts, whereas an in-band failure
    // arrives inside a 200 stream.
    if (img->requires_login) {
      if (!creds) {
        co_await answer(s, 500, message_body(fmt::format(
                                    "Head \"http://{}/manifests\": no basic auth credentials", ref)));
        co_return;
      }
      if (!authorised) {
        co_await answer(s, 500, message_body("unauthorized: authentication required"));
        co_return;
      }
    }
    co_await begin_chunked(s, "application/json");
    // Splits at the last ':'; for "app:1.2" repo is "app" and tag is "1.2". With no ':' rfind
    // gives npos, npos + 1 wraps to 0, and both parts are the whole reference.
    std::string repo = ref.substr(0, ref.rfind(':'));
    std::string tag = ref.substr(ref.rfind(':') + 1);
    co_await stream_write(s, fmt::format("{{\"status\":\"Pulling from {}\",\"id\":\"{}\"}}\r\n", repo, tag));
    // img is the copy taken above, so a stalled pull keeps waiting: every notify wakes it only to
    // wait again. The client sees the first progress line and then nothing until it closes the
    // connection.
    while (img->stall) {
      boost::system::error_code ec;
      co_await changed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await stream_write(s, "{\"status\":\"Pulling fs layer\",\"progressDetail\":{},\"id\":\"4abcf2066143\"}\r\n");
    co_await stream_write(s, "{\"status\":\"Downloading\",\"progressDetail\":{\"current\":1048576,\"total\":3408729},"
                             "\"progress\":\"[===>      ]  1.049MB/3.409MB\",\"id\":\"4abcf2066143\"}\r\n");
    // The in-band failure is sent after some progress lines and before the image is recorded, so
    // has_local_image stays false for that reference.
    if (img->in_band_failure) {
      co_await stream_write(s, fmt::format("{{\"errorDetail\":{{\"message\":{0}}},\"error\":{0}}}\r\n",
                                           bj::serialize(bj::value(*img->in_band_failure))));
      co_await end_chunked(s);
      co_return;
    }
    co_await stream_write(s, "{\"status\":\"Pull complete\",\"progressDetail\":{},\"id\":\"4abcf2066143\"}\r\n");
    co_await stream_write(s, "{\"status\":\"Digest: sha256:6457d53fb065d6f250e1504b9bc42d5b6c65941d57532c072d929dd0628977d0\"}\r\n");
    co_await stream_write(s, fmt::format("{{\"status\":\"Status: Downloaded newer image for {}\"}}\r\n", ref));
    {
      std::lock_guard lk(m);
      // Only a completed pull makes the image usable by create.
      local_images[ref] = random_id();
    }
    co_await end_chunked(s);
  }

  Task<void> create(local::socket& s, const EngineRequest& r) {
    // Checked before anything else, so a wrong Content-Type wins over a bad name or body.
    if (!boost::algorithm::istarts_with(r.header("Content-Type").value_or(""), "application/json")) {
      co_await answer(s, 400, message_body("Content-Type specified (" + r.header("Content-Type").value_or("") +
                                           ") must be 'application/json'"));
      co_return;
    }
    std::string name = r.query.contains("name") ? r.query.at("name") : "";
    if (!name.empty() && !valid_container_name(name)) {
      co_await answer(s, 400, message_body(fmt::format(
                                  "Invalid container name ({}), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed", name)));
      co_return;
    }
    auto body = json::parse(r.body);
    if (!body || !body->is_object()) {
      co_await answer(s, 400, message_body("invalid JSON"));
      co_return;
    }
    const auto& o = body->get_object();
    std::string image;
    if (const auto* i = o.if_contains("Image"); i && i->is_string()) image = i->get_string();
    // Validation accepted an optional leading '/', which is dropped here so the stored name has
    // exactly one slash.
    if (name.starts_with('/')) name.erase(0, 1);
    std::shared_ptr<Container> c;
    std::optional<std::string> conflict;
    {
      std::lock_guard lk(m);
      // An unknown image leaves both c and conflict empty, which becomes the 404 below; a name
      // conflict is only detected for known images.
      if (local_images.contains(image)) {
        // find_locked also matches ids and id prefixes, so a requested name equal to another
        // container's id, or to three or more of its leading characters, is reported as in use
        // too.
        if (auto holder = name.empty() ? nullptr : find_locked(name)) {
          conflict = fmt::format("Conflict. The container name \"/{}\" is already in use by container \"{}\". "
                                 "You have to remove (or rename) that container to be able to reuse that name.",
                                 name, holder->id);
        } else {
          c = std::make_shared<Container>();
          c->id = random_id();
          // An unnamed container gets "/" plus the first 12 characters of its id.
          c->names = {"/" + (name.empty() ? c->id.substr(0, 12) : name)};
          c->state = "created";
          c->created = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
          c->image = image;
          if (const auto* l = o.if_contains("Labels"); l && l->is_object()) {
            for (const auto& kv : l->get_object()) {
              // Labels with non-string values are skipped silently.
              if (kv.value().is_string()) c->labels[kv.key()] = kv.value().get_string();
            }
          }
          if (const auto* t = o.if_contains("Tty"); t && t->is_bool()) c->tty = t->get_bool();
          // Containers made through the API always produce output once started; only add_container
          // can turn that off.
          c->emit_output = true;
          containers.push_back(c);
        }
      }
    }
    if (conflict) {
      co_await answer(s, 409, message_body(*conflict));
      co_return;
    }
    if (!c) {
      co_await answer(s, 404, message_body("No such image: " + image));
      co_return;
    }
    bj::object created;
    created["Id"] = c->id;
    created["Warnings"] = bj::array();
    co_await answer(s, 201, bj::serialize(created));
  }

  // Appends one stdout and one stderr line per period, numbered from 1, until the container is
  // removed, stops, or is started again. The generation check matters for a quick stop and start:
  // the old task wakes to find the container running again, but under a newer generation, so it
  // returns instead of writing alongside the new task.
  Task<void> emit_output(std::shared_ptr<Container> c, std::uint64_t generation) {
    asio::steady_timer t(io);
    for (int i = 1;; ++i) {
      {
        std::lock_guard lk(m);
        if (c->removed || c->state != "running" || c->run_generation != generation) co_return;
        auto now = Clock::now();
        c->logs.push_back({FakeLogKind::Stdout, now, fmt::format("out-{}\n", i)});
        c->logs.push_back({FakeLogKind::Stderr, now, fmt::format("err-{}\n", i)});
      }
      // Wakes following logs streams so they send the new lines without waiting for another
      // change.
      notify();
      std::chrono::milliseconds period;
      {
        std::lock_guard lk(m);
        period = output_period;
      }
      t.expires_after(period);
      co_await t.async_wait(asio::use_awaitable);
    }
  }

  Task<void> start_stop(local::socket& s, const std::string& ref, bool start) {
    int status = 204;
    std::shared_ptr<Container> c;
    std::uint64_t generation = 0;
    {
      std::lock_guard lk(m);
      c = find_locked(ref);
      if (!c) {
        status = 404;
      } else if (start) {
        // Starting a running container, or stopping one that is not running, yields 304 and
        // changes nothing; no new generation and no output task.
        if (c->state == "running") {
          status = 304;
        } else {
          c->state = "running";
          // The incremented generation is handed to the new output task, which makes any older
          // task for this container give up.
          generation = ++c->run_generation;
        }
      } else {
        if (c->state != "running") {
          status = 304;
        } else {
          c->state = "exited";
        }
      }
    }
    if (status == 404) {
      co_await answer(s, 404, message_body("No such container: " + ref));
      co_return;
    }
    if (status == 204) {
      notify();
      // Spawned only on a real start; c is still valid here because the shared_ptr keeps it alive
      // even if another request removes it meanwhile.
      if (start && c->emit_output) asio::co_spawn(io, emit_output(c, generation), asio::detached);
    }
    co_await answer(s, status, "");
  }

  Task<void> remove(local::socket& s, const std::string& ref, const EngineRequest& r) {
    bool force = query_bool(r.query, "force", false);
    int status = 204;
    std::string id;
    {
      std::lock_guard lk(m);
      auto c = find_locked(ref);
      if (!c) {
        status = 404;
      } else if (c->state == "running" && !force) {
        status = 409;
        id = c->id;
      } else {
        // Marked removed before erasing, so tasks and streams that still hold the pointer see the
        // removal on their next check.
        c->removed = true;
        c->state = "removing";
        std::erase(containers, c);
      }
    }
    if (status == 404) {
      co_await answer(s, 404, message_body("No such container: " + ref));
    } else if (status == 409) {
      co_await answer(s, 409, message_body(fmt::format("You cannot remove a running container {}. Stop the container "
                                                       "before attempting removal or force remove",
                                                       id)));
    } else {
      // Wakes following logs streams so they notice removal and end their stream.
      notify();
      co_await answer(s, 204, "");
    }
  }

  Task<void> inspect(local::socket& s, const std::string& ref) {
    std::optional<std::string> body;
    {
      std::lock_guard lk(m);
      if (auto c = find_locked(ref)) {
        bool running = c->state == "running";
        // Fields other than Status, Running and Pid are constants; Pid is nonzero only while
        // running.
        bj::object state{{"Status", c->state},  {"Running", running}, {"Paused", false}, {"Restarting", false},
                         {"OOMKilled", false},  {"Dead", false},      {"Pid", running ? 4242 : 0},
                         {"ExitCode", 0},       {"Error", ""},
                         {"StartedAt", "2024-05-01T12:00:00.123456789Z"},
                         {"FinishedAt", "0001-01-01T00:00:00Z"}};
        bj::object labels;
        for (const auto& [k, v] : c->labels) labels[k] = v;
        bj::object o{{"Id", c->id},
                     {"Created", rfc3339_nanos(Clock::time_point(std::chrono::seconds(c->created)))},
                     {"Name", c->names.empty() ? "" : c->names.front()},
                     {"State", std::move(state)},
                     {"Config", bj::object{{"Image", c->image}, {"Labels", std::move(labels)}, {"Tty", c->tty}}}};
        body = bj::serialize(o);
      }
    }
    if (!body) {
      co_await answer(s, 404, message_body("No such container: " + ref));
      co_return;
    }
    co_await answer(s, 200, *body);
  }

  Task<void> logs(local::socket& s, const std::string& ref, const EngineRequest& r) {
    bool out = query_bool(r.query, "stdout", false);
    bool err = query_bool(r.query, "stderr", false);
    bool follow = query_bool(r.query, "follow", false);
    bool timestamps = query_bool(r.query, "timestamps", false);
    // Asking for neither stream is an error, because both default to false here.
    if (!out && !err) {
      co_await answer(s, 400, message_body("Bad parameters: you must choose at least one stream"));
      co_return;
    }
    double since = 0;
    if (auto it = r.query.find("since"); it != r.query.end() && !it->second.empty()) {
      if (!valid_since(it->second)) {
        co_await answer(s, 400, message_body("invalid value for since: " + it->second));
        co_return;
      }
      // since is compared in seconds, with a fraction; zero or a negative value applies no filter,
      // as the check below needs since > 0.
      since = std::stod(it->second);
    }
    std::shared_ptr<Container> c;
    {
      std::lock_guard lk(m);
      c = find_locked(ref);
    }
    if (!c) {
      co_await answer(s, 404, message_body("No such container: " + ref));
      co_return;
    }
    bool tty;
    {
      std::lock_guard lk(m);
      tty = c->tty;
    }
    // Without a TTY the engine multiplexes stdout and stderr with frame headers; with one it sends
    // raw bytes and kinds are indistinguishable.
    co_await begin_chunked(s, tty ? "application/vnd.docker.raw-stream" : "application/vnd.docker.multiplexed-stream");
    // Index of the next unsent entry in c->logs; entries are only appended, so everything before
    // it has already been handled.
    std::size_t sent = 0;
    for (;;) {
      std::vector<LogEntry> fresh;
      bool running;
      {
        std::lock_guard lk(m);
        // New entries are copied under the lock and written after it is released, so writes never
        // hold m while suspended.
        for (; sent < c->logs.size(); ++sent) fresh.push_back(c->logs[sent]);
        running = !c->removed && c->state == "running";
      }
      for (const auto& e : fresh) {
        if ((e.kind == FakeLogKind::Stdout && !out) || (e.kind == FakeLogKind::Stderr && !err)) continue;
        double at = std::chrono::duration<double>(e.at.time_since_epoch()).count();
        if (since > 0 && at < since) continue;
        std::string payload = (timestamps ? rfc3339_nanos(e.at) + " " : std::string()) + e.text;
        if (tty) {
          co_await stream_write(s, payload);
        } else {
          // Eight-byte frame header: byte 0 is the kind's numeric value, bytes 1 to 3 are zero,
          // bytes 4 to 7 are the payload length in big-endian order. For payload "out-1\n" the
          // length bytes are 0, 0, 0, 6.
          std::string frame(8, '\0');
          frame[0] = static_cast<char>(e.kind);
          auto n = static_cast<std::uint32_t>(payload.size());
          frame[4] = static_cast<char>(n >> 24);
          frame[5] = static_cast<char>(n >> 16);
          frame[6] = static_cast<char>(n >> 8);
          frame[7] = static_cast<char>(n);
          // Header and payload go out as one logical write, so with split writes on the cuts can
          // land inside the header.
          co_await stream_write(s, frame + payload);
        }
      }
      // Without follow the stream ends after the current backlog; with follow it ends once the
      // container stops or is removed, after sending what was already recorded.
      if (!follow || !running) break;
      {
        // Checked again right before waiting (no suspension in between), so a change made while
        // the frames above were written is not missed.
        std::lock_guard lk(m);
        if (sent < c->logs.size() || c->removed || c->state != "running") continue;
      }
      boost::system::error_code ec;
      // The error code is ignored because cancellation is the normal wake-up; the loop then
      // collects whatever changed.
      co_await changed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await end_chunked(s);
  }

  // ---- connection handling ----

  Task<void> route(local::socket& s, EngineRequest r) {
    std::vector<std::string> seg;
    {
      std::string_view p = r.path;
      // Only version 1.43 paths are served; /_ping is the one unversioned route, answered as plain
      // text.
      if (!p.starts_with("/v1.43/")) {
        if (p == "/_ping") {
          co_await answer(s, 200, "OK", "text/plain");
          co_return;
        }
        co_await answer(s, 400, message_body("client version not supported by this fake engine"));
        co_return;
      }
      // Drops "/v1.43/", seven characters, keeping the rest; "/v1.43/containers/abc/start" becomes
      // the segments "containers", "abc", "start".
      p.remove_prefix(7);
      std::size_t start = 0;
      for (;;) {
        auto slash = p.find('/', start);
        // Decoding happens after splitting, so an encoded "%2F" stays inside one segment. A
        // trailing slash adds an empty last segment, which then matches no route and gets 404.
        seg.push_back(percent_decode(p.substr(start, slash - start), false));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
    }
    const std::string& m = r.method;
    if (m == "GET" && seg.size() == 2 && seg[0] == "containers" && seg[1] == "json") co_return co_await list(s, r);
    if (m == "POST" && seg.size() == 2 && seg[0] == "images" && seg[1] == "create") co_return co_await pull(s, r);
    if (m == "POST" && seg.size() == 2 && seg[0] == "containers" && seg[1] == "create") co_return co_await create(s, r);
    if (seg.size() == 3 && seg[0] == "containers") {
      if (m == "POST" && seg[2] == "start") co_return co_await start_stop(s, seg[1], true);
      if (m == "POST" && seg[2] == "stop") co_return co_await start_stop(s, seg[1], false);
      if (m == "GET" && seg[2] == "json") co_return co_await inspect(s, seg[1]);
      if (m == "GET" && seg[2] == "logs") co_return co_await logs(s, seg[1], r);
    }
    if (m == "DELETE" && seg.size() == 2 && seg[0] == "containers") co_return co_await remove(s, seg[1], r);
    co_await answer(s, 404, message_body("page not found"));
  }

  Task<void> session(local::socket s) {
    // The buffer lives across requests on the connection, so bytes of a pipelined next request
    // read along with this one are not lost.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 64 MiB, well above the default, so large creation bodies are read whole.
      parser.body_limit(64u << 20);
      boost::system::error_code ec;
      // Any read error, including the client closing between requests, ends the session quietly.
      co_await http::async_read(s, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto req = parser.release();
      EngineRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      auto q = r.target.find('?');
      r.path = r.target.substr(0, q);
      if (q != std::string::npos) {
        std::string_view qs = std::string_view(r.target).substr(q + 1);
        while (!qs.empty()) {
          auto amp = qs.find('&');
          std::string_view kv = qs.substr(0, amp);
          auto eq = kv.find('=');
          std::string k = percent_decode(kv.substr(0, eq), true);
          std::string v = eq == std::string_view::npos ? "" : percent_decode(kv.substr(eq + 1), true);
          // emplace keeps the first value when a key repeats, so "?all=0&all=1" reads all as
          // false.
          r.query.emplace(std::move(k), std::move(v));
          if (amp == std::string_view::npos) break;
          qs.remove_prefix(amp + 1);
        }
      }
      // Headers are kept in received order and original case, so tests can inspect them exactly;
      // header() does case-insensitive lookups.
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      std::function<std::optional<ScriptedAnswer>(const EngineRequest&)> sc;
      {
        std::lock_guard lk(m);
        // Every request is recorded before it is answered, scripted ones and ones that are then
        // dropped included.
        recorded.push_back(r);
        // The script is copied out and called without holding m, so it may call FakeEngine methods
        // that take the lock.
        sc = script;
      }
      try {
        if (sc) {
          if (auto a = sc(r)) {
            // Returning closes the socket without a reply, letting tests simulate an engine that
            // drops the connection.
            if (a->close_without_answer) co_return;
            co_await answer(s, a->status, a->body, a->content_type);
            // Goes straight to the next read, so after a scripted answer the connection stays open
            // whatever the request's keep-alive setting.
            continue;
          }
        }
        co_await route(s, std::move(r));
      } catch (const std::exception&) {
        co_return;  // the client went away mid-answer
      }
      // HTTP/1.0 requests without keep-alive, or with Connection: close, end the session after one
      // answer.
      if (!req.keep_alive()) co_return;
    }
  }

  Task<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      // The error path ends the loop, which happens when the acceptor is closed or the io_context
      // stops.
      local::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each connection runs as its own detached coroutine, so a long stream does not block other
      // clients.
      asio::co_spawn(io, session(std::move(s)), asio::detached);
    }
  }
};

FakeEngine::FakeEngine() : impl_(std::make_unique<Impl>()) {
  local::endpoint ep(impl_->socket_path());
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Set before the io thread starts, so no wait on changed can begin before its expiry is fixed at
  // max().
  impl_->changed.expires_at(asio::steady_timer::time_point::max());
  // Spawned before run so the io_context has work and run does not return at once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeEngine::~FakeEngine() {
  // Stopping makes run return; suspended coroutines are not resumed afterwards, and the thread is
  // joined before impl_ and its state are destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeEngine::address() const { return "unix://" + impl_->socket_path(); }
std::string FakeEngine::socket_path() const { return impl_->socket_path(); }

std::string FakeEngine::add_container(FakeContainerSpec wanted) {
  auto c = std::make_shared<Container>();
  c->id = random_id();
  c->names = std::move(wanted.names);
  c->state = std::move(wanted.state);
  c->created = wanted.created;
  c->image = std::move(wanted.image);
  c->labels = std::move(wanted.labels);
  c->tty = wanted.tty;
  c->emit_output = wanted.emit_output;
  c->without_state = wanted.without_state;
  c->without_names = wanted.without_names;
  // The generation is fixed at 1 before the container is published, so the spawned output task and
  // the container agree without taking the lock.
  std::uint64_t generation = c->run_generation = 1;
  bool emit = c->emit_output && c->state == "running";
  {
    std::lock_guard lk(impl_->m);
    impl_->containers.push_back(c);
  }
  // Output starts only for containers that are both running and set to emit; the id is returned
  // right away, before any line is produced.
  if (emit) asio::co_spawn(impl_->io, impl_->emit_output(c, generation), asio::detached);
  return c->id;
}

void FakeEngine::add_local_image(std::string reference) {
  std::lock_guard lk(impl_->m);
  // Registers the reference as pulled, with a fresh random image id, so create accepts it.
  impl_->local_images[std::move(reference)] = random_id();
}

void FakeEngine::add_registry_image(std::string reference, bool requires_login) {
  std::lock_guard lk(impl_->m);
  // Only requires_login is set; if the entry already exists its stall and in-band failure settings
  // are kept.
  impl_->registry[std::move(reference)].requires_login = requires_login;
}

void FakeEngine::add_registry_user(std::string username, std::string password) {
  std::lock_guard lk(impl_->m);
  impl_->registry_users[std::move(username)] = std::move(password);
}

void FakeEngine::fail_pull_in_band(std::string reference, std::string message) {
  std::lock_guard lk(impl_->m);
  // Creates the entry if needed; an entry created this way keeps the default requires_login =
  // true.
  impl_->registry[std::move(reference)].in_band_failure = std::move(message);
}

void FakeEngine::append_log(const std::string& container, FakeLogKind kind, std::string text,
                            std::optional<Clock::time_point> at) {
  {
    std::lock_guard lk(impl_->m);
    auto c = impl_->find_locked(container);
    // Unknown containers throw rather than being ignored, so a test's typo shows up at once.
    if (!c) throw std::runtime_error("fake engine: no container " + container);
    // A caller-given time lets tests place entries before or after a since value; otherwise the
    // entry is stamped now.
    c->logs.push_back({kind, at.value_or(Clock::now()), std::move(text)});
  }
  impl_->notify();
}

void FakeEngine::stall_pull(std::string reference) {
  std::lock_guard lk(impl_->m);
  // Affects only pulls that start afterwards, since each pull copies its entry before streaming.
  impl_->registry[std::move(reference)].stall = true;
}

void FakeEngine::set_split_writes(bool on) {
  std::lock_guard lk(impl_->m);
  // Read at the start of every stream write, so toggling it affects writes still in progress.
  impl_->split_writes = on;
}

void FakeEngine::set_output_period(std::chrono::milliseconds period) {
  std::lock_guard lk(impl_->m);
  impl_->output_period = period;
}

void FakeEngine::set_script(std::function<std::optional<ScriptedAnswer>(const EngineRequest&)> script) {
  std::lock_guard lk(impl_->m);
  impl_->script = std::move(script);
}

std::vector<EngineRequest> FakeEngine::requests() const {
  std::lock_guard lk(impl_->m);
  return impl_->recorded;
}

std::vector<EngineRequest> FakeEngine::requests_matching(std::string_view method, std::string_view path_part) const {
  std::vector<EngineRequest> out;
  std::lock_guard lk(impl_->m);
  for (const auto& r : impl_->recorded) {
    // Method must match exactly, while path_part is a substring of the path without the query, so
    // "/start" finds every start request.
    if (r.method == method && r.path.find(path_part) != std::string::npos) out.push_back(r);
  }
  return out;
}

FakeContainerView FakeEngine::container(const std::string& name) const {
  std::lock_guard lk(impl_->m);
  auto c = impl_->find_locked(name);
  // An unknown name yields a default-constructed view; a found one has its last field set to true.
  if (!c) return {};
  return FakeContainerView{c->id, c->names, c->state, true};
}

bool FakeEngine::has_local_image(const std::string& reference) const {
  std::lock_guard lk(impl_->m);
  // True for images added directly and for references whose pull finished; a failed or stalled
  // pull leaves it false.
  return impl_->local_images.contains(reference);
}

}  // namespace orvelan::test
