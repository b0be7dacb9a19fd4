// Message dispatch: which handler each message reaches, with which record, and what is logged
// for malformed, unknown and unreadable messages.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>

#include "control/dispatch.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace orvelan::control;
using namespace std::chrono_literals;

namespace {

struct Recorder {
  std::mutex m;
  std::vector<std::string> calls;
  std::atomic<int> vpn_running{0};
  std::atomic<int> vpn_max{0};
  std::atomic<bool> vpn_release{false};

  void add(std::string call) {
    std::lock_guard lk(m);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> taken() {
    std::lock_guard lk(m);
    return std::exchange(calls, {});
  }
  static Task<void> program(Recorder* r, std::string what, std::string id, ProgramLogsFresh fresh) {
    r->add(what + " " + id + (fresh ? "" : " (no flag)"));
    co_return;
  }
  static Task<void> deploy(Recorder* r, json::bj::value data) {
    r->add("deploy " + json::serialize(data));
    co_return;
  }
  static Task<void> simple(Recorder* r, std::string what) {
    r->add(what);
    co_return;
  }
  static Task<void> vpn(Recorder* r) {
    int now = ++r->vpn_running;
    int prev = r->vpn_max.load();
    while (now > prev && !r->vpn_max.compare_exchange_weak(prev, now)) {
    }
    r->add("vpn");
    co_await test::async_wait_until([r] { return r->vpn_release.load(); }, 10s);
    --r->vpn_running;
  }

  std::shared_ptr<const MessageHandlers> handlers() {
    auto h = std::make_shared<MessageHandlers>();
    h->deploy = [this](json::bj::value d, ProgramLogsFresh) { return deploy(this, std::move(d)); };
    h->start_program = [this](std::string id, ProgramLogsFresh f) { return program(this, "start", std::move(id), f); };
    h->stop_program = [this](std::string id, ProgramLogsFresh f) { return program(this, "stop", std::move(id), f); };
    h->remove_program = [this](std::string id, ProgramLogsFresh f) { return program(this, "remove", std::move(id), f); };
    h->program_overview = [this] { return simple(this, "overview"); };
    h->vpn_refresh = [this] { return vpn(this); };
    return h;
  }
};

}  // namespace

TEST(Dispatch, EachMessageReachesItsHandlerOrItsLogRecord) {
  struct Case {
    std::string message;
    std::vector<std::string> calls;
    std::string record;  // "" when nothing may be logged
  };
  const std::string cc = "quelton::parts::cc";
  const std::vector<Case> cases = {
      {R"({"type":"request:start-program","data":{"programId":"p1","extra":true}})", {"start p1"}, ""},
      {R"({"type":"request:stop-program","data":{"programId":"p2"}})", {"stop p2"}, ""},
      {R"({"type":"request:remove-program","data":{"programId":"p3"}})", {"remove p3"}, ""},
      {R"({"type":"request:start-program","data":{"programId":5}})", {},
       "ERROR: Got an advisory to start a program but could not deserialize the request."},
      {R"({"type":"request:stop-program"})", {},
       "ERROR: Got an advisory to stop a program but could not deserialize the request."},
      {R"({"type":"request:remove-program","data":{}})", {},
       "ERROR: Got an advisory to remove a docker program but could not deserialize the request."},
      {R"({"type":"request:program-overview"})", {"overview"}, ""},
      {R"({"type":"request:program-overview","data":[1,2]})", {"overview"}, ""},
      {R"({"type":"deploy:advise","data":{"buildId":"b1"}})", {R"(deploy {"buildId":"b1"})"},
       "INFO: Parsing manifest as part of advisory to start deployment."},
      {R"({"type":"deploy:advise","data":"nope"})", {},
       "ERROR: Got an advisory to start deployment but could not deserialize the request."},
      {R"({"type":"Request:Start-Program","data":{"programId":"p1"}})", {},
       "ERROR: A message with an unsupported type arrived."},
      {R"({"type":" request:stop-program","data":{"programId":"p1"}})", {},
       "ERROR: A message with an unsupported type arrived."},
      {R"({"type":"anything"})", {}, "ERROR: A message with an unsupported type arrived."},
      {"{not json", {}, "ERROR: A malformed message arrived."},
      {R"(["type"])", {}, ""},
      {R"("request:program-overview")", {}, ""},
      {R"({"data":{"programId":"p1"}})", {}, ""},
      {R"({"type":7})", {}, ""},
  };
  Recorder rec;
  auto handlers = rec.handlers();
  auto fresh = make_program_logs_fresh();
  for (const auto& c : cases) {
    test::LogCapture logs;
    test::run(parse_and_switch_message(c.message, handlers, fresh));
    EXPECT_EQ(rec.taken(), c.calls) << c.message;
    auto text = logs.text();
    if (c.record.empty()) {
      EXPECT_EQ(text, "") << c.message;
    } else {
      EXPECT_EQ(logs.count_records(c.record), 1u) << c.message << "\n" << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.message << "\n" << text;
    }
  }
}

TEST(Dispatch, VpnRefreshRunsOnItsOwnTaskAndTwoRequestsOverlap) {
  test::LogCapture logs;
  Recorder rec;
  auto handlers = rec.handlers();
  auto fresh = make_program_logs_fresh();
  asio::thread_pool pool(2);
  auto dispatch_twice = [](std::shared_ptr<const MessageHandlers> h, ProgramLogsFresh f) -> Task<void> {
    co_await parse_and_switch_message(R"({"type":"wireguard:let-latest-config"})", h, f);
    co_await parse_and_switch_message(R"({"type":"wireguard:let-latest-config","data":null})", h, f);
  };
  // Both dispatches return while the refreshes still run.
  asio::co_spawn(pool, dispatch_twice(handlers, fresh), asio::use_future).get();
  EXPECT_TRUE(test::wait_until([&] { return rec.vpn_running == 2; }));
  EXPECT_EQ(logs.count_records("INFO: Responding to request to get latest Wireguard config."), 2u);
  rec.vpn_release = true;
  EXPECT_TRUE(test::wait_until([&] { return rec.vpn_running == 0; }));
  EXPECT_EQ(rec.vpn_max, 2);
  pool.join();
}

TEST(Dispatch, AFailingHandlerIsContained) {
  test::LogCapture logs;
  auto h = std::make_shared<MessageHandlers>();
  h->program_overview = []() -> Task<void> {
    throw std::runtime_error("engine gone");
    co_return;
  };
  test::run(parse_and_switch_message(R"({"type":"request:program-overview"})", h, make_program_logs_fresh()));
  EXPECT_TRUE(logs.contains("engine gone"));
}
