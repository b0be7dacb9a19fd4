// WebSocketClient against the fake broker and raw loopback peers: the opening handshake and its
// bound, frame and control events, reads that survive their deadline, and the message limit.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include <atomic>
#include <thread>

#include "core/base64.hpp"
#include "net/websocket_client.hpp"
#include "support/fake_broker.hpp"
#include "support/test_ca.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using net::WebSocketClient;
using net::WsEventKind;
using test::FakeBroker;

namespace {

// Builds a consumer URL that carries the token as a query parameter. The refused-upgrade test
// checks that neither the token nor the channel shows up in the error text.
std::string consumer_url(const FakeBroker& b, std::string_view token) {
  return b.endpoint() + "/" + FakeBroker::consumer_channel() + "/sub0000001?subscriptionType=Shared&token=" +
         std::string(token);
}

// Reads until an event other than a deadline comes, or `limit` passes.
Task<net::WsEvent> next_event(WebSocketClient& ws, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // Reads in 200 ms slices. It returns the first event that is not a Timeout, or the last Timeout
  // once `limit` has passed. With the 5 s default, that is about 25 slices.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ev = co_await ws.read(std::chrono::milliseconds(200));
    if (ev.kind != WsEventKind::Timeout || std::chrono::steady_clock::now() > until) co_return ev;
  }
}

}  // namespace

TEST(WebSocketClient, RefusedUpgradeIsAnHttpErrorWithoutTheUrl) {
  FakeBroker broker;
  test::run([](FakeBroker& b) -> Task<void> {
    auto r = co_await WebSocketClient::connect(consumer_url(b, "wrong-secret"));
    EXPECT_FALSE(r.has_value());
    if (r) co_return;
    EXPECT_EQ(r.error().rfind("HTTP error: 401", 0), 0u) << r.error();
    EXPECT_EQ(r.error().find("wrong-secret"), std::string::npos);
    EXPECT_EQ(r.error().find("consumer"), std::string::npos);
  }(broker));
  // The broker still logs the refused attempt, with status 401.
  ASSERT_EQ(broker.connections().size(), 1u);
  EXPECT_EQ(broker.connections()[0].status, 401);
}

TEST(WebSocketClient, TextPingPongAndCloseEvents) {
  FakeBroker broker;
  test::run([](FakeBroker& b) -> Task<void> {
    auto r = co_await WebSocketClient::connect(consumer_url(b, b.token()));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    if (!r) co_return;
    auto& ws = **r;

    // A read that runs out of time loses nothing: the frame that comes later is the next read.
    auto ev = co_await ws.read(std::chrono::milliseconds(30));
    EXPECT_EQ(ev.kind, WsEventKind::Timeout);
    b.publish(R"({"type":"x"})");
    ev = co_await next_event(ws);
    EXPECT_EQ(ev.kind, WsEventKind::Text);
    // The broker delivers the published text base64-encoded in the frame's "payload" field.
    EXPECT_NE(ev.data.find(R"("payload":")" + base64::encode(R"({"type":"x"})") + "\""), std::string::npos) << ev.data;

    // (Awaited values are taken out of the assertion macros: GCC 12 mishandles co_await there.)
    auto pinged = co_await ws.ping("p1");
    EXPECT_TRUE(pinged);
    ev = co_await next_event(ws);
    EXPECT_EQ(ev.kind, WsEventKind::Pong);
    EXPECT_EQ(ev.data, "p1");

    auto sent = co_await ws.send_text(R"({"messageId":"CAcQAQ=="})");
    EXPECT_TRUE(sent);
    // Waits without blocking until the broker has recorded the acknowledged id.
    bool acked = co_await test::async_wait_until([&b] { return b.acked_ids().size() == 1; });
    EXPECT_TRUE(acked);

    // A close with code 4000 comes in as one Close event that carries the code. After it the link
    // reports End, and a ping on it fails.
    b.close_consumers(4000);
    ev = co_await next_event(ws);
    EXPECT_EQ(ev.kind, WsEventKind::Close);
    EXPECT_EQ(ev.close_code, 4000);
    ev = co_await ws.read(std::chrono::seconds(5));
    EXPECT_EQ(ev.kind, WsEventKind::End);
    auto late_ping = co_await ws.ping();
    EXPECT_FALSE(late_ping);
  }(broker));
  // The broker saw exactly one ping and exactly one data frame, the acknowledgement.
  EXPECT_EQ(broker.pings_received(), 1u);
  EXPECT_EQ(broker.received_frames(), std::vector<std::string>{R"({"messageId":"CAcQAQ=="})"});
}

TEST(WebSocketClient, WakeEndsAWaitingReadAndDroppedPeerEndsTheLink) {
  FakeBroker broker;
  test::run([](FakeBroker& b) -> Task<void> {
    auto r = co_await WebSocketClient::connect(consumer_url(b, b.token()));
    EXPECT_TRUE(r.has_value());
    if (!r) co_return;
    auto& ws = **r;
    // wake() is called from another thread after 50 ms. It ends a read that has no deadline as a
    // Timeout, and the jthread joins when the coroutine ends.
    std::jthread waker([&ws] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ws.wake();
    });
    auto ev = co_await ws.read();  // no deadline: only the wake-up ends it
    EXPECT_EQ(ev.kind, WsEventKind::Timeout);
    // The peer goes away without a close handshake, so either End or Error is accepted.
    b.drop_consumers();
    ev = co_await next_event(ws);
    EXPECT_TRUE(ev.kind == WsEventKind::End || ev.kind == WsEventKind::Error) << net::to_string(ev.kind);
  }(broker));
}

TEST(WebSocketClient, MessageOverTheLimitEndsTheLink) {
  FakeBroker broker;
  test::run([](FakeBroker& b) -> Task<void> {
    net::WsOptions opts;
    // With a 256-byte limit, the 100-byte message comes through as Text and the 1000-byte one ends
    // the link with an Error.
    opts.limits.max_message_size = 256;
    auto r = co_await WebSocketClient::connect(consumer_url(b, b.token()), opts);
    EXPECT_TRUE(r.has_value());
    if (!r) co_return;
    b.push_raw(std::string(100, 'a'));
    auto ev = co_await next_event(**r);
    EXPECT_EQ(ev.kind, WsEventKind::Text);
    b.push_raw(std::string(1000, 'b'));
    ev = co_await next_event(**r);
    EXPECT_EQ(ev.kind, WsEventKind::Error) << net::to_string(ev.kind);
  }(broker));
}

// A peer that accepts TCP, reads the opening request and never answers.
TEST(WebSocketClient, OpeningHandshakeIsBoundedAndCarriesNoExtraHeaders) {
  asio::io_context io;
  // Port 0 picks a free ephemeral port, which is read back on the next line.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  std::string request;
  std::atomic<bool> got{false};
  std::jthread peer([&] {
    auto sock = acceptor.accept();
    asio::streambuf buf;
    // Takes the opening request up to the end of its headers, so the assertions can inspect it
    // after the client gives up.
    asio::read_until(sock, buf, "\r\n\r\n");
    request.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    got = true;
    char c;
    boost::system::error_code ec;
    sock.read_some(asio::buffer(&c, 1), ec);  // holds the connection until the client gives up
  });
  auto started = std::chrono::steady_clock::now();
  auto error = test::run([](std::uint16_t p) -> Task<std::string> {
    net::WsOptions opts;
    // The peer never answers, so only this 300 ms bound ends the connect. The elapsed time must
    // stay well under 5 s.
    opts.open_timeout = std::chrono::milliseconds(300);
    auto r = co_await WebSocketClient::connect("ws://127.0.0.1:" + std::to_string(p) + "/a/b?token=t", opts);
    co_return r ? std::string("connected") : r.error();
  }(port));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  ASSERT_TRUE(got);
  // The request line keeps the path and query exactly as given. The Host header includes the port,
  // and no User-Agent header is added.
  EXPECT_EQ(request.rfind("GET /a/b?token=t HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_EQ(request.find("User-Agent"), std::string::npos) << request;
  EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(port)), std::string::npos) << request;
}

TEST(WebSocketClient, UnsupportedSchemeAndRefusedConnectionAreErrors) {
  auto errors = test::run([]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    // The three URLs are an unsupported scheme, a loopback port expected to refuse connections,
    // and text that does not parse as a URL. Each one must produce its own error text.
    for (const char* url : {"http://127.0.0.1:1/x", "ws://127.0.0.1:1/x", "not a url"}) {
      auto r = co_await WebSocketClient::connect(url);
      out.push_back(r ? "connected" : r.error());
    }
    co_return out;
  }());
  EXPECT_EQ(errors[0], "URL scheme not supported");
  EXPECT_NE(errors[1].find("failed to connect"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("invalid URL"), std::string::npos) << errors[2];
}

TEST(WebSocketClient, TlsPeerIsVerifiedAgainstTheTrustedCertificates) {
  FakeBroker trusted(FakeBroker::Options{test::TestCa::trusted().server_context(), "t", "localhost"});
  FakeBroker untrusted(FakeBroker::Options{test::TestCa::untrusted().server_context(), "t", "localhost"});
  // OpenSSL reads SSL_CERT_FILE for its default trust store, so the client trusts only the trusted
  // test CA here.
  test::ScopedEnv cert_file("SSL_CERT_FILE", test::TestCa::trusted().ca_file().string());
  auto results = test::run([](FakeBroker& good, FakeBroker& bad) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (FakeBroker* b : {&good, &bad}) {
      auto r = co_await WebSocketClient::connect(consumer_url(*b, "t"));
      out.push_back(r ? std::string("connected") : r.error());
    }
    co_return out;
  }(trusted, untrusted));
  EXPECT_EQ(results[0], "connected");
  // The handshake against the untrusted CA's certificate fails. That broker records no connection
  // because the upgrade request never reaches it.
  EXPECT_EQ(results[1].rfind("TLS handshake failed", 0), 0u) << results[1];
  EXPECT_EQ(trusted.connections().size(), 1u);
  EXPECT_TRUE(untrusted.connections().empty());
}

TEST(WebSocketClient, ACertificateOfTheTrustedCaForAnotherHostIsRefused) {
  test::ScopedEnv cert_file("SSL_CERT_FILE", test::TestCa::trusted().ca_file().string());
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // The certificate comes from the trusted CA but is issued for another name. It must be refused
    // both when the broker is reached by host name and when it is reached by IP address.
    FakeBroker broker(FakeBroker::Options{test::TestCa::trusted().server_context_for("other.example"), "t", host});
    auto result = test::run([](FakeBroker& b) -> Task<std::string> {
      auto r = co_await WebSocketClient::connect(consumer_url(b, "t"));
      co_return r ? std::string("connected") : r.error();
    }(broker));
    EXPECT_EQ(result.rfind("TLS handshake failed", 0), 0u) << result;
    EXPECT_TRUE(broker.connections().empty());
  }
}

// A peer that completes the opening and then never reads: once the socket buffers are full, a
// write ends after the write bound with an error, the connection is dropped, and the link ends.
TEST(WebSocketClient, AWriteToAPeerThatStopsReadingIsBounded) {
  namespace beast = boost::beast;
  asio::io_context server_io;
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  std::atomic<bool> release{false};
  // The peer completes the WebSocket accept and then never reads. It spins until `release` so its
  // socket stays open while the client writes.
  std::thread peer([&] {
    beast::websocket::stream<asio::ip::tcp::socket> ws(acceptor.accept());
    ws.accept();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  test::run([](std::uint16_t port) -> Task<void> {
    net::WsOptions opts;
    opts.write_timeout = std::chrono::milliseconds(300);
    auto r = co_await WebSocketClient::connect(fmt::format("ws://127.0.0.1:{}/stalled", port), opts);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    if (!r) co_return;
    // Each message is 1 MiB, so the loop stops at the first failed write or after 256 MiB.
    const std::string message(1 << 20, 'x');
    std::expected<void, std::string> sent;
    int written = 0;
    while (sent && written < 256) {  // far more than loopback buffers hold
      sent = co_await (*r)->send_text(message);
      if (sent) ++written;
    }
    EXPECT_FALSE(sent.has_value()) << written << " MiB written";
    if (!sent) {
      // The error text must name the 300 ms write bound that was hit.
      EXPECT_NE(sent.error().find("the peer took nothing for 300 ms"), std::string::npos) << sent.error();
    }
    auto ev = co_await next_event(**r);
    EXPECT_TRUE(ev.kind == WsEventKind::End || ev.kind == WsEventKind::Error) << net::to_string(ev.kind);
  }(port));
  // `release` is set only after the client has given up, so the peer keeps the connection open for
  // the whole stalled write.
  release = true;
  peer.join();
}

// A peer that reads slowly but steadily: a message that takes many times the write bound to go
// out is not cut, as long as the peer keeps taking some of it.
TEST(WebSocketClient, AWriteIsBoundedByThePeersProgressNotByItsLength) {
  namespace beast = boost::beast;
  asio::io_context server_io;
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::address_v4::loopback(), 0});
  // A fixed window, larger than a loopback segment (a smaller one stalls on the sender's probes).
  acceptor.set_option(asio::socket_base::receive_buffer_size(256 * 1024));
  const auto port = acceptor.local_endpoint().port();
  // 24 MiB, which is 25,165,824 bytes, sent as one message.
  constexpr std::size_t kSize = 24u << 20;
  std::size_t received = 0;
  std::thread peer([&] {
    beast::websocket::stream<asio::ip::tcp::socket> ws(acceptor.accept());
    // Raises the peer's message limit so the whole 24 MiB message is accepted.
    ws.read_message_max(kSize);
    ws.accept();
    // About 16 MB/s: 64 KiB, then a pause. The writer's socket buffer (up to 4 MiB) reports room
    // only once a third of it is free, well within the bound at this pace.
    std::vector<char> buf(64 * 1024);
    std::size_t round = 0;
    do {
      // Reads only into the unfilled rest of the 64 KiB buffer, so `round` reaches exactly 65,536
      // before each 4 ms pause. That gives 384 pauses, about 1.5 s in total, which is far longer
      // than the 500 ms bound.
      const std::size_t n = ws.read_some(asio::buffer(buf.data(), buf.size() - round));
      received += n;
      round += n;
      if (round == buf.size()) {
        round = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
      }
    } while (!ws.is_message_done());
  });
  auto took = test::run([](std::uint16_t port) -> Task<std::chrono::steady_clock::duration> {
    net::WsOptions opts;
    opts.write_timeout = std::chrono::milliseconds(500);
    // Raises the client's frame limit to the message size.
    opts.limits.max_frame_size = kSize;
    auto r = co_await WebSocketClient::connect(fmt::format("ws://127.0.0.1:{}/slow", port), opts);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    if (!r) co_return std::chrono::steady_clock::duration{};
    const auto t0 = std::chrono::steady_clock::now();
    auto sent = co_await (*r)->send_text(std::string(kSize, 'x'));
    EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error());
    co_return std::chrono::steady_clock::now() - t0;
  }(port));
  peer.join();
  // The peer received every byte of the message.
  EXPECT_EQ(received, kSize);
  // The write succeeded despite taking more than twice its 500 ms bound, which shows the bound is
  // measured against the peer's progress rather than the total length.
  EXPECT_GT(took, std::chrono::milliseconds(1000)) << "the peer did not hold the write back; the case is not shown";
}
