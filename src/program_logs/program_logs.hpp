// The program-logs task: follows every deployed program's container output through the engine
// and hands it, in batches, to the program's log channel. How far each program's output has been
// delivered is kept in its log positions file, so that a restart resumes without gaps.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/log_channels.hpp"
#include "cloud/agent_api.hpp"
#include "core/async.hpp"
#include "deploy/engine_client.hpp"

namespace orvelan::net {
class HttpEngine;
}

namespace orvelan::program_logs {

inline constexpr std::string_view kTarget = "quelton::parts::cc::program_logs";

struct ProgramLogsOptions {
  // Pause before a stream is re-requested from a stored position.
  std::chrono::milliseconds backtrack_wait{6000};
  // A batch is handed over once it holds this many lines or once it is this old.
  std::size_t batch_lines = 100;
  std::chrono::milliseconds batch_period{1000};
  // A program's stored position moves after each delivered batch, but is written at most once per
  // this period (each write is a durable save); a pass that ends stores the newest one. After an
  // unclean stop the next start sends up to this much more again.
  std::chrono::milliseconds position_store_period{5000};
  // Pause after each hand-over of a batch to the channel.
  std::chrono::milliseconds handover_pause{500};
  // While a program's container is stopped, how often it is inspected to see it run again; also
  // the pause before a failed stream is requested again.
  std::chrono::milliseconds restart_check{5000};
  // Pause after a batch the channel refused before the next attempt (the channel may still be
  // listed while its connection is being replaced).
  std::chrono::milliseconds send_retry_pause{5000};
  // While the containers or the device programs cannot be listed, how often it is tried again.
  std::chrono::milliseconds start_retry{30000};
  // A program's log is read at most once per this period: what it wrote meanwhile comes in one
  // read, so a busy program costs one wake-up per period rather than one per write. Lines go out
  // in batches up to a second old anyway; this adds at most the period to a line's way.
  std::chrono::milliseconds read_pace{100};
  // Reads of the stream (each up to some 64 KiB of lines) held ahead of the batcher, per program.
  std::size_t read_ahead = 8;
  // How long the tailing tasks have to end once the task is told to stop.
  std::chrono::milliseconds stop_bound{5000};
};

// The device's programs, in the cloud's order; nothing when they could not be fetched.
using DeviceProgramsSource = std::function<Task<std::optional<cloud::GetDeviceProgramsResponse>>()>;

// Everything the program-logs task needs; bound once at start-up.
struct ProgramLogsDeps {
  std::shared_ptr<channels::ProgramLogChannels> channels;
  deploy::EngineClient engine;
  DeviceProgramsSource device_programs;
  ProgramLogsOptions options{};
};

// The device programs from the cloud, each call with a fresh configuration snapshot and client.
DeviceProgramsSource device_programs_from_cloud(std::shared_ptr<net::HttpEngine> http = nullptr);

// Body of the program-logs task: runs start_program_logs and ends with it.
Task<void> send_program_logs(ProgramLogsDeps deps, Watch<bool>::Receiver shutdown);
// Starts one tailing task per program that has a container, in the cloud's order, and waits for
// the shutdown signal (or the loss of its sender); every tailing task has ended when it returns.
Task<void> start_program_logs(ProgramLogsDeps deps, Watch<bool>::Receiver shutdown);
// Follows one program's container output for as long as the container exists: through stream
// errors, undelivered batches and stops of the container. Ends when the container is not running
// at the start, when it has been removed, or by cancellation.
Task<void> tail_logs(std::string program_id, ProgramLogsDeps deps);

// Why one pass over a program's log stream ended.
enum class PassEnd {
  StreamEnded,   // the container stopped; everything read was delivered
  StreamFailed,  // the engine could not give or continue the stream
  Undelivered,   // a batch could not be handed to the channel
};
// One pass: reads the stored position, requests the stream from there and forwards it in
// batches until the stream ends or fails or a batch cannot be delivered.
Task<PassEnd> process_logs(deploy::EngineClient engine, std::string program_id, const ProgramLogsDeps& deps);

// Hands a batch of ready payload texts to the program's channel. True when every message was
// written; false when the program has no channel or the send failed (nothing is retried here).
Task<bool> send_batch_logs(std::string program_id, std::vector<std::string> batch,
                           channels::ProgramLogChannels& channels);

}  // namespace orvelan::program_logs
