// ChannelManager: the agent's per-program WebSocket channels to the cloud. It opens a channel for
// every grant it has not opened yet (refreshed every 5 seconds), sends program logs on them, pings
// them every 3 seconds, drops those that stop answering, and acts on what the cloud sends back.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_api.hpp"
#include "channels/log_channels.hpp"
#include "core/async.hpp"
#include "core/connection_mode.hpp"
#include "net/websocket_client.hpp"

namespace orvelan::channels {

inline constexpr std::string_view kManagerTarget = "quelton::channel_manager::manager";
inline constexpr std::string_view kProgramLogsTarget = "quelton::parts::cc::program_logs";
// The only kind of channel the agent serves.
inline constexpr std::string_view kProgramLogChannelType = "program-log-channel";

struct ChannelManagerOptions {
  std::chrono::milliseconds refresh_period = std::chrono::seconds(5);
  std::chrono::milliseconds keep_alive_period = std::chrono::seconds(3);
  // How long a silent channel's keep-alive holds the channel after asking for a re-position.
  std::chrono::milliseconds reposition_pause = std::chrono::seconds(2);
  std::size_t chunk_size = 100;
  std::chrono::milliseconds chunk_pause = std::chrono::milliseconds(10);
  // Message and frame limits (64 MiB, 16 MiB), the opening bound (30 s) and, for tests, the TLS
  // context that decides whom to trust.
  net::WsOptions ws;
  // When set, the refresh asks the cloud for grants only while online: an unreachable cloud would
  // otherwise cost a request and an error record every period for as long as it stays away.
  SharedConnectionMode mode;
};

// One open channel as the status table shows it.
struct ChannelStatus {
  std::string name;
  std::string program_id;
  std::uint16_t pings_in_flight = 0;
};

class ChannelManager final : public ProgramLogChannels, public std::enable_shared_from_this<ChannelManager> {
 public:
  struct Socket;

  static std::shared_ptr<ChannelManager> create(std::shared_ptr<ChannelApiProvider> provider,
                                                ChannelManagerOptions options = {});
  ~ChannelManager() override;

  // Fetches the grants, opens a channel for each (a grant that fails is skipped, the others are
  // still opened), then starts the refresh and keep-alive tasks and a reader per channel in
  // `tasks`, whatever the fetch gave. The first failure is returned for the caller to log. Called
  // once; `tasks` must outlive every use of the manager.
  Task<ChannelResult<>> initialize(TaskGroup& tasks, ProgramLogsFresh program_logs_fresh);
  // Fetches the grants again and opens the channels whose names are not open yet; a grant that
  // fails is skipped and the first failure returned.
  Task<ChannelResult<>> update_managed_channels(ProgramLogsFresh program_logs_fresh);

  bool has_program_channel(std::string_view program_id) const override;
  Task<void> wait_for_program_channel(std::string program_id) override;
  Task<ChannelResult<>> send_program_log(std::string program_id, std::string message, std::string timestamp) override;
  Task<ChannelResult<>> send_program_batch_logs(std::string program_id, std::vector<std::string> messages,
                                                std::string timestamp) override;

  // The open channels in table order.
  std::vector<ChannelStatus> channels() const;
  std::size_t channel_count() const;

 private:
  ChannelManager(std::shared_ptr<ChannelApiProvider> provider, ChannelManagerOptions options);

  enum class Known { Replace, Skip };
  Task<ChannelResult<>> add_grants(std::vector<ChannelGrant> grants, Known known, ProgramLogsFresh fresh);
  Task<ChannelResult<>> add_managed_channel(ChannelGrant grant, ProgramLogsFresh fresh);
  std::vector<std::shared_ptr<Socket>> snapshot() const;
  std::shared_ptr<Socket> find_by_program(std::string_view program_id) const;
  void start_reader(const std::shared_ptr<Socket>& s);
  void remove(const std::shared_ptr<Socket>& s);
  void table_changed();

  // The background tasks hold the manager for as long as they run.
  static Task<void> refresh_task(std::shared_ptr<ChannelManager> self, ProgramLogsFresh fresh);
  static Task<void> keep_alive_task(std::shared_ptr<ChannelManager> self);
  static Task<void> keep_alive_step(std::shared_ptr<ChannelManager> self, std::shared_ptr<Socket> s);
  static Task<void> read_channel(std::shared_ptr<ChannelManager> self, std::shared_ptr<Socket> s);

  std::shared_ptr<ChannelApiProvider> provider_;
  ChannelManagerOptions options_;
  std::atomic<TaskGroup*> tasks_{nullptr};
  // One grant pass at a time, so that the refresh and a deployment never open a channel twice.
  AsyncMutex update_mutex_;
  // Guards the table only for lookups and changes; never held across a wait.
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<Socket>> table_;
  // Bumped on every add and removal, for those who wait for a channel.
  WatchCell<std::uint64_t> generation_{0};
};

// Sends one engine-style log line ("<RFC 3339 timestamp> <message>") on the program's channel,
// outside the tailing flow (the deployment marker). Nothing is sent when the program has no
// channel or the line has no blank. After a successful send it waits `pause`, so that lines sent
// one after the other keep their order at the cloud.
Task<ChannelResult<>> send_log(ProgramLogChannels& channels, std::string program_id, std::string line,
                               std::chrono::milliseconds pause = std::chrono::milliseconds(500));

}  // namespace orvelan::channels
