// The local web server through real clients: libcurl over HTTP/1.1 and over cleartext HTTP/2 with
// prior knowledge, raw sockets for the limits, the fake engine behind "/apps".
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"
#include "support/test_util.hpp"
#include "web/web_server.hpp"

using namespace orvelan;
using namespace orvelan::web;
using namespace std::chrono_literals;

namespace {

enum class Proto { Http1, Http2 };

std::string proto_name(const ::testing::TestParamInfo<Proto>& info) {
  return info.param == Proto::Http1 ? "Http1" : "Http2";
}

struct Reply {
  long status = 0;
  std::string body;
  std::optional<std::string> content_type;
  long version = 0;  // CURL_HTTP_VERSION_*
  std::string headers;
};

// libcurl's write and header callback: it appends each chunk to the std::string passed as user
// data and returns the full byte count, since any other return value makes libcurl abort the
// transfer.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request with a handle of its own, or on `reuse` (keep-alive).
Reply fetch(const std::string& url, Proto proto, const std::string& method = "GET", CURL* reuse = nullptr) {
  // With `reuse` the caller owns the handle, and the connection libcurl keeps on it is used again.
  // Without it a fresh handle is made here and cleaned up before returning.
  CURL* h = reuse != nullptr ? reuse : curl_easy_init();
  Reply r;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   proto == Proto::Http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
  // The path is sent exactly as written, so "/../", "//" and "%69" reach the server without
  // libcurl normalising them.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // These two options undo a method left by an earlier request on a reused handle: no custom verb,
  // plain GET. A POST, HEAD or custom verb is then set again below for this request only.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // For HEAD, libcurl asks for the headers only and expects no body. The body therefore stays
  // empty even if the status is 200.
  curl_easy_setopt(h, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{\"state\":\"ignored\"}");
  } else if (method != "GET" && method != "HEAD") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // A failed transfer is recorded as a test failure, but the Reply is still filled and returned.
  // The status then stays 0 if no answer came.
  CURLcode rc = curl_easy_perform(h);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " for " << method << " " << url;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &r.version);
  char* ct = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
  if (ct != nullptr) r.content_type = ct;
  if (reuse == nullptr) curl_easy_cleanup(h);
  return r;
}

// The files of a small device screen: the page has a byte that is not UTF-8, and one image is big
// enough to need HTTP/2 flow control several times over.
const std::string kIndexBytes = "<!doctype html><html><title>Orvelan OS</title><body>\xff</body></html>";
// This is what "/" is expected to serve. It is the same page as kIndexBytes except for the bytes
// inside <body>, whereas "/index.html" must return kIndexBytes unchanged.
const std::string kIndexText = "<!doctype html><html><title>Orvelan OS</title><body>\xEF\xBF\xBD</body></html>";
const std::string kBigImage = [] {
  std::string s(2 * 1024 * 1024 + 321, '\0');
  // The fixed seed gives the same 2,097,473 bytes (2 MiB plus 321) on every run, so a
  // byte-for-byte comparison of the served body is reproducible.
  std::mt19937 rng(7);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}();
const std::vector<EmbeddedFile> kFiles = {
    {"index.html", kIndexBytes},
    {"favicon.ico", std::string_view("\x00\x00\x01\x00icon", 8)},
    {"vite.svg", "<svg/>"},
    {"bg.png", kBigImage},
    {"assets/index-b4d110b8.js", "console.log('screen')"},
    {"assets/index-d106aabd.css", "body{margin:0}"},
    {"assets/data.json", "{}"},
    {"assets/photo.jpeg", "jpeg"},
    {"assets/photo.jpg", "jpg"},
    {"README", "no extension"},
};
const FileTree kTree{kFiles};
// subspan(1) drops the first entry, so this tree lacks index.html only as long as index.html stays
// first in kFiles.
const FileTree kTreeWithoutIndex{std::span<const EmbeddedFile>(kFiles).subspan(1)};

// Each fixture starts a server on its own ephemeral loopback port. Behind it are a fake engine
// holding one visible labelled container and a config file that supplies the device name reported
// by "/apps".
class WebServerFixture {
 public:
  explicit WebServerFixture(const FileTree* files = &kTree, net::HttpServerOptions http = {}) {
    dir.write("default.yml", "agent_id: a\nagent_secret: s\ndevice_name: Line 4 Press\n");
    engine.add_container({.names = {"/prog-1"},
                          .labels = {{"ovl.app.appUrl", "http://localhost:8080"},
                                     {"ovl.app.isVisible", "true"},
                                     {"ovl.app.appName", "Press"}}});
    http.address = "127.0.0.1";
    // Port 0 lets the system choose a free port. url() and the tests read the port actually bound
    // through server->port().
    http.port = 0;
    WebServerOptions options{.http = http, .files = files};
    auto apps = std::make_shared<AppDiscovery>(deploy::EngineClient(engine.address()),
                                               std::make_shared<DeviceNameSource>((dir / "default.yml").string()));
    server = std::make_unique<WebServer>(options, mode, apps);
    // bind() is called before serve() is spawned, so the port is already listening when the
    // constructor returns and tests can connect at once.
    auto bound = server->bind(runner.pool().get_executor());
    EXPECT_TRUE(bound) << bound.error();
    runner.spawn(server->serve(), "web server");
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", server->port(), path); }

  test::FakeEngine engine;
  test::TempDir dir;
  // The connection mode starts offline, as "/state" reports before a test calls mode->set.
  SharedConnectionMode mode = make_connection_mode();
  std::unique_ptr<WebServer> server;
  test::TaskRunner runner;  // last: stopped first, before what its tasks use
};

class WebServerRoutes : public ::testing::TestWithParam<Proto> {};

TEST_P(WebServerRoutes, AnswersEachRouteWithItsExactStatusBodyAndContentType) {
  test::LogCapture logs;
  WebServerFixture f;
  struct Case {
    std::string method, path;
    long status;
    std::string body;
    std::optional<std::string> content_type;
  };
  const std::string offline = R"({"state":"offline"})";
  // Some cases reach the same file in ways that must not match: trailing slash, upper case, "..",
  // a percent-encoded letter and a doubled slash all answer 404. Methods other than GET still get
  // the same answer on "/state" and on a file.
  const std::vector<Case> cases = {
      {"GET", "/state", 200, offline, std::nullopt},
      {"POST", "/state", 200, offline, std::nullopt},
      {"PUT", "/state", 200, offline, std::nullopt},
      {"DELETE", "/state", 200, offline, std::nullopt},
      {"GET", "/state?refresh=1", 200, offline, std::nullopt},
      {"GET", "/state/", 404, "Not Found", std::nullopt},
      {"GET", "/STATE", 404, "Not Found", std::nullopt},
      {"GET", "/apps",
       200, R"({"apps":{"deviceName":"Line 4 Press","list":[{"appIcon":"none","appUrl":"http://localhost:8080","isVisible":true,"name":"Press"}]}})",
       "application/json"},
      {"GET", "/", 200, kIndexText, std::nullopt},
      {"GET", "/?x=1", 200, kIndexText, std::nullopt},
      {"GET", "/index.html", 200, kIndexBytes, "text/html"},
      {"GET", "/favicon.ico", 200, std::string("\x00\x00\x01\x00icon", 8), "application/octet-stream"},
      {"GET", "/vite.svg", 200, "<svg/>", "application/octet-stream"},
      {"GET", "/assets/index-b4d110b8.js", 200, "console.log('screen')", "application/javascript"},
      {"GET", "/assets/index-d106aabd.css", 200, "body{margin:0}", "text/css"},
      {"GET", "/assets/data.json", 200, "{}", "application/json"},
      {"GET", "/assets/photo.jpeg", 200, "jpeg", "image/jpeg"},
      {"GET", "/assets/photo.jpg", 200, "jpg", "image/jpeg"},
      {"GET", "/README", 200, "no extension", "application/octet-stream"},
      {"POST", "/vite.svg", 200, "<svg/>", "application/octet-stream"},
      {"GET", "/bg.png", 200, kBigImage, "image/png"},
      {"GET", "/assets/missing.js", 404, "Not Found", std::nullopt},
      {"GET", "/assets/../index.html", 404, "Not Found", std::nullopt},
      {"GET", "/../../etc/passwd", 404, "Not Found", std::nullopt},
      {"GET", "/%69ndex.html", 404, "Not Found", std::nullopt},
      {"GET", "//index.html", 404, "Not Found", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = fetch(f.url(c.path), GetParam(), c.method);
    EXPECT_EQ(r.version, GetParam() == Proto::Http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.content_type);
    EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " bytes";
    // No caching, CORS or security headers.
    for (const char* h : {"cache-control", "access-control", "x-frame", "content-security", "server:"}) {
      // Header names are compared in lower case because HTTP/2 sends them lower case and HTTP/1.1
      // may not. "server:" keeps its colon so it matches a header name rather than any text
      // containing "server".
      std::string lower = r.headers;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      EXPECT_EQ(lower.find(h), std::string::npos) << r.headers;
    }
  }
  // Only these two 404s are checked in the log. A count of exactly 1 across the whole run also
  // shows that each was logged once, not once per retry or per protocol.
  EXPECT_EQ(logs.count_records("ERROR: File not found: /assets/missing.js"), 1u);
  EXPECT_EQ(logs.count_records("ERROR: File not found: /assets/../index.html"), 1u);
}

TEST_P(WebServerRoutes, StateFollowsTheModeAndHeadAnswersWithoutBody) {
  WebServerFixture f;
  // libcurl 7.88 cannot reuse a prior-knowledge HTTP/2 connection: one handle per request there.
  CURL* h = GetParam() == Proto::Http1 ? curl_easy_init() : nullptr;
  EXPECT_EQ(fetch(f.url("/state"), GetParam(), "GET", h).body, R"({"state":"offline"})");
  f.mode->set(ConnectionMode::Online);
  EXPECT_EQ(fetch(f.url("/state"), GetParam(), "GET", h).body, R"({"state":"online"})");
  Reply head = fetch(f.url("/state"), GetParam(), "HEAD", h);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The connection is still good for the next request, and it is the same connection.
  EXPECT_EQ(fetch(f.url("/state"), GetParam(), "GET", h).body, R"({"state":"online"})");
  if (h != nullptr) {
    long connects = -1;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    // CURLINFO_NUM_CONNECTS counts the new connections made by the last transfer, so 0 shows that
    // the request after the HEAD went over the kept-alive connection.
    EXPECT_EQ(connects, 0);
    curl_easy_cleanup(h);
  }
}

TEST_P(WebServerRoutes, MissingIndexAnswers500AndEngineFailureAnswers500) {
  test::LogCapture logs;
  WebServerFixture f(&kTreeWithoutIndex);
  Reply root = fetch(f.url("/"), GetParam());
  EXPECT_EQ(root.status, 500);
  EXPECT_EQ(root.body, "Internal Server Error");
  EXPECT_EQ(root.content_type, std::nullopt);
  EXPECT_EQ(logs.count_records("ERROR: Error reading index.html"), 1u);

  // Every engine request from now on gets a 500 with a JSON message. The server must log that
  // message but answer its own fixed body without a content type.
  f.engine.set_script([](const test::EngineRequest&) -> std::optional<test::ScriptedAnswer> {
    return test::ScriptedAnswer{.status = 500, .body = R"({"message":"engine broke"})"};
  });
  Reply apps = fetch(f.url("/apps"), GetParam());
  EXPECT_EQ(apps.status, 500);
  EXPECT_EQ(apps.body, "Failed to fetch app info");
  EXPECT_EQ(apps.content_type, std::nullopt);
  EXPECT_TRUE(logs.contains("ERROR: Failed to list containers: "));
  EXPECT_TRUE(logs.contains("engine broke"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, WebServerRoutes, ::testing::Values(Proto::Http1, Proto::Http2), proto_name);

// ---- raw sockets: the limits, the connection's life, HTTP/2 frames ----

// Reads until the server closes; what it sent, or nothing when it did not close in time.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds timeout = 10s) {
  // An empty result means the server closed without sending anything, which is how a refused
  // connection shows up. Only std::nullopt means it stayed open past the timeout.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // read returns 0 at end of stream and -1 on a reset. Both count as closed, and whatever
    // arrived before is kept.
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// A single write must take the whole string. ASSERT_EQ on failure returns only from send_all, and
// the calling test goes on.
void send_all(int fd, std::string_view s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

// A minimal HTTP/2 client over a raw socket: requests as HEADERS frames (HPACK literals), answers
// collected as the DATA of each stream. (libcurl 7.88 cannot put a second request on a
// prior-knowledge connection.)
struct H2Client {
  int fd = -1;
  std::string in;
  // DATA payloads are concatenated per stream id, and `ended` holds the streams whose last DATA or
  // HEADERS frame carried END_STREAM.
  std::map<std::uint32_t, std::string> data;
  std::set<std::uint32_t> ended;

  explicit H2Client(std::uint16_t port) : fd(test::connect_loopback(port)) {
    // The client connection preface is followed by an empty SETTINGS frame (type 4, stream 0),
    // which HTTP/2 requires as the client's first frame.
    send_all(fd, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, ""));
  }
  ~H2Client() { ::close(fd); }
  // Builds an HTTP/2 frame header: a 24-bit big-endian payload length, the type, the flags and a
  // 32-bit big-endian stream id, followed by the payload.
  static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(payload.size() >> 16));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(stream >> shift));
    f.append(payload);
    return f;
  }
  void get(std::uint32_t stream, std::string_view path) {
    std::string block = "\x82\x86";  // :method GET, :scheme http
    block += '\x04';                  // :path, literal value without indexing
    // The length is a single octet with the Huffman bit clear, so a path must be shorter than 127
    // bytes for this encoding to hold.
    block += static_cast<char>(path.size());
    block += path;
    // Index 1 is :authority, again a literal without indexing, followed by the length 9 of
    // "localhost".
    block += "\x01\x09localhost";      // :authority
    send_all(fd, frame(1, 0x05, stream, block));  // END_STREAM | END_HEADERS
  }
  // Reads frames until `done` holds; false on time-out or when the server closes.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[16384];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      // `in` keeps any partial frame between reads. A frame is consumed only once its 9-byte
      // header and whole payload are buffered, and frames of types other than DATA and HEADERS are
      // discarded.
      while (in.size() >= 9) {
        std::size_t len = (std::uint8_t(in[0]) << 16) | (std::uint8_t(in[1]) << 8) | std::uint8_t(in[2]);
        if (in.size() < 9 + len) break;
        std::uint8_t type = in[3], flags = in[4];
        // The top bit of the stream id is reserved and masked off.
        std::uint32_t stream = ((std::uint8_t(in[5]) & 0x7f) << 24) | (std::uint8_t(in[6]) << 16) |
                               (std::uint8_t(in[7]) << 8) | std::uint8_t(in[8]);
        if (type == 0) data[stream] += in.substr(9, len);
        if ((type == 0 || type == 1) && (flags & 0x01)) ended.insert(stream);
        in.erase(0, 9 + len);
      }
    }
    return true;
  }
};

// "/state" never waits: while an "/apps" request hangs on an engine that does not answer (as it
// may for the length of a deployment), the state is answered, on the same HTTP/2 connection and
// on another.
TEST(WebServer, StateAnswersWhileAppsWaitsOnTheEngine) {
  WebServerFixture f;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> engine_holding{false};
  // The script runs on the fake engine's side, so the flag is atomic. It blocks each engine
  // request until the test releases it, for at most 30 seconds.
  f.engine.set_script([&](const test::EngineRequest&) -> std::optional<test::ScriptedAnswer> {
    engine_holding = true;
    std::unique_lock lk(m);
    cv.wait_for(lk, 30s, [&] { return release; });
    return std::nullopt;
  });
  f.mode->set(ConnectionMode::Online);

  H2Client h2(f.server->port());
  h2.get(1, "/apps");
  // Stream 3 is sent only after the engine is known to be holding stream 1's request, so "/state"
  // really is answered while "/apps" waits.
  ASSERT_TRUE(test::wait_until([&] { return engine_holding.load(); }));
  h2.get(3, "/state");
  ASSERT_TRUE(h2.read_until([&] { return h2.ended.contains(3); }));
  EXPECT_EQ(h2.data[3], R"({"state":"online"})");
  // Stream 1 must still be open, which shows that stream 3's answer did not wait for it.
  EXPECT_FALSE(h2.ended.contains(1));
  EXPECT_EQ(fetch(f.url("/state"), Proto::Http1).body, R"({"state":"online"})");

  {
    // `release` is set under the mutex that the waiting script holds, so its predicate cannot miss
    // the change between its check and its wait.
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(h2.read_until([&] { return h2.ended.contains(1); }));
  EXPECT_NE(h2.data[1].find("\"deviceName\":\"Line 4 Press\""), std::string::npos);
  // Streams after a finished one on the same connection are served as well.
  h2.get(5, "/vite.svg");
  ASSERT_TRUE(h2.read_until([&] { return h2.ended.contains(5); }));
  EXPECT_EQ(h2.data[5], "<svg/>");
}

TEST(WebServer, ClosesIdleConnectionsOfBothProtocols) {
  // The three sockets stand for three idle states: connected but silent, HTTP/2 preface sent with
  // no request, and an HTTP/1.1 keep-alive connection after one finished request. Each must be
  // closed well within the 10 s read timeout.
  WebServerFixture f(&kTree, {.idle_timeout = 300ms});
  int silent = test::connect_loopback(f.server->port());
  int h2 = test::connect_loopback(f.server->port());
  send_all(h2, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  int kept = test::connect_loopback(f.server->port());
  send_all(kept, "GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int fd : {silent, h2, kept}) {
    auto got = read_until_closed(fd);
    ASSERT_TRUE(got.has_value()) << "connection not closed";
    ::close(fd);
  }
  EXPECT_TRUE(test::wait_until([&] { return f.server->open_connections() == 0; }));
}

TEST(WebServer, RejectsMalformedAndOversizedRequestsAndBoundsConnections) {
  // header_limit is 1024 bytes, so the 4000-byte X-Big header below exceeds it. With
  // max_connections at 3, a fourth simultaneous connection is refused.
  WebServerFixture f(&kTree, {.max_connections = 3, .header_limit = 1024});
  int bad = test::connect_loopback(f.server->port());
  send_all(bad, "BLAH\r\n\r\n");
  auto got = read_until_closed(bad);
  ::close(bad);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *got;

  int big = test::connect_loopback(f.server->port());
  send_all(big, "GET /state HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n");
  got = read_until_closed(big);
  ::close(big);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *got;

  // Three held connections fill the server: a fourth is closed at once, and a place freed is
  // taken again.
  ASSERT_TRUE(test::wait_until([&] { return f.server->open_connections() == 0; }));
  // The wait for 0 comes first so that the two rejected connections above are no longer counted
  // when the three held ones fill the server.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(test::connect_loopback(f.server->port()));
  ASSERT_TRUE(test::wait_until([&] { return f.server->open_connections() == 3; }));
  int extra = test::connect_loopback(f.server->port());
  auto refused = read_until_closed(extra, 5s);
  ::close(extra);
  ASSERT_TRUE(refused);
  // A refused connection is closed with no bytes written, not answered with an HTTP error.
  EXPECT_EQ(*refused, "");
  ::close(held.back());
  held.pop_back();
  ASSERT_TRUE(test::wait_until([&] { return f.server->open_connections() == 2; }));
  // This request takes the place freed by the closed socket: the server is back at 3 of 3 with it.
  EXPECT_EQ(fetch(f.url("/state"), Proto::Http1).status, 200);
  for (int fd : held) ::close(fd);
}

TEST(WebServer, StopClosesOpenConnections) {
  auto f = std::make_unique<WebServerFixture>();
  int h1 = test::connect_loopback(f->server->port());
  send_all(h1, "GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
  int h2 = test::connect_loopback(f->server->port());
  send_all(h2, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  ASSERT_TRUE(test::wait_until([&] { return f->server->open_connections() == 2; }));
  // The task group is stopped from the runner's own pool with a 5 s limit, and the test blocks on
  // the future. The returned list is expected to be empty.
  auto left = asio::co_spawn(f->runner.pool(), f->runner.group().stop(5s), asio::use_future).get();
  EXPECT_TRUE(left.empty());
  for (int fd : {h1, h2}) {
    EXPECT_TRUE(read_until_closed(fd, 5s).has_value());
    ::close(fd);
  }
  EXPECT_EQ(f->server->open_connections(), 0u);
}

// A port already taken: the server task writes the diagnostic and ends; nothing else is affected.
TEST(WebServer, PortInUseEndsTheServerTaskWithTheDiagnostic) {
  WebServerFixture first;
  test::TempDir dir;
  const std::string err_path = (dir / "stderr").string();
  // Standard error is redirected into a file so the server's bind diagnostic can be compared
  // exactly. It is restored after the block.
  int saved = ::dup(2);
  int file = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, 2);
  ::close(file);
  {
    // The second server is given the port the first one already holds, and no app discovery.
    WebServerOptions options{.http = {.address = "127.0.0.1", .port = first.server->port()}, .files = &kTree};
    WebServer second(options, make_connection_mode(), nullptr);
    test::TaskRunner runner;
    // The inner block closes only after `runner` and `second` are destroyed, so anything they
    // write to stderr while being destroyed lands in the file too.
    runner.run(second.start());  // returns: the task ended
  }
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(dir.read("stderr"),
            fmt::format("error binding to 127.0.0.1:{}: Address already in use\n", first.server->port()));
  // The first server keeps serving after the second one's failure.
  EXPECT_EQ(fetch(first.url("/state"), Proto::Http1).status, 200);
}

// The tree compiled into the agent: the page and everything it loads from "/assets/" are there.
TEST(EmbeddedDeviceScreen, ServesThePageAndTheFilesItLoads) {
  const FileTree& tree = device_screen_files();
  ASSERT_NE(tree.find("index.html"), nullptr);
  WebServerFixture f(&tree);
  Reply page = fetch(f.url("/"), Proto::Http1);
  ASSERT_EQ(page.status, 200);
  std::size_t loaded = 0;
  // Scans the page for quoted references starting with "/assets/". Each search restarts one byte
  // past the last match, so every reference is visited.
  for (std::size_t at = page.body.find("\"/assets/"); at != std::string::npos; at = page.body.find("\"/assets/", at + 1)) {
    // The path runs from after the opening quote to the next quote, for example "/assets/x.js".
    // substr(1) below drops the leading slash to get the tree's key.
    std::string path = page.body.substr(at + 1, page.body.find('"', at + 1) - at - 1);
    SCOPED_TRACE(path);
    Reply r = fetch(f.url(path), Proto::Http2);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(tree.find(path.substr(1))->bytes));
    EXPECT_EQ(r.content_type, std::string(content_type_for(path)));
    ++loaded;
  }
  // At least one asset must be found, so the loop cannot pass by matching nothing.
  EXPECT_GE(loaded, 1u);
  std::printf("embedded device screen: %zu files, %zu bytes\n", tree.files().size(), tree.total_size());
}

}  // namespace
