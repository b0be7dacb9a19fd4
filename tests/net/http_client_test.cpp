// HttpClient against the scriptable test server over real sockets: plain, TLS with the test CA,
// Unix sockets; failures, redirects, streams with back-pressure, reuse and concurrency.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/status.hpp>

#include <atomic>
#include <thread>

#include "net/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/test_util.hpp"

namespace orvelan::net {
namespace {

using test::Action;
using test::HttpTestServer;
using test::RecordedRequest;
using test::StreamWriter;
using namespace std::chrono_literals;

std::expected<HttpResponse, HttpError> fetch(HttpRequest req) { return test::run(HttpClient().request(std::move(req))); }

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Every test trusts the test CA, as the agent does when its tests hand it one.
  test::ScopedEnv ca_{"SSL_CERT_FILE", test::TestCa::trusted().ca_file().string()};
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  HttpTestServer server;
  server.route("*", "/agent/**", [](const RecordedRequest& r) {
    return Action::respond(201, "echo:" + r.body, {{"X-Reply", "yes"}, {"Content-Type", "text/plain"}});
  });

  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  const Case cases[] = {{"GET", std::nullopt}, {"POST", "{\"a\":1}"}, {"POST", std::nullopt}, {"PUT", "x"},
                        {"DELETE", std::nullopt}, {"PATCH", "y"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    server.clear_requests();
    HttpRequest req = get(server.url("/agent/items?force=true&v=false"));
    req.method = c.method;
    req.body = c.body;
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Agent-Id", "dev-1"}};
    auto res = fetch(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "echo:" + c.body.value_or(""));
    EXPECT_EQ(res->header("x-reply"), "yes");
    EXPECT_EQ(res->header("Missing"), std::nullopt);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].path, "/agent/items");
    EXPECT_EQ(reqs[0].query, "force=true&v=false");
    EXPECT_EQ(reqs[0].header("Agent-Id"), "dev-1");
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Expect"), std::nullopt);
    EXPECT_EQ(reqs[0].body, c.body.value_or(""));
  }

  // A body without a content type gets none (not curl's form type); an empty header value is sent.
  HttpRequest bare = get(server.url("/agent/raw"));
  bare.method = "POST";
  bare.body = std::string(2 << 20, 'z');  // large enough that curl would otherwise ask for 100-continue
  bare.headers = {{"X-Empty", ""}};
  auto res = fetch(bare);
  ASSERT_TRUE(res) << res.error().message;
  auto last = server.requests().back();
  EXPECT_EQ(last.header("Content-Type"), std::nullopt);
  EXPECT_EQ(last.header("X-Empty"), "");
  EXPECT_EQ(last.body.size(), std::size_t{2} << 20);
}

TEST_F(HttpClientTest, TlsIsVerifiedAgainstSslCertFile) {
  HttpTestServer trusted(HttpTestServer::tls());
  trusted.route("GET", "/agent/ping", [](const RecordedRequest&) { return Action::json(200, "{}"); });
  auto ok = fetch(get(trusted.url("/agent/ping")));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(trusted.tls_handshakes(), 1u);

  // A server whose certificate comes from another CA is refused before any request is sent.
  HttpTestServer untrusted(HttpTestServer::tls(test::TestCa::untrusted()));
  auto bad = fetch(get(untrusted.url("/agent/ping")));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().timed_out);
  EXPECT_NE(bad.error().message.find("certificate"), std::string::npos) << bad.error().message;
  EXPECT_EQ(untrusted.request_count(), 0u);

  // Without the test CA in SSL_CERT_FILE the trusted test server is a stranger too.
  test::ScopedEnv system_store("SSL_CERT_FILE", std::nullopt);
  auto stranger = fetch(get(trusted.url("/agent/ping?fresh=1")));
  EXPECT_FALSE(stranger);
}

TEST_F(HttpClientTest, TimeOutsStallsAndDroppedConnectionsAreErrors) {
  HttpTestServer server;
  server.route("GET", "/stall", [](const RecordedRequest&) { return Action::stall(); });
  server.route("GET", "/slow", [](const RecordedRequest&) { return Action::respond(200, "late").after(5s); });
  server.route("GET", "/drop", [](const RecordedRequest&) { return Action::drop(); });
  server.route("GET", "/garbage", [](const RecordedRequest&) { return Action::raw("this is not HTTP\r\n\r\n"); });
  server.route("GET", "/short", [](const RecordedRequest&) {
    return Action::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part");
  });

  for (const char* path : {"/stall", "/slow"}) {
    SCOPED_TRACE(path);
    HttpRequest req = get(server.url(path));
    req.timeout = 200ms;
    auto t0 = std::chrono::steady_clock::now();
    auto res = fetch(req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().timed_out) << res.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  }
  for (const char* path : {"/drop", "/garbage", "/short"}) {
    SCOPED_TRACE(path);
    auto res = fetch(get(server.url(path)));
    ASSERT_FALSE(res);
    EXPECT_FALSE(res.error().timed_out);
    EXPECT_NE(res.error().message.find(path), std::string::npos) << res.error().message;
  }
  // Nobody listening.
  std::uint16_t closed_port;
  {
    HttpTestServer gone;
    closed_port = gone.port();
  }
  auto refused = fetch(get("http://127.0.0.1:" + std::to_string(closed_port) + "/x"));
  EXPECT_FALSE(refused);
}

TEST_F(HttpClientTest, ErrorTextsCarryNoSecrets) {
  HttpTestServer server;
  server.route("POST", "/agent/authenticate", [](const RecordedRequest&) { return Action::drop(); });
  HttpRequest req = get("http://user:hunter2@127.0.0.1:" + std::to_string(server.port()) +
                        "/agent/authenticate?token=hunter2#frag");
  req.method = "POST";
  req.headers = {{"Agent-Secret", "hunter2"}};
  req.body = R"({"agentSecret":"hunter2"})";
  auto res = fetch(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message.find("hunter2"), std::string::npos) << res.error().message;
  EXPECT_NE(res.error().message.find("POST http://127.0.0.1:"), std::string::npos) << res.error().message;
  EXPECT_NE(res.error().message.find("/agent/authenticate"), std::string::npos);

  // A header that would smuggle a second header line is refused before anything is sent.
  HttpRequest smuggle = get(server.url("/agent/authenticate"));
  smuggle.headers = {{"X-A", "1\r\nX-Injected: hunter2"}};
  auto refused = fetch(smuggle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.find("hunter2"), std::string::npos);
  HttpRequest bad_method = get(server.url("/"));
  bad_method.method = "GET / HTTP/1.1\r\n";
  EXPECT_FALSE(fetch(bad_method));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpClientTest, RedirectsAreFollowedAndBounded) {
  HttpTestServer server;
  server.route("POST", "/old", [](const RecordedRequest&) { return Action::respond(303, "", {{"Location", "/new"}}); });
  server.route("GET", "/new", [](const RecordedRequest&) { return Action::respond(200, "arrived"); });
  server.route("GET", "/loop", [](const RecordedRequest&) { return Action::respond(302, "", {{"Location", "/loop"}}); });
  server.route("GET", "/elsewhere", [](const RecordedRequest&) {
    return Action::respond(302, "", {{"Location", "file:///etc/passwd"}});
  });

  HttpRequest post = get(server.url("/old"));
  post.method = "POST";
  post.body = "x";
  auto followed = fetch(post);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(followed->header("Location"), std::nullopt);  // headers of the final answer only

  HttpRequest not_followed = get(server.url("/loop"));
  not_followed.follow_redirects = false;
  auto as_is = fetch(not_followed);
  ASSERT_TRUE(as_is);
  EXPECT_EQ(as_is->status, 302);
  EXPECT_EQ(as_is->header("location"), "/loop");

  server.clear_requests();
  auto loop = fetch(get(server.url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(server.request_count(), 11u);  // the first request and 10 redirects

  EXPECT_FALSE(fetch(get(server.url("/elsewhere"))));
}

TEST_F(HttpClientTest, AnHttpsRequestIsNeverRedirectedToCleartext) {
  HttpTestServer plain;
  plain.route("GET", "/landing", [](const RecordedRequest&) { return Action::respond(200, "leaked"); });
  HttpTestServer secure(HttpTestServer::tls());
  const std::string target = plain.url("/landing");
  secure.route("GET", "/start", [target](const RecordedRequest&) { return Action::respond(302, "", {{"Location", target}}); });
  HttpRequest req = get(secure.url("/start"));
  req.headers.emplace_back("Agent-Secret", "s3cret");
  EXPECT_FALSE(fetch(req));
  EXPECT_EQ(plain.request_count(), 0u);
}

// A body function that writes each piece only once the test lets it.
Action gated_stream(std::shared_ptr<std::atomic<int>> gate, std::vector<std::string> pieces) {
  return Action::stream(200, {{"Content-Type", "application/vnd.docker.multiplexed-stream"}},
                        [gate, pieces](StreamWriter& w) -> Task<void> {
                          for (std::size_t i = 0; i < pieces.size(); ++i) {
                            while (gate->load() <= static_cast<int>(i)) {
                              if (!co_await w.sleep(2ms)) co_return;
                            }
                            if (!co_await w.write(pieces[i])) co_return;
                          }
                        });
}

TEST_F(HttpClientTest, StreamHandsOutHeadersFirstThenPiecesAsTheyArrive) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto server = tls ? std::make_unique<HttpTestServer>(HttpTestServer::tls()) : std::make_unique<HttpTestServer>();
    auto gate = std::make_shared<std::atomic<int>>(0);
    server->route("GET", "/logs", [gate](const RecordedRequest&) { return gated_stream(gate, {"first", "second", "third"}); });

    auto pieces = test::run([](std::string url, std::shared_ptr<std::atomic<int>> gate) -> Task<std::vector<std::string>> {
      std::vector<std::string> got;
      auto opened = co_await HttpClient().open_stream(get(url));
      if (!opened) {
        got.push_back("open failed: " + opened.error().message);
        co_return got;
      }
      auto& s = **opened;
      // Open before a single body byte was written: a follow-mode log stream may stay silent.
      got.push_back(fmt::format("{} {}", s.status(), gate->load()));
      for (;;) {
        gate->fetch_add(1);
        std::string piece;
        // A piece may arrive split; gather until the next one is complete.
        while (piece.size() < 5) {
          auto r = co_await s.read_some();
          if (!r || !*r) {
            got.push_back(r ? "end" : "error: " + r.error().message);
            co_return got;
          }
          piece += **r;
        }
        got.push_back(piece);
      }
    }(server->url("/logs"), gate));
    EXPECT_EQ(pieces, (std::vector<std::string>{"200 0", "first", "second", "third", "end"}));
  }
}

TEST_F(HttpClientTest, StreamOpensOnTheFinalAnswerOnly) {
  HttpTestServer server;
  server.route("GET", "/moved", [](const RecordedRequest&) {
    return Action::respond(307, "", {{"Location", "/logs"}, {"X-Hop", "first"}});
  });
  server.route("GET", "/logs", [](const RecordedRequest&) {
    return Action::chunks(200, {{"X-Hop", "final"}}, {"a", "b"});
  });
  server.route("GET", "/interim", [](const RecordedRequest&) {
    return Action::raw("HTTP/1.1 100 Continue\r\nX-Hop: interim\r\n\r\n"
                       "HTTP/1.1 200 OK\r\nX-Hop: final\r\nContent-Length: 2\r\n\r\nok");
  });
  server.route("GET", "/not-followed", [](const RecordedRequest&) {
    return Action::respond(302, "see", {{"Location", "/logs"}});
  });

  struct Case {
    std::string path;
    bool follow;
    std::string expect;  // status, X-Hop, body
  };
  const Case cases[] = {{"/moved", true, "200 final ab"},
                        {"/interim", true, "200 final ok"},
                        {"/not-followed", false, "302 - see"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest req = get(server.url(c.path));
    req.follow_redirects = c.follow;
    auto got = test::run([](HttpRequest req) -> Task<std::string> {
      auto opened = co_await HttpClient().open_stream(std::move(req));
      if (!opened) co_return opened.error().message;
      auto& s = **opened;
      std::string hop = "-";
      for (const auto& [k, v] : s.headers()) {
        if (k == "X-Hop") hop = v;
      }
      auto body = co_await s.read_all();
      co_return fmt::format("{} {} {}", s.status(), hop, body ? *body : body.error().message);
    }(req));
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(HttpClientTest, ProxyFromTheEnvironment) {
  HttpTestServer proxy;
  proxy.set_fallback([](const RecordedRequest& r) { return Action::respond(200, "via proxy " + r.target); });
  test::ScopedEnv http_proxy("http_proxy", proxy.url());
  test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  auto res = fetch(get("http://device-api.invalid/agent/ping?x=1"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "via proxy http://device-api.invalid/agent/ping?x=1");
}

TEST_F(HttpClientTest, SlowReaderPausesALargeStream) {
  constexpr std::size_t kTotal = 64u << 20;
  constexpr std::size_t kPiece = 64u << 10;
  HttpTestServer server;
  auto written = std::make_shared<std::atomic<std::size_t>>(0);
  server.route("GET", "/pull", [written](const RecordedRequest&) {
    return Action::stream(200, {}, [written](StreamWriter& w) -> Task<void> {
      std::string pattern(kPiece + 251, '\0');
      for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 251);
      for (std::size_t off = 0; off < kTotal; off += kPiece) {
        if (!co_await w.write(pattern.substr(off % 251, kPiece))) co_return;
        written->store(off + kPiece);
      }
    });
  });

  struct Outcome {
    std::size_t total = 0;
    bool intact = true;
    std::size_t max_lag = 0;
    std::string error;
  };
  auto out = test::run(
      [](std::string url, std::shared_ptr<std::atomic<std::size_t>> written) -> Task<Outcome> {
        Outcome o;
        auto opened = co_await HttpClient().open_stream(get(url));
        if (!opened) {
          o.error = opened.error().message;
          co_return o;
        }
        for (int n = 0;; ++n) {
          // The first reads are slow: without back-pressure the client would buffer what the
          // server writes meanwhile, far beyond what socket buffers hold.
          if (n < 100) co_await sleep_for(20ms);
          auto r = co_await (*opened)->read_some();
          if (!r) {
            o.error = r.error().message;
            co_return o;
          }
          if (!*r) co_return o;
          const std::string& p = **r;
          for (std::size_t i = 0; i < p.size(); ++i) {
            if (static_cast<unsigned char>(p[i]) != (o.total + i) % 251) o.intact = false;
          }
          o.total += p.size();
          std::size_t w = written->load();
          if (w > o.total) o.max_lag = std::max(o.max_lag, w - o.total);
        }
      }(server.url("/pull"), written),
      60s);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.total, kTotal);
  EXPECT_TRUE(out.intact);
  // Loopback socket buffers (a few MiB) plus the client's small buffer; a client that kept
  // reading into memory lags by tens of MiB here.
  EXPECT_LT(out.max_lag, std::size_t{12} << 20) << "lag " << out.max_lag;
}

TEST_F(HttpClientTest, StreamDestroyedMidBodyEndsTheTransferCleanly) {
  HttpTestServer server;
  server.route("GET", "/follow", [](const RecordedRequest&) {
    return Action::stream(200, {}, [](StreamWriter& w) -> Task<void> {
      for (;;) {
        if (!co_await w.write("line\n")) co_return;
        if (!co_await w.sleep(5ms)) co_return;
      }
    });
  });
  server.route("GET", "/after", [](const RecordedRequest&) { return Action::respond(200, "fine"); });

  auto first = test::run([](std::string url) -> Task<std::string> {
    auto opened = co_await HttpClient().open_stream(get(url));
    if (!opened) co_return opened.error().message;
    auto r = co_await (*opened)->read_some();
    co_return r && *r ? **r : std::string("no piece");
    // The stream goes here, in the middle of an endless body.
  }(server.url("/follow")));
  EXPECT_EQ(first.substr(0, 5), "line\n");
  EXPECT_TRUE(test::wait_until([&] { return server.open_connections() == 0; }));

  auto after = fetch(get(server.url("/after")));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->body, "fine");

  // read_all gathers a whole body, within its limit.
  server.route("GET", "/three", [](const RecordedRequest&) {
    return Action::chunks(200, {}, {"ab", "cd", "ef"}, 1ms);
  });
  auto all = test::run([](std::string url, std::size_t limit) -> Task<std::expected<std::string, HttpError>> {
    auto opened = co_await HttpClient().open_stream(get(url));
    if (!opened) co_return std::unexpected(opened.error());
    co_return co_await (*opened)->read_all(limit);
  }(server.url("/three"), 100));
  EXPECT_EQ(all.value_or("error"), "abcdef");
  auto capped = test::run([](std::string url, std::size_t limit) -> Task<std::expected<std::string, HttpError>> {
    auto opened = co_await HttpClient().open_stream(get(url));
    if (!opened) co_return std::unexpected(opened.error());
    co_return co_await (*opened)->read_all(limit);
  }(server.url("/three"), 3));
  EXPECT_FALSE(capped);
}

TEST_F(HttpClientTest, UnixSocketTarget) {
  test::TempDir dir;
  HttpTestServer engine(HttpTestServer::unix_socket(dir / "docker.sock"));
  engine.route("GET", "/v1.43/containers/json", [](const RecordedRequest& r) {
    return Action::json(200, "[{\"all\":\"" + r.query_param("all").value_or("") + "\"}]");
  });
  engine.route("GET", "/v1.43/containers/*/logs", [](const RecordedRequest&) {
    return Action::chunks(200, {}, {"out-1", "out-2"});
  });

  HttpRequest list = get("http://localhost/v1.43/containers/json?all=true");
  list.unix_socket = (dir / "docker.sock").string();
  auto res = fetch(list);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, R"([{"all":"true"}])");
  EXPECT_EQ(engine.requests().at(0).header("Host"), "localhost");

  HttpRequest logs = get("http://localhost/v1.43/containers/abc/logs?follow=true");
  logs.unix_socket = list.unix_socket;
  auto body = test::run([](HttpRequest req) -> Task<std::string> {
    auto opened = co_await HttpClient().open_stream(std::move(req));
    if (!opened) co_return opened.error().message;
    auto all = co_await (*opened)->read_all();
    co_return all ? *all : all.error().message;
  }(logs));
  EXPECT_EQ(body, "out-1out-2");

  HttpRequest missing = get("http://localhost/_ping");
  missing.unix_socket = (dir / "nothing.sock").string();
  auto err = fetch(missing);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message.find("nothing.sock"), std::string::npos) << err.error().message;
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnectionAndTlsSession) {
  HttpTestServer plain;
  HttpTestServer tls(HttpTestServer::tls());
  for (auto* s : {&plain, &tls}) s->route("POST", "/agent/authenticated/programs/report-status", [](const RecordedRequest&) {
    return Action::respond(200, "ok");
  });
  auto opened = test::run([](HttpTestServer& plain, HttpTestServer& tls) -> Task<std::size_t> {
    auto engine = HttpEngine::create(co_await asio::this_coro::executor);
    for (int i = 0; i < 10; ++i) {
      for (auto* s : {&plain, &tls}) {
        HttpRequest req = get(s->url("/agent/authenticated/programs/report-status"));
        req.method = "POST";
        req.body = "{}";
        auto res = co_await HttpClient(engine).request(req);  // a new client handle each time
        EXPECT_TRUE(res) << res.error().message;
      }
    }
    co_return engine->connections_opened();
  }(plain, tls));
  EXPECT_EQ(plain.connections_accepted(), 1u);
  EXPECT_EQ(tls.connections_accepted(), 1u);
  EXPECT_EQ(tls.tls_handshakes(), 1u);
  EXPECT_EQ(opened, 2u);
}

TEST_F(HttpClientTest, ConcurrentRequestsFromManyThreads) {
  HttpTestServer server;
  server.route("GET", "/item/*", [](const RecordedRequest& r) {
    return Action::respond(200, r.path.substr(6)).after(std::chrono::milliseconds(r.path.size() % 7));
  });
  constexpr int kRequests = 64;
  asio::thread_pool pool(4);
  std::atomic<int> good{0};
  std::atomic<int> done{0};
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(pool,
                   [](std::string url, std::string expect, std::atomic<int>& good, std::atomic<int>& done) -> Task<void> {
                     auto res = co_await HttpClient().request(get(url));
                     if (res && res->status == 200 && res->body == expect) ++good;
                     ++done;
                   }(server.url("/item/" + std::to_string(i)), std::to_string(i), good, done),
                   asio::detached);
  }
  EXPECT_TRUE(test::wait_until([&] { return done.load() == kRequests; }, 30s));
  EXPECT_EQ(good.load(), kRequests);
  pool.join();
}

TEST_F(HttpClientTest, CancelledOrAbandonedWaitersLeaveTheEngineWorking) {
  using namespace asio::experimental::awaitable_operators;
  HttpTestServer server;
  server.route("GET", "/stall", [](const RecordedRequest&) { return Action::stall(); });
  server.route("GET", "/quiet", [](const RecordedRequest&) {
    return Action::stream(200, {}, [](StreamWriter& w) -> Task<void> { co_await w.sleep(1h); });
  });
  server.route("GET", "/ok", [](const RecordedRequest&) { return Action::respond(200, "ok"); });

  // A request that loses a race is abandoned and its connection closed.
  auto lost = test::run([](std::string url) -> Task<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto r = co_await (HttpClient().request(get(url)) || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  }(server.url("/stall")));
  EXPECT_EQ(lost, 1);
  EXPECT_TRUE(test::wait_until([&] { return server.open_connections() == 0; }));

  // A read that loses a race ends with an error; the stream itself goes on.
  auto read_race = test::run([](std::string url) -> Task<std::string> {
    auto opened = co_await HttpClient().open_stream(get(url));
    if (!opened) co_return "open failed";
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto r = co_await ((*opened)->read_some() || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 1 ? "timer" : "read";
  }(server.url("/quiet")));
  EXPECT_EQ(read_race, "timer");

  // The run time of an in-flight request is destroyed under it.
  std::atomic<bool> finished{false};
  std::size_t before = server.request_count();
  {
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    asio::co_spawn(ioc,
                   [](std::string url, std::atomic<bool>& finished) -> Task<void> {
                     co_await HttpClient().request(get(url));
                     finished = true;
                   }(server.url("/stall"), finished),
                   asio::detached);
    std::thread runner([&ioc] { ioc.run(); });
    EXPECT_TRUE(server.wait_for_requests(before + 1));
    ioc.stop();
    runner.join();
  }
  EXPECT_FALSE(finished.load());
  auto ok = fetch(get(server.url("/ok")));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "ok");
}

TEST_F(HttpClientTest, CredentialsStayOnTheirOrigin) {
  HttpTestServer api;
  HttpTestServer other;  // same host, another port: another origin
  other.set_fallback([](const RecordedRequest&) { return Action::respond(200, "other"); });
  const std::string away = other.url("/landing");
  api.route("*", "/same", [](const RecordedRequest&) { return Action::respond(307, "", {{"Location", "/landing"}}); });
  api.route("*", "/landing", [](const RecordedRequest&) { return Action::respond(200, "landed"); });
  for (int status : {301, 302, 303, 307, 308}) {
    api.route("*", "/away/" + std::to_string(status), [status, away](const RecordedRequest&) {
      return Action::respond(status, "", {{"Location", away}});
    });
  }
  auto with_credentials = [&](std::string path, bool stay) {
    HttpRequest req = get(api.url(path));
    req.method = "POST";
    req.headers = {{"Agent-Id", "dev-1"}, {"Agent-Secret", "hunter2"}};
    req.body = R"({"agentSecret":"hunter2"})";
    req.stay_on_origin = stay;
    return req;
  };

  auto same = fetch(with_credentials("/same", true));
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->body, "landed");
  EXPECT_EQ(api.requests().back().header("Agent-Secret"), "hunter2");

  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    auto refused = fetch(with_credentials("/away/" + std::to_string(status), true));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("another origin (http://127.0.0.1:" + std::to_string(other.port()) + ")"),
              std::string::npos)
        << refused.error().message;
    EXPECT_EQ(refused.error().message.find("hunter2"), std::string::npos);
  }
  EXPECT_EQ(other.request_count(), 0u);

  // Without the flag the redirect is followed (what the flag guards against).
  auto followed = fetch(with_credentials("/away/307", false));
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->body, "other");
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_EQ(other.requests()[0].header("Agent-Secret"), "hunter2");
}

TEST_F(HttpClientTest, AWholeAnswerOverItsBoundFailsTheRequest) {
  HttpTestServer server;
  const std::string body(4000, 'b');
  server.route("GET", "/length", [body](const RecordedRequest&) { return Action::respond(200, body); });
  server.route("GET", "/chunked", [body](const RecordedRequest&) {
    return Action::chunks(200, {}, {body.substr(0, 1500), body.substr(1500, 1500), body.substr(3000)});
  });
  for (const char* path : {"/length", "/chunked"}) {
    SCOPED_TRACE(path);
    HttpRequest req = get(server.url(path));
    req.max_body = 3999;
    auto over = fetch(req);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().message.find("the answer is larger than 3999 bytes"), std::string::npos)
        << over.error().message;
    req.max_body = 4000;
    auto fits = fetch(req);
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(fits->body, body);
  }
}

TEST_F(HttpClientTest, ACertificateOfTheTrustedCaForAnotherHostIsRefused) {
  HttpTestServer::Options options = HttpTestServer::tls();
  options.tls_context = test::TestCa::trusted().server_context_for("other.example");
  HttpTestServer server(options);
  server.set_fallback([](const RecordedRequest&) { return Action::respond(200, "should not be reached"); });
  for (std::string url : {server.url("/agent/ping"), "https://127.0.0.1:" + std::to_string(server.port()) + "/agent/ping"}) {
    SCOPED_TRACE(url);
    auto res = fetch(get(url));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message.find("certificate"), std::string::npos) << res.error().message;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// The reason phrases against Beast's own table, which is kept independently of this one.
TEST(HttpStatus, ReasonPhrasesAgreeWithBeastsTable) {
  int known = 0;
  for (int code = 100; code < 600; ++code) {
    const auto theirs = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
    // Beast also names nginx's private codes, which no standard registers.
    const bool nginx_only = code == 444 || code == 499 || code == 599;
    const bool beast_knows = theirs != "<unknown-status>" && !nginx_only;
    SCOPED_TRACE(code);
    if (beast_knows) {
      ++known;
      EXPECT_EQ(reason_phrase(code), std::string_view(theirs.data(), theirs.size()));
      EXPECT_EQ(status_text(code), fmt::format("{} {}", code, reason_phrase(code)));
    } else if (reason_phrase(code).empty()) {
      EXPECT_EQ(status_text(code), std::to_string(code));
    }
  }
  EXPECT_GT(known, 50);
  EXPECT_EQ(reason_phrase(0), "");
  EXPECT_EQ(status_text(599), "599");
  EXPECT_EQ(status_text(7), "007");
}

}  // namespace
}  // namespace orvelan::net
