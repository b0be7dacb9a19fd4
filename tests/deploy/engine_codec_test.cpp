// The engine client's pure pieces: log frame decoding across arbitrary cuts, request path and
// query encoding, the registry credential header, listing and name matching, error forms.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "deploy/docker_manager.hpp"
#include "deploy/engine_client.hpp"
#include "deploy/log_frames.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace orvelan::deploy;

namespace {
std::string frame(std::uint8_t kind, std::string_view payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(kind);
  auto n = static_cast<std::uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + std::string(payload);
}

ContainerSummary summary(std::vector<std::string> names, std::optional<std::string> state = "running",
                         std::optional<std::int64_t> created = 100) {
  ContainerSummary c;
  c.names = std::move(names);
  c.state = std::move(state);
  c.created = created;
  return c;
}
}  // namespace

TEST(LogFrameDecoder, DecodesFramesCutAtEveryPossiblePlace) {
  const std::string line = "2024-05-01T12:00:00.123456789Z hello\n";
  const std::string big(70000, 'x');  // a length that needs more than two bytes of the header
  const std::string stream = frame(1, line) + frame(2, "2024-05-01T12:00:01.000000000Z oops\n") + frame(3, "") +
                             frame(1, big);
  const std::vector<LogFrame> expected = {{LogStreamKind::Stdout, line},
                                          {LogStreamKind::Stderr, "2024-05-01T12:00:01.000000000Z oops\n"},
                                          {LogStreamKind::System, ""},
                                          {LogStreamKind::Stdout, big}};
  // Every cut into two pieces within the first frames, then a byte-by-byte feed of everything.
  for (std::size_t cut = 0; cut <= 100; ++cut) {
    LogFrameDecoder d;
    std::vector<LogFrame> got;
    d.feed(std::string_view(stream).substr(0, cut));
    while (auto f = d.next()) got.push_back(*f);
    d.feed(std::string_view(stream).substr(cut));
    while (auto f = d.next()) got.push_back(*f);
    ASSERT_EQ(got, expected) << "cut at " << cut;
    EXPECT_EQ(d.pending(), 0u);
  }
  LogFrameDecoder d;
  std::vector<LogFrame> got;
  for (char c : stream) {
    d.feed(std::string_view(&c, 1));
    while (auto f = d.next()) got.push_back(*f);
  }
  EXPECT_EQ(got, expected);
}

TEST(LogFrameDecoder, ReportsCorruptStreamsAndCutEnds) {
  LogFrameDecoder bad_kind;
  bad_kind.feed(std::string("\x07\0\0\0\0\0\0\x01x", 9));
  EXPECT_FALSE(bad_kind.next().has_value());
  EXPECT_TRUE(bad_kind.error().has_value());

  LogFrameDecoder huge;
  huge.feed(std::string("\x01\0\0\0\x7f\xff\xff\xff", 8));
  EXPECT_FALSE(huge.next().has_value());
  EXPECT_TRUE(huge.error().has_value());

  LogFrameDecoder cut;
  cut.feed(frame(1, "abcdef").substr(0, 11));
  EXPECT_FALSE(cut.next().has_value());
  EXPECT_FALSE(cut.error().has_value());
  EXPECT_EQ(cut.pending(), 11u);
}

TEST(EngineRequests, ProgramIdsStayOnePathSegment) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc", "abc"},          {"my-prog_1.v2~x", "my-prog_1.v2~x"},
      {"a/b", "a%2Fb"},        {"../images/json", "..%2Fimages%2Fjson"},
      {"..", "%2E%2E"},        {".", "%2E"},
      {"a?b#c", "a%3Fb%23c"},  {"sp ace%", "sp%20ace%25"},
      {"ü", "%C3%BC"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
  EXPECT_EQ(encode_query_value("127.0.0.1:5055/test/busy:1"), "127.0.0.1%3A5055%2Ftest%2Fbusy%3A1");
  EXPECT_EQ(encode_query_value("a&b=c+d"), "a%26b%3Dc%2Bd");
}

TEST(EngineRequests, EngineAddressFollowsDockerHostOnlyForUnixSockets) {
  struct Case {
    std::optional<std::string> env;
    const char* address;
  } cases[] = {
      {std::nullopt, "unix:///var/run/docker.sock"},
      {"unix:///run/user/1000/docker.sock", "unix:///run/user/1000/docker.sock"},
      {"tcp://10.0.0.1:2375", "unix:///var/run/docker.sock"},
      {"", "unix:///var/run/docker.sock"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("DOCKER_HOST", c.env);
    EXPECT_EQ(engine_address(), c.address);
    EXPECT_EQ(EngineClient::local_defaults().address(), c.address);
  }
}

TEST(EngineRequests, RegistryCredentialsAreUrlSafeBase64OfTheEngineRecord) {
  RegistryAuth auth{"plususer", R"(x>>>???>>>???x)", "127.0.0.1:5055/"};
  const std::string record =
      R"({"username":"plususer","password":"x>>>???>>>???x","auth":null,"email":null,)"
      R"("serveraddress":"127.0.0.1:5055/","identitytoken":null,"registrytoken":null})";
  EXPECT_EQ(auth.to_json(), record);
  // The standard alphabet would carry '+' and '/' here, which the engine cannot read.
  const std::string standard = base64::encode(record);
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  const std::string header = auth.header_value();
  EXPECT_EQ(header.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(header.size() % 4, 0u);
  EXPECT_EQ(base64::decode_url(header).value_or(""), record);
}

TEST(EngineListing, KeysByFirstNameWithoutLeadingSlashesFirstOneWins) {
  std::vector<ContainerSummary> all = {
      summary({"/abc"}, "running", 1),
      summary({"//abc"}, "exited", 2),
      summary({"/x", "/other"}, "exited", 3),
      summary({}, "running", 4),                 // no name: left out
      summary({"/nostate"}, std::nullopt, 5),    // no state: left out
      summary({"/nocreated"}, "created", std::nullopt),
  };
  all.push_back(ContainerSummary{});  // no "Names" at all
  ContainerListing l = to_listing(all);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l.at("abc"), (ProgramStatus{1, "abc", "running"}));
  EXPECT_EQ(l.at("x"), (ProgramStatus{3, "x", "exited"}));
  EXPECT_EQ(l.at("nocreated"), (ProgramStatus{std::nullopt, "nocreated", "created"}));
}

TEST(EngineListing, AProgramMatchesExactlyOneSlashAndItsName) {
  EXPECT_TRUE(container_matches(summary({"/abc"}), "abc"));
  EXPECT_FALSE(container_matches(summary({"/abc"}), "ab"));
  EXPECT_FALSE(container_matches(summary({"/abc"}), "abcd"));
  EXPECT_TRUE(container_matches(summary({"/x", "/abc"}), "abc"));
  EXPECT_FALSE(container_matches(summary({"//abc"}), "abc"));
  EXPECT_FALSE(container_matches(summary({"abc"}), "abc"));
  EXPECT_FALSE(container_matches(ContainerSummary{}, "abc"));
}

TEST(EngineErrors, DisplayAndDebugForms) {
  EngineError status{EngineError::Kind::Status, 404, "manifest unknown"};
  EXPECT_EQ(status.to_string(), "Server responded with status code 404: manifest unknown");
  EXPECT_EQ(status.debug(), R"(Status { code: 404, message: "manifest unknown" })");
  EngineError stream{EngineError::Kind::Stream, 0, "unexpected \"EOF\""};
  EXPECT_EQ(stream.debug(), R"(Stream { error: "unexpected \"EOF\"" })");
  EXPECT_EQ(stream.to_string(), "unexpected \"EOF\"");
}
