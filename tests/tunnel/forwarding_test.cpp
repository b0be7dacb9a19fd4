// Forwarding of single requests to a loopback target, read back from the outgoing queue, and the
// queue's own rules.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "core/base64.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"
#include "tunnel/forwarding.hpp"

using namespace orvelan;
using namespace orvelan::tunnel;
using namespace std::chrono_literals;
using test::Action;
using test::HttpTestServer;

namespace {

// The response a forwarding task queued.
struct Queued {
  // The raw frame; its size is what the frame-limit and log checks compare against.
  std::string frame;
  TunnelResponse response;
  std::string context;
};

Queued decode(std::string frame) {
  // A frame is a JSON object with exactly two keys: "payload", the Base64 of the tunnel message
  // JSON, and "context".
  auto v = boost::json::parse(frame).as_object();
  EXPECT_EQ(v.size(), 2u);
  // .value() throws when the payload is not valid Base64, which fails the test.
  std::string json = base64::decode(std::string(v.at("payload").as_string())).value();
  auto m = read_tunnel_message(json);
  EXPECT_TRUE(m.has_value()) << json;
  std::string context(v.at("context").as_string());
  // std::get throws if the message read back is not a TunnelResponse.
  return Queued{std::move(frame), std::get<TunnelResponse>(m.value()), std::move(context)};
}

Task<Queued> forward_one(ForwardRequest req, ForwardOptions options = {}) {
  auto [tx, rx] = make_outgoing_queue(64);
  auto http = std::make_shared<net::HttpClient>();
  // tx is moved into the handler, so once it returns no sender is left and the queue finishes
  // after its items.
  co_await handle_forwarded_request(std::move(req), std::move(tx), http, options);
  auto frame = co_await rx.receive();
  EXPECT_TRUE(frame.has_value());
  auto after = co_await rx.receive();
  EXPECT_FALSE(after.has_value());  // exactly one response, then the queue is finished
  co_return decode(frame.value_or("{}"));
}

ForwardRequest request(std::string forward_url, std::string method = "GET", std::string path = "/",
                       HeaderMap headers = {}, std::optional<std::string> body = std::nullopt) {
  // Every request uses the id "req-1", which comes back both as the frame's context and as the
  // response's request_id.
  return ForwardRequest{"req-1", std::move(forward_url), std::move(method), std::move(path), std::move(headers),
                        std::move(body)};
}

}  // namespace

TEST(Forwarding, TargetUrlMethodAndHeaderRules) {
  // Trailing slashes of the base are dropped and the path is appended as it is. "/base//" plus
  // "/x?y=1" gives "/base/x?y=1", and "x", having no leading slash, gives "/basex".
  EXPECT_EQ(target_url("http://h:1/base//", "/x?y=1"), "http://h:1/base/x?y=1");
  EXPECT_EQ(target_url("http://h:1/base//", "x"), "http://h:1/basex");
  EXPECT_EQ(target_url("http://h", ""), "http://h");
  EXPECT_EQ(normalize_method("patch"), "PATCH");
  // Methods are uppercased and kept when they form a single token; a space, an empty string or CR
  // LF is refused.
  EXPECT_EQ(normalize_method("m-search"), "M-SEARCH");
  EXPECT_EQ(normalize_method("GE T"), std::nullopt);
  EXPECT_EQ(normalize_method(""), std::nullopt);
  EXPECT_EQ(normalize_method("GET\r\n"), std::nullopt);
  for (auto name : {"Host", "CONNECTION", "keep-alive", "Transfer-Encoding"}) EXPECT_TRUE(is_dropped_request_header(name));
  // "hosts" is kept because header names match whole and case-insensitively, not by prefix.
  for (auto name : {"x-forwarded-for", "content-type", "hosts"}) EXPECT_FALSE(is_dropped_request_header(name));

  auto h = response_headers({{"Content-Type", "text/plain"}, {"X-Utf8", "caf\xc3\xa9"}, {"X-Tab", "a\tb"},
                             {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Ctl", "a\x01"}});
  // Names come back lowercased. Values with non-ASCII bytes or control characters other than tab
  // are dropped, and of the two Set-Cookie values the later one is kept.
  EXPECT_EQ(h, (HeaderMap{{"content-type", "text/plain"}, {"x-tab", "a\tb"}, {"set-cookie", "b=2"}}));
}

TEST(Forwarding, RequestReachesTheTargetAsTheCloudAskedAndTheAnswerComesBack) {
  test::LogCapture logs{log::Level::Debug};
  HttpTestServer target;
  target.route("PATCH", "/api/items/7", [](const test::RecordedRequest&) {
    // The explicit length of 6 keeps the embedded NUL byte inside the body.
    return Action::respond(201, std::string("\x00\x01\xff ok", 6), {{"X-Reply", "yes"}, {"X-Bad", "\xc3\xa9"}});
  });
  HeaderMap headers{{"HOST", "evil"}, {"Connection", "close"}, {"Keep-Alive", "1"}, {"transfer-encoding", "chunked"},
                    {"x-forwarded-for", "10.0.0.1"}, {"Content-Type", "application/json"}};
  // The cloud sends the body Base64-encoded and the method in lower case; the target must receive
  // it decoded and as PATCH.
  auto got = test::run(forward_one(request(target.url("/api//"), "patch", "/items/7", headers, base64::encode("{\"a\":1}"))));
  // The URL: "/api" without its trailing slashes, then the path.
  auto reqs = target.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].target, "/api/items/7");
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[0].header("x-forwarded-for"), "10.0.0.1");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // Host and Connection still reach the target, but not with the values the cloud sent.
  EXPECT_NE(reqs[0].header("host"), "evil");
  EXPECT_NE(reqs[0].header("connection"), "close");
  EXPECT_FALSE(reqs[0].header("keep-alive").has_value());
  EXPECT_FALSE(reqs[0].header("transfer-encoding").has_value());

  EXPECT_EQ(got.context, "req-1");
  EXPECT_EQ(got.response.request_id, "req-1");
  EXPECT_EQ(got.response.status, 201);
  // The reply body comes back Base64-encoded, binary bytes included.
  EXPECT_EQ(got.response.body, base64::encode(std::string("\x00\x01\xff ok", 6)));
  EXPECT_EQ(got.response.headers.at("x-reply"), "yes");
  EXPECT_FALSE(got.response.headers.contains("x-bad"));
  EXPECT_TRUE(got.response.headers.contains("content-length"));
  // This debug record shows the method as the cloud sent it, in lower case.
  EXPECT_EQ(logs.count_records(fmt::format("DEBUG: Rudavuv tunnel: forwarding patch {}/api/items/7 (request_id=req-1)",
                                           target.url())),
            1u);
  EXPECT_EQ(logs.count_records("DEBUG: Rudavuv tunnel: response 201 for request_id=req-1"), 1u);
  const auto n = got.frame.size();
  // Both byte counts equal the size of the queued frame.
  EXPECT_EQ(logs.count_records(fmt::format("INFO: Rudavuv tunnel: sending response for req-1 ({} bytes)", n)), 1u);
  EXPECT_EQ(logs.count_records(fmt::format("INFO: Rudavuv tunnel: response sent for req-1 ({} bytes)", n)), 1u);
}

TEST(Forwarding, MadeUpAnswers) {
  test::LogCapture logs{log::Level::Debug};
  HttpTestServer target;
  target.route("GET", "/missing", [](const test::RecordedRequest&) { return Action::respond(404); });
  // This reply declares 100 bytes but sends five, so reading the body fails.
  target.route("GET", "/cut", [](const test::RecordedRequest&) {
    return Action::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  });
  target.route("GET", "/silent", [](const test::RecordedRequest&) { return Action::stall(); });

  // A 404 with an empty body is the target's own answer, with "body" null.
  auto missing = test::run(forward_one(request(target.url(), "GET", "/missing")));
  EXPECT_EQ(missing.response.status, 404);
  // An empty body comes back as null, not as an empty string.
  EXPECT_FALSE(missing.response.body.has_value());
  EXPECT_TRUE(missing.response.headers.contains("content-length"));

  // An invalid method token: 400 without contacting the target.
  auto bad_method = test::run(forward_one(request(target.url(), "GE T", "/missing")));
  EXPECT_EQ(bad_method.response.status, 400);
  EXPECT_TRUE(bad_method.response.headers.empty());
  EXPECT_FALSE(bad_method.response.body.has_value());

  // A body that is not Base64: 400, warning, no request.
  auto bad_body = test::run(forward_one(request(target.url(), "POST", "/missing", {}, "e30")));
  EXPECT_EQ(bad_body.response.status, 400);
  EXPECT_TRUE(logs.contains("WARN: Rudavuv tunnel: bad body encoding for req-1: "));
  // Only the /missing GET reached the target; the bad method and the bad body were answered
  // without sending a request.
  EXPECT_EQ(target.request_count(), 1u);

  // Nobody listening: 502 with no headers and no body.
  auto refused = test::run(forward_one(request("http://127.0.0.1:1", "GET", "/")));
  EXPECT_EQ(refused.response.status, 502);
  EXPECT_TRUE(refused.response.headers.empty());
  EXPECT_FALSE(refused.response.body.has_value());
  EXPECT_TRUE(logs.contains("ERROR: Rudavuv tunnel: forward failed for req-1: "));

  // A body cut short: 502 and the headers dropped.
  auto cut = test::run(forward_one(request(target.url(), "GET", "/cut")));
  EXPECT_EQ(cut.response.status, 502);
  EXPECT_TRUE(cut.response.headers.empty());
  EXPECT_TRUE(logs.contains("ERROR: Rudavuv tunnel: failed to read response body for req-1: "));

  // A target that never answers: 502 once the bound has passed.
  ForwardOptions quick;
  // A short bound keeps the stalled request from holding the test for long.
  quick.request_timeout = 300ms;
  auto silent = test::run(forward_one(request(target.url(), "GET", "/silent"), quick));
  EXPECT_EQ(silent.response.status, 502);
}

TEST(Forwarding, WrappedFrameLimitIsExact) {
  test::LogCapture logs{log::Level::Info};
  HttpTestServer target;
  std::string body(3000, 'b');
  target.route("GET", "/fixed", [&](const test::RecordedRequest&) { return Action::respond(200, body); });
  target.route("GET", "/chunked", [&](const test::RecordedRequest&) {
    return Action::chunks(200, {}, {body.substr(0, 1000), body.substr(1000, 1000), body.substr(2000)});
  });

  // The frame's length with the target's headers as sent (Content-Length, and whatever else the
  // server adds) is measured once with no limit to speak of.
  auto full = test::run(forward_one(request(target.url(), "GET", "/fixed")));
  ASSERT_EQ(full.response.status, 200);
  // The limit applies to the whole wrapped frame, not to the body: the 3000-byte body alone takes
  // 4000 Base64 characters.
  const std::size_t exact = full.frame.size();

  ForwardOptions at_limit;
  at_limit.max_frame = exact;
  auto sent = test::run(forward_one(request(target.url(), "GET", "/fixed"), at_limit));
  EXPECT_EQ(sent.response.status, 200);
  // A frame exactly at max_frame is still sent.
  EXPECT_EQ(sent.frame.size(), exact);

  ForwardOptions one_below;
  one_below.max_frame = exact - 1;
  auto refused = test::run(forward_one(request(target.url(), "GET", "/fixed"), one_below));
  EXPECT_EQ(refused.response.status, 502);
  EXPECT_FALSE(refused.response.body.has_value());
  // The log record names both the frame size and the limit it exceeded.
  EXPECT_EQ(logs.count_records(fmt::format(
                "ERROR: Rudavuv tunnel: response too large ({} bytes, limit {}) for req-1, sending 502", exact, exact - 1)),
            1u);

  // Without a Content-Length the body is read only until it cannot fit any more.
  ForwardOptions small;
  // 2000 is below the 4000 Base64 characters of the body alone, so the chunked read must give up
  // before the end.
  small.max_frame = 2000;
  auto chunked = test::run(forward_one(request(target.url(), "GET", "/chunked"), small));
  EXPECT_EQ(chunked.response.status, 502);
  EXPECT_TRUE(logs.contains("ERROR: Rudavuv tunnel: response too large ("));
  // The default limit is 31457280 bytes, which is 30 × 1024 × 1024.
  EXPECT_EQ(ForwardOptions{}.max_frame, 31457280u);
}

TEST(OutgoingQueue, BoundedInOrderAndFinishedOnlyAfterTheLastSenderAndItem) {
  // With a capacity of 2, the third send below has to wait.
  auto [tx, rx] = make_outgoing_queue(2);
  auto body = [](QueueSender tx, QueueReceiver rx) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    EXPECT_TRUE(co_await tx.send("a"));
    EXPECT_TRUE(co_await tx.send("b"));
    // Full: a third sender waits until the receiver takes one.
    std::atomic<bool> third_done{false};
    // The spawned sender holds its own copy of tx, so it counts as a sender until it finishes.
    asio::co_spawn(executor, [](QueueSender s, std::atomic<bool>& done) -> Task<void> {
      EXPECT_TRUE(co_await s.send("c"));
      done = true;
    }(tx, third_done), asio::detached);
    // 50 ms gives the third sender time to run, and it must still be waiting.
    co_await sleep_for(50ms);
    EXPECT_FALSE(third_done);
    EXPECT_EQ(co_await rx.receive(), "a");
    EXPECT_TRUE(co_await test::async_wait_until([&] { return third_done.load(); }));
    {
      // Moving tx into this inner scope drops the coroutine's sender at the closing brace. The
      // spawned copy has already finished, so no sender remains.
      QueueSender gone = std::move(tx);
    }
    // Every sender is gone, but what was queued is still handed out first.
    EXPECT_EQ(co_await rx.receive(), "b");
    EXPECT_EQ(co_await rx.receive(), "c");
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  };
  test::run(body(std::move(tx), std::move(rx)));

  // A receiver that goes fails the waiting and later senders.
  auto [tx2, rx2] = make_outgoing_queue(1);
  auto closed = [](QueueSender tx, std::optional<QueueReceiver> rx) -> Task<void> {
    EXPECT_TRUE(co_await tx.send("x"));
    // Dropping the only receiver closes the queue. The next send returns false instead of waiting,
    // even though the queue of capacity 1 is full.
    rx.reset();
    EXPECT_FALSE(co_await tx.send("y"));
  };
  // The receiver is wrapped in an optional so the coroutine can destroy it partway through with
  // reset.
  std::optional<QueueReceiver> holder(std::move(rx2));
  test::run(closed(std::move(tx2), std::move(holder)));
}
