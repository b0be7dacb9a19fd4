// The shared test server and test CA, checked with a plain Beast client so that the doubles built
// on them can be trusted independently of the agent's HTTP client.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/http_test_server.hpp"
#include "support/test_util.hpp"

namespace orvelan::test {
namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Writes one HTTP/1.1 request and reads exactly one response on the same stream, leaving it open.
// Because it is a template over the stream, the same helper drives a plain TCP socket, a TLS
// stream and a Unix socket. prepare_payload sets the framing headers from the body, so the server
// can tell where each request ends on a reused connection.
template <typename Stream>
http::response<http::string_body> exchange(Stream& s, http::verb verb, const std::string& target, std::string body = {}) {
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, "localhost");
  req.set("X-Test", "yes");
  req.body() = std::move(body);
  req.prepare_payload();
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return res;
}

// All three exchanges share one socket, so the final checks can show that the server kept that one
// connection alive.
TEST(HttpTestServer, RoutesRecordsAndKeepsConnectionsAlive) {
  HttpTestServer server;
  server.route("POST", "/agent/*/items", [](const RecordedRequest& r) {
    return Action::json(201, "{\"got\":\"" + r.body + "\",\"q\":\"" + r.query_param("a b").value_or("-") + "\"}");
  });
  server.route("GET", "/files/**", [](const RecordedRequest& r) { return Action::respond(200, r.path); });

  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // The query key "a%20b" decodes to "a b", and its value "c%2Bd" decodes to "c+d". The bare "z"
  // has no "=", so it is kept as a key with an empty value.
  auto r1 = exchange(s, http::verb::post, "/agent/x/items?a%20b=c%2Bd&z", "hello");
  EXPECT_EQ(r1.result_int(), 201);
  EXPECT_EQ(r1.body(), R"({"got":"hello","q":"c+d"})");
  EXPECT_EQ(r1[http::field::content_type], "application/json");
  auto r2 = exchange(s, http::verb::get, "/files/a/b");
  EXPECT_EQ(r2.body(), "/files/a/b");
  // GET on a path that only has a POST route gets 404, and it is still recorded as the third
  // request.
  auto r3 = exchange(s, http::verb::get, "/agent/x/items");
  EXPECT_EQ(r3.result_int(), 404);

  // Recording may trail the responses, so the test waits until three requests are in before
  // reading the list.
  ASSERT_TRUE(server.wait_for_requests(3));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/agent/x/items");
  // The raw query is stored still encoded, while query_param returns decoded values.
  EXPECT_EQ(reqs[0].query, "a%20b=c%2Bd&z");
  EXPECT_EQ(reqs[0].query_param("z"), "");
  EXPECT_EQ(reqs[0].query_param("nope"), std::nullopt);
  // The lookup is written in lower case while the request sent "X-Test", so header names match
  // case-insensitively.
  EXPECT_EQ(reqs[0].header("x-test"), "yes");
  EXPECT_EQ(reqs[0].body, "hello");
  // The third request arrived on the same connection as the first, numbered 1, and only one
  // connection was ever accepted.
  EXPECT_EQ(reqs[2].connection, 1u);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(HttpTestServer, StreamsChunksAndServesTlsWithTheTestCa) {
  HttpTestServer server(HttpTestServer::tls());
  server.route("GET", "/logs", [](const RecordedRequest&) {
    return Action::chunks(200, {{"Content-Type", "text/plain"}}, {"one ", "two ", "three"}, std::chrono::milliseconds(5));
  });
  asio::io_context ioc;
  auto ctx = TestCa::trusted().client_context();
  asio::ssl::stream<tcp::socket> s(ioc, *ctx);
  s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // Sends "localhost" as the SNI name, and the next line checks the certificate against that same
  // name.
  SSL_set_tlsext_host_name(s.native_handle(), "localhost");
  s.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  s.handshake(asio::ssl::stream_base::client);
  auto res = exchange(s, http::verb::get, "/logs");
  EXPECT_TRUE(res.chunked());
  EXPECT_EQ(res.body(), "one two three");
  // Exactly one TLS handshake finished: the one above.
  EXPECT_EQ(server.tls_handshakes(), 1u);

  // A client that trusts only the other CA refuses this server.
  auto other = TestCa::untrusted().client_context();
  asio::ssl::stream<tcp::socket> s2(ioc, *other);
  s2.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  EXPECT_THROW(s2.handshake(asio::ssl::stream_base::client), boost::system::system_error);
}

// The server is held in a unique_ptr so that it can be destroyed in the middle of the test.
TEST(HttpTestServer, UnixSocketDropRawAndStop) {
  TempDir dir;
  auto server = std::make_unique<HttpTestServer>(HttpTestServer::unix_socket(dir / "engine.sock"));
  server->route("GET", "/drop", [](const RecordedRequest&) { return Action::drop(); });
  server->route("GET", "/raw", [](const RecordedRequest&) { return Action::raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false); });
  server->route("GET", "/stall", [](const RecordedRequest&) { return Action::stall(); });

  asio::io_context ioc;
  asio::local::stream_protocol::socket s(ioc);
  s.connect(asio::local::stream_protocol::endpoint((dir / "engine.sock").string()));
  EXPECT_EQ(exchange(s, http::verb::get, "/raw").body(), "ok");
  // The drop action closes the connection without a response, so the read throws. The stalled
  // request therefore needs a fresh connection.
  EXPECT_THROW(exchange(s, http::verb::get, "/drop"), boost::system::system_error);

  asio::local::stream_protocol::socket s2(ioc);
  s2.connect(asio::local::stream_protocol::endpoint((dir / "engine.sock").string()));
  http::request<http::string_body> req(http::verb::get, "/stall", 11);
  req.set(http::field::host, "localhost");
  http::write(s2, req);
  // The three recorded requests are /raw, /drop and /stall.
  ASSERT_TRUE(server->wait_for_requests(3));
  EXPECT_TRUE(wait_until([&] { return server->open_connections() == 1; }));
  // Stopping the server ends the stalled exchange instead of hanging.
  server.reset();
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  // The error_code overload is used so a failed read is checked instead of thrown.
  http::read(s2, buf, res, ec);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(std::filesystem::exists(dir / "engine.sock"));
}

}  // namespace
}  // namespace orvelan::test
