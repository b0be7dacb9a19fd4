// The built binary: command line, exit statuses and the first records.
#include <gtest/gtest.h>

#include "support/test_util.hpp"

using namespace orvelan::test;
using namespace std::chrono_literals;

// Both the long and short forms run in an empty directory, so a zero status with only the version
// on standard output shows that neither reads configuration nor writes a record.
TEST(Cli, VersionPrintsAndReadsNothing) {
  TempDir dir;  // no configuration here
  for (const char* cmd : {"version", "v"}) {
    AgentProcess p({cmd}, dir.path());
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.stdout_text(), "1.0.19\n");
    EXPECT_EQ(p.stderr_text(), "");
  }
}

TEST(Cli, MissingConfigurationEndsWithStatus1AfterTheErrorRecord) {
  TempDir dir;
  // No arguments, start and s all take the start path; with no configuration file each must end
  // with status 1 and the configuration error as the final record.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"start"}, {"s"}}) {
    AgentProcess p(args, dir.path(), {{"ORVELAN_API_URL", "https://127.0.0.1:1"}});
    EXPECT_EQ(p.wait(), 1);
    std::string err = p.stderr_text();
    EXPECT_TRUE(err.ends_with("ERROR: Error: OVL-E10007 - The configuration YAML file is malformed or missing.\n")) << err;
  }
}

TEST(Cli, HelpListsTheCommands) {
  TempDir dir;
  // Help also exits with status 0 and writes to standard output.
  AgentProcess p({"--help"}, dir.path());
  EXPECT_EQ(p.wait(), 0);
  std::string out = p.stdout_text();
  EXPECT_NE(out.find("Remote management agent for the Orvelan service"), std::string::npos) << out;
  EXPECT_NE(out.find("Starts the agent"), std::string::npos);
  EXPECT_NE(out.find("Returns the current version"), std::string::npos);
}
