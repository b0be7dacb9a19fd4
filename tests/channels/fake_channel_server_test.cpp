// The fake channel server behaves like a WebSocket peer: it answers pings unless silent, records
// what it receives, talks, closes, drops, refuses and stalls as told.
#include <gtest/gtest.h>

#include "net/websocket_client.hpp"
#include "support/fake_channel_server.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace std::chrono_literals;
using test::FakeChannelServer;

namespace {

// Client options that trust the fake server's TLS and bound the opening at 5 s.
net::WsOptions client_options() {
  net::WsOptions o;
  o.tls = FakeChannelServer::client_tls();
  o.open_timeout = 5s;
  return o;
}

}  // namespace

// One connection goes through a ping and its pong, two texts recorded in order with their times, a
// text from the server, and a close carrying code 1001. The recorded target keeps the query.
TEST(FakeChannelServerTest, AnswersPingsRecordsTextAndTalksBack) {
  FakeChannelServer server;
  test::run([&]() -> Task<void> {
    auto c = co_await net::WebSocketClient::connect(server.url("/a", "token=x"), client_options());
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (!c) co_return;
    auto& ws = **c;
    EXPECT_TRUE(co_await ws.ping());
    auto ev = co_await ws.read(10s);
    EXPECT_EQ(ev.kind, net::WsEventKind::Pong);
    EXPECT_TRUE(co_await ws.send_text("one"));
    EXPECT_TRUE(co_await ws.send_text("two"));
    // The server must have recorded both texts before it answers, so its "ack" cannot arrive ahead
    // of them.
    EXPECT_TRUE(co_await test::async_wait_until([&] { return server.message_count("/a") == 2; }));
    server.send_text("/a", "ack");
    ev = co_await ws.read(10s);
    EXPECT_EQ(ev.kind, net::WsEventKind::Text);
    EXPECT_EQ(ev.data, "ack");
    server.close("/a", 1001);
    ev = co_await ws.read(10s);
    EXPECT_EQ(ev.kind, net::WsEventKind::Close);
    EXPECT_EQ(ev.close_code, 1001);
  }());
  auto msgs = server.messages("/a");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].text, "one");
  EXPECT_LE(msgs[0].at, msgs[1].at);
  EXPECT_EQ(server.pings("/a"), 1u);
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/a?token=x"});
}

// A silent channel records the ping and a large text but sends nothing back. A read bounded at 300
// ms therefore times out.
TEST(FakeChannelServerTest, ASilentChannelRecordsButNeverAnswers) {
  FakeChannelServer server;
  server.set_mode("/s", FakeChannelServer::Mode::Silent);
  test::run([&]() -> Task<void> {
    auto c = co_await net::WebSocketClient::connect(server.url("/s"), client_options());
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto& ws = **c;
    EXPECT_TRUE(co_await ws.ping());
    EXPECT_TRUE(co_await ws.send_text(std::string(70000, 'x')));  // a 64-bit length
    EXPECT_TRUE(co_await test::async_wait_until([&] { return server.message_count("/s") == 1; }));
    EXPECT_EQ((co_await ws.read(300ms)).kind, net::WsEventKind::Timeout);
  }());
  EXPECT_EQ(server.pings("/s"), 1u);
  EXPECT_EQ(server.messages("/s").at(0).text.size(), 70000u);
}

// A refusal is an HTTP 403 during the opening. A stalled path, or stall-all at the TCP level,
// fails within the 300 ms bound. A drop ends the connection from the server's side.
TEST(FakeChannelServerTest, RefusesStallsAndDropsAsTold) {
  FakeChannelServer server;
  server.set_mode("/no", FakeChannelServer::Mode::Refuse);
  server.set_mode("/wait", FakeChannelServer::Mode::Stall);
  test::run([&]() -> Task<void> {
    auto refused = co_await net::WebSocketClient::connect(server.url("/no"), client_options());
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_NE(refused.error().find("403"), std::string::npos) << refused.error();
    }

    auto opts = client_options();
    opts.open_timeout = 300ms;
    auto stalled = co_await net::WebSocketClient::connect(server.url("/wait"), opts);
    EXPECT_FALSE(stalled);

    server.set_stall_all(true);
    auto silent_tcp = co_await net::WebSocketClient::connect(server.url("/a"), opts);
    EXPECT_FALSE(silent_tcp);
    server.set_stall_all(false);

    auto c = co_await net::WebSocketClient::connect(server.url("/d"), client_options());
    EXPECT_TRUE(c);
    if (!c) co_return;
    EXPECT_TRUE(co_await test::async_wait_until([&] { return server.open_connections("/d") == 1; }));
    server.drop("/d");
    auto ev = co_await (*c)->read(10s);
    // Depending on how the end of the socket is seen, a drop reads as an end or as an error.
    EXPECT_TRUE(ev.kind == net::WsEventKind::End || ev.kind == net::WsEventKind::Error) << net::to_string(ev.kind);
  }());
  EXPECT_EQ(server.connections("/no"), 0u);
  // Four TCP connections reached the server: /no, /wait, /a under stall-all, and /d. The refused
  // one is never counted as a channel connection.
  EXPECT_EQ(server.tcp_accepted(), 4u);
  EXPECT_TRUE(test::wait_until([&] { return server.open_connections("/d") == 0; }));
}
