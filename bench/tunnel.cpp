// The tunnel against direct requests, side by side in one run: the time of small GETs from the
// fake broker through the agent to a loopback target and back into the broker, against the same
// GETs sent straight to the target; the throughput of 1 MB answers both ways; and 100 requests in
// flight at once against a target that answers after 1 second. A tunnelled answer's time ends when
// its whole frame has reached the broker, a direct one's when the client holds the whole body.
// Usage: bench_tunnel [small_gets=200] [mb_answers=10] [in_flight=100]
#include <fcntl.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"
#include "support/fake_broker.hpp"
#include "support/http_test_server.hpp"
#include "support/test_util.hpp"
#include "tunnel/tunnel_message.hpp"
#include "tunnel/tunnel.hpp"

using namespace orvelan;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTopic = "rudavuv-requests-bench";

Task<std::optional<tunnel::TunnelTokens>> tokens() { co_return tunnel::TunnelTokens{"broker-token", "broker-token"}; }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string request_json(std::size_t id, const std::string& forward_url, std::string_view path) {
  return fmt::format(
      R"({{"type":"request","request_id":"b-{}","guid":"g","forward_url":"{}","method":"GET","path":"{}","headers":{{"accept":"*/*"}}}})",
      id, forward_url, path);
}

int status_of(const std::string& frame) {
  auto v = boost::json::parse(frame).as_object();
  auto json = base64::decode(std::string(v.at("payload").as_string())).value();
  return static_cast<int>(boost::json::parse(json).as_object().at("status").as_int64());
}

struct Stats {
  double median = 0, p99 = 0;
};
Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) { return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))]; };
  return {pct(0.5), pct(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t small = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  std::size_t big = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
  std::size_t in_flight = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100;
  // Every forwarded request is logged at info level: keep the formatting cost, drop the terminal's.
  log::set_output_fd(::open(std::getenv("BENCH_LOG") ? std::getenv("BENCH_LOG") : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644));

  const std::string mb(1u << 20, 'm');
  test::HttpTestServer target;
  target.route("GET", "/small", [](const test::RecordedRequest&) {
    return test::Action::json(200, R"({"status":"ok","uptime":12345})");
  });
  target.route("GET", "/mb", [&mb](const test::RecordedRequest&) { return test::Action::respond(200, mb); });
  target.route("GET", "/slow", [](const test::RecordedRequest&) {
    return test::Action::respond(200, "late").after(1000ms);
  });

  test::FakeBroker broker;
  // The agent's side: its run time, task group and HTTP engine, as start-up makes them.
  asio::thread_pool agent_pool(2);
  TaskGroup tasks(agent_pool.get_executor());
  auto mode = make_connection_mode();
  mode->set(ConnectionMode::Online);
  tunnel::TunnelOptions opts;
  opts.agent_id = "bench";
  opts.consumer_endpoint = broker.endpoint();
  opts.producer_endpoint = broker.endpoint();
  tunnel::TunnelAuthenticator auth = [] { return tokens(); };
  tasks.spawn(tunnel::rudavuv_tunnel_task(mode, auth, net::HttpEngine::create(agent_pool.get_executor()), opts),
              "tunnel");
  if (!test::wait_until([&] { return broker.open_consumers() == 1 && broker.open_producers() == 1; })) {
    std::fprintf(stderr, "the tunnel did not connect\n");
    return 1;
  }

  // The direct side: a client with its own engine and thread, keeping its connection.
  asio::thread_pool client_pool(1);
  net::HttpClient direct(net::HttpEngine::create(client_pool.get_executor()));
  auto get_direct = [&](const std::string& path) {
    auto t0 = Clock::now();
    net::HttpRequest req;
    req.url = target.url(path);
    auto r = asio::co_spawn(client_pool, direct.request(std::move(req)), asio::use_future).get();
    auto d = Clock::now() - t0;
    if (!r || r->status != 200) std::fprintf(stderr, "direct GET %s failed\n", path.c_str());
    return d;
  };
  std::size_t next_id = 0;
  auto get_tunnel = [&](const std::string& path) {
    std::size_t before = broker.producer_frame_count();
    auto t0 = Clock::now();
    broker.publish(request_json(next_id++, target.url(), path), kTopic);
    if (!broker.wait_for_producer_frames(before + 1, 30s)) {
      std::fprintf(stderr, "tunnel GET %s timed out\n", path.c_str());
      return Clock::now() - t0;
    }
    // The answer is through once its whole frame has reached the broker, as a direct answer is
    // once the client holds it; the broker's own checks of the frame are not the tunnel's time.
    auto d = broker.producer_frame_arrival(before) - t0;
    if (status_of(broker.producer_frame(before)) != 200) std::fprintf(stderr, "tunnel GET %s failed\n", path.c_str());
    return d;
  };

  for (int i = 0; i < 20; ++i) {  // warm-up: connections, allocator
    get_direct("/small");
    get_tunnel("/small");
  }

  std::vector<double> via, straight;
  for (std::size_t i = 0; i < small; ++i) {
    via.push_back(ms(get_tunnel("/small")));
    straight.push_back(ms(get_direct("/small")));
  }
  Stats v = stats(via), s = stats(straight);
  std::printf("%zu small GETs        tunnel median %.3f ms  p99 %.3f ms | direct median %.3f ms  p99 %.3f ms | added at median %.3f ms\n",
              small, v.median, v.p99, s.median, s.p99, v.median - s.median);

  Clock::duration via_total{}, straight_total{};
  for (std::size_t i = 0; i < big; ++i) {
    via_total += get_tunnel("/mb");
    straight_total += get_direct("/mb");
  }
  double via_rate = static_cast<double>(big) / std::chrono::duration<double>(via_total).count();
  double straight_rate = static_cast<double>(big) / std::chrono::duration<double>(straight_total).count();
  std::printf("%zu answers of 1 MB    tunnel %.1f MB/s | direct %.1f MB/s | tunnel/direct %.0f %%\n", big, via_rate,
              straight_rate, 100.0 * via_rate / straight_rate);

  // What a 1 MB answer costs beyond fetching it, part by part: building its frame, and the frame
  // alone going over a producer link into the broker. The frame can only start out once the last
  // byte of the body is in (one message at a time on the shared link), so the direct time, the
  // request's own way in and the frame's way out add up to the least a tunnelled answer takes.
  if (big > 0) {
    const tunnel::HeaderMap headers{{"content-type", "application/octet-stream"}};
    Clock::duration encode_total{};
    std::string frame;
    for (std::size_t i = 0; i < big; ++i) {
      auto t0 = Clock::now();
      frame = tunnel::wrap_response_for_pulsar("b-frame", 200, headers, mb, "b-frame");
      encode_total += Clock::now() - t0;
    }
    net::WsOptions ws = tunnel::TunnelOptions::default_ws_options();
    auto link = asio::co_spawn(client_pool, net::WebSocketClient::connect(tunnel::producer_url(broker.endpoint(), "broker-token"), ws),
                               asio::use_future).get();
    if (!link) {
      std::fprintf(stderr, "the producer link did not open: %s\n", link.error().c_str());
      return 1;
    }
    Clock::duration send_total{};
    for (std::size_t i = 0; i < big; ++i) {
      std::size_t before = broker.producer_frame_count();
      auto send = (*link)->send_text(frame);  // the copy it sends is made here, not timed
      auto t0 = Clock::now();
      auto sent = asio::co_spawn(client_pool, std::move(send), asio::use_future).get();
      if (!sent || !broker.wait_for_producer_frames(before + 1, 30s)) {
        std::fprintf(stderr, "the frame did not reach the broker\n");
        return 1;
      }
      send_total += broker.producer_frame_arrival(before) - t0;
    }
    const double n = static_cast<double>(big);
    const double direct_ms = 1000.0 / straight_rate, encode_ms = ms(encode_total) / n, send_ms = ms(send_total) / n;
    const double request_ms = v.median - s.median;
    std::printf("1 MB answer, its parts  frame of %.2f MB built in %.3f ms | sent to the broker in %.3f ms | "
                "least tunnel time %.3f ms (direct %.3f + request %.3f + frame %.3f) = at most %.0f %% of direct\n",
                static_cast<double>(frame.size()) / 1e6, encode_ms, send_ms, direct_ms + request_ms + send_ms, direct_ms,
                request_ms, send_ms, 100.0 * direct_ms / (direct_ms + request_ms + send_ms));
  }

  std::size_t before = broker.producer_frame_count();
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < in_flight; ++i) broker.publish(request_json(next_id++, target.url(), "/slow"), kTopic);
  bool all = broker.wait_for_producer_frames(before + in_flight, 120s);
  auto took = Clock::now() - t0;
  std::size_t ok = 0;
  for (std::size_t i = before; i < broker.producer_frame_count(); ++i) ok += status_of(broker.producer_frame(i)) == 200;
  std::printf("%zu in flight, 1 s target: %s%zu answered with 200 in %.2f s\n", in_flight, all ? "" : "NOT ALL, ", ok,
              std::chrono::duration<double>(took).count());

  auto left = asio::co_spawn(agent_pool, tasks.stop(5s), asio::use_future).get();
  // The engines keep idle connections and their timers: the pools are stopped, not drained.
  agent_pool.stop();
  client_pool.stop();
  agent_pool.join();
  client_pool.join();
  return left.empty() ? 0 : 1;
}
