// FakeBroker: a loopback stand-in for the message broker's Pulsar WebSocket interface (consumer
// and producer sides): token check before the upgrade, message frames with the real members, durable
// subscriptions (each name its own, created at the topic's end when first seen; unacknowledged
// messages redelivered only within their subscription), push flow control (at most
// receiverQueueSize unacknowledged messages on a consumer), the idle time-out, and the faults a
// test needs (silence, close, drop). Producers get one receipt per frame, correlated by its
// "context". Besides the Pulsar paths ("/ws/v2/consumer/persistent/{tenant}/{ns}/{topic}/{sub}",
// "/ws/v2/producer/persistent/{tenant}/{ns}/{topic}"), the short forms "/{topic}/{sub}" (consumer)
// and "/{topic}" (producer) are served, the topic then being the one publish(text, topic) names.
#pragma once
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvelan::test {

class FakeBroker {
 public:
  struct Options {
    // Server TLS context: wss:// when set, ws:// otherwise.
    std::shared_ptr<boost::asio::ssl::context> tls;
    // The only token accepted ("token" query member, form-decoded).
    std::string token = "broker-token";
    // The host name written into endpoint(); it listens on 127.0.0.1 whatever it says.
    std::string host = "127.0.0.1";
    // A session without a frame either way for this long is closed with 1001.
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
    // The token producers must show; empty: `token`.
    std::string producer_token = {};
  };

  // One opening request, accepted or not.
  struct Connection {
    std::string target;  // path and query as received
    std::string subscription;
    std::string subscription_type;
    int status = 0;  // 101 when upgraded, else the HTTP status answered
    bool open = false;
    bool closed_by_client = false;  // the consumer ended it with a closing handshake
    bool producer = false;
  };

  struct Delivery {
    std::string message_id;
    std::chrono::steady_clock::time_point sent_at;  // last time the frame was written
    std::optional<std::chrono::steady_clock::time_point> acked_at;
    int redelivery_count = 0;
  };

  FakeBroker();
  explicit FakeBroker(Options options);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  // "ws://127.0.0.1:PORT" (or wss://): scheme and host only, as the agent's consumer endpoint
  // setting holds it.
  std::string endpoint() const;
  // The channel the cloud hands out: the consumer path up to the subscription name.
  static std::string consumer_channel(std::string_view topic = "commands");
  const std::string& token() const;

  // Publishes a message whose payload is the Base64 of `message_text` on the topic (the last
  // component of consumer_channel(topic)); returns its messageId. Only subscriptions that exist
  // by then receive it: publish after the consumer is connected.
  std::string publish(std::string_view message_text, std::string_view topic = "commands");
  // Publishes a message with `payload` used as it stands (for payloads that are not Base64).
  std::string publish_raw_payload(std::string payload, std::string_view topic = "commands");
  // Writes `frame` as a text frame to every open consumer, outside the message bookkeeping.
  void push_raw(std::string frame);

  // Ids acknowledged, in order, including unknown and repeated ones.
  std::vector<std::string> acked_ids() const;
  // Every text frame the consumers sent, as received.
  std::vector<std::string> received_frames() const;
  std::vector<Connection> connections() const;
  std::size_t open_consumers() const;
  std::size_t pings_received() const;
  // One entry for each message and subscription that received it, subscriptions in order of
  // creation.
  std::vector<Delivery> deliveries() const;
  // Messages not acknowledged yet, counted once for each subscription that holds them.
  std::size_t unacked() const;
  // Messages pushed to a consumer and not acknowledged yet.
  std::size_t in_flight() const;

  // While set, the broker stops reading its consumers (a real broker answers every ping it
  // reads, so silence is the only way to withhold pongs); what they send is read afterwards.
  void set_withhold_pongs(bool withhold);
  // A closing handshake on every open consumer connection.
  void close_consumers(std::uint16_t code = 1000);
  // Drops every open consumer connection without a closing handshake.
  void drop_consumers();

  // Producer side. Every text frame a producer sent, as received, in order.
  std::vector<std::string> producer_frames() const;
  std::size_t producer_frame_count() const;
  std::string producer_frame(std::size_t index) const;
  // When the whole of that frame had been read, before the broker's own checks of it.
  std::chrono::steady_clock::time_point producer_frame_arrival(std::size_t index) const;
  // Blocks until at least `n` producer frames came in; false on time-out.
  bool wait_for_producer_frames(std::size_t n, std::chrono::milliseconds timeout) const;
  std::size_t open_producers() const;
  // While not 0, producer handshakes are refused with this HTTP status.
  void set_refuse_producers(int status);
  void close_producers(std::uint16_t code = 1000);
  void drop_producers();
  // A ping with `payload` to every open session; the payloads of the pongs received come back in
  // pongs_received().
  void ping_clients(std::string payload);
  std::vector<std::string> pongs_received() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvelan::test
