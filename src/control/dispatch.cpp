// Message dispatch: the message types the agent understands, their records and log texts.
#include "control/dispatch.hpp"

#include "core/log.hpp"
#include "logs/log_positions.hpp"

namespace orvelan::control {

namespace {
constexpr std::string_view kTarget = "quelton::parts::cc";
constexpr std::string_view kProgramControlTarget = "quelton::parts::cc::program_control";

// Reads a record whose only required member is "programId". The reader's own error is returned
// unchanged. The name check then runs once here for every program handler.
template <typename R>
std::expected<R, std::string> read_program_id(const json::bj::value& v, std::string_view what) {
  R r;
  json::RecordReader rd(v, what, 1);
  rd.required("programId", r.program_id);
  if (auto ok = rd.finish(); !ok) return std::unexpected(ok.error());
  // The id names the container, the bundle directory and the positions file: one plain path
  // component, checked once here for every handler.
  if (!logs::is_plain_path_component(r.program_id)) return std::unexpected("programId is not a plain name");
  return r;
}

// A handler's failure must not end the consumer link; it is reported here and the link goes on.
// The link's stop goes through.
Task<void> run_guarded(Task<void> handler, std::string_view type) {
  // Any exception other than cancellation is logged with the message type and dropped.
  // Cancellation passes through so the consumer link can stop its running handler.
  try {
    co_await std::move(handler);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    log::error(kTarget, "Handler of a {} message failed: {}", type, e.what());
  }
}

// Only a start request is read as StartProgramMessage; stop and remove requests share
// StopProgramMessage. On a read failure only `unreadable_text` is logged, not the reader's error.
// With no handler bound, a readable message does nothing.
Task<void> run_program_handler(const ProgramHandler& handler, const json::bj::value& data, std::string_view type,
                               std::string_view unreadable_text, ProgramLogsFresh fresh) {
  std::optional<std::string> msg;
  if (type == "request:start-program") {
    if (auto r = StartProgramMessage::read(data)) msg = std::move(r->program_id);
  } else if (auto r = StopProgramMessage::read(data)) {
    msg = std::move(r->program_id);
  }
  if (!msg) {
    log::error(kProgramControlTarget, "{}", unreadable_text);
    co_return;
  }
  if (handler) co_await run_guarded(handler(std::move(*msg), std::move(fresh)), type);
}
}  // namespace

std::expected<StartProgramMessage, std::string> StartProgramMessage::read(const json::bj::value& v) {
  return read_program_id<StartProgramMessage>(v, "struct StartProgramMessage");
}
std::expected<StopProgramMessage, std::string> StopProgramMessage::read(const json::bj::value& v) {
  return read_program_id<StopProgramMessage>(v, "struct StopProgramMessage");
}

Task<void> parse_and_switch_message(std::string message_text, std::shared_ptr<const MessageHandlers> handlers,
                                    ProgramLogsFresh program_logs_fresh) {
  // Malformed JSON is logged. A message that is not an object, or whose "type" is missing or not
  // text, is dropped without a log line.
  auto parsed = json::parse(message_text);
  if (!parsed) {
    log::error(kTarget, "A malformed message arrived.");
    co_return;
  }
  if (!parsed->is_object()) co_return;
  const auto& obj = parsed->get_object();
  const auto* type_v = obj.if_contains("type");
  if (type_v == nullptr || !type_v->is_string()) co_return;
  const std::string type(type_v->get_string());
  // A static null keeps `data` a valid reference when "data" is absent. The readers then receive a
  // null value.
  static const json::bj::value kNull;
  const auto* data_p = obj.if_contains("data");
  const json::bj::value& data = data_p ? *data_p : kNull;
  // `handlers` must not be null; it is dereferenced without a check.
  const MessageHandlers& h = *handlers;

  if (type == "deploy:advise") {
    auto manifest = deploy::read_deployment_manifest(data);
    if (!manifest) {
      log::error(kTarget, "Got an advisory to start deployment but could not deserialize the request.");
      // The reading error is not logged: it may quote a value of the record, the registry
      // password among them.
      co_return;
    }
    log::info(kTarget, "Parsing manifest as part of advisory to start deployment.");
    // The fresh flag goes to the handler. A false written to it is what makes the program-logs
    // supervisor restart its task.
    if (h.deploy) co_await run_guarded(h.deploy(std::move(*manifest), std::move(program_logs_fresh)), type);
  } else if (type == "request:start-program") {
    co_await run_program_handler(h.start_program, data, type,
                                 "Got an advisory to start a program but could not deserialize the request.",
                                 std::move(program_logs_fresh));
  } else if (type == "request:stop-program") {
    co_await run_program_handler(h.stop_program, data, type,
                                 "Got an advisory to stop a program but could not deserialize the request.",
                                 std::move(program_logs_fresh));
  } else if (type == "request:remove-program") {
    co_await run_program_handler(h.remove_program, data, type,
                                 "Got an advisory to remove a docker program but could not deserialize the request.",
                                 std::move(program_logs_fresh));
  } else if (type == "request:program-overview") {
    if (h.program_overview) co_await run_guarded(h.program_overview(), type);
  } else if (type == "wireguard:let-latest-config") {
    log::info(kTarget, "Responding to request to get latest Wireguard config.");
    // Spawned, not awaited, so the link moves on to the next frame. It is skipped silently when
    // either the refresh or the task group is missing.
    if (h.vpn_refresh && h.tasks) h.tasks->spawn(h.vpn_refresh(), "VPN refresh", kTarget);
  } else {
    // The type itself is not logged.
    log::error(kTarget, "A message with an unsupported type arrived.");
  }
}

}  // namespace orvelan::control
