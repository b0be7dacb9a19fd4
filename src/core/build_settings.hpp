// Build settings: defaults fixed when the agent is built, each overridable by one environment
// variable (the agent's development and test hooks).
#pragma once
#include <string>

namespace orvelan::settings {

inline constexpr const char* kVersion = "1.0.19";

// Each reads its environment variable on every call, so tests may change it at run time.
std::string api_url();               // ORVELAN_API_URL, no trailing slash
std::string broker_consumer_url();   // ORVELAN_BROKER_CONSUMER_URL
std::string broker_producer_url();   // ORVELAN_BROKER_PRODUCER_URL
std::string programs_dir();          // ORVELAN_PROGRAMS_DIR
std::string wireguard_dir();         // ORVELAN_WIREGUARD_DIR
std::string machine_id_key();        // fixed at build time only

// "arm64" on 64-bit ARM builds, "x86_64" on x86-64 builds.
const char* architecture();

}  // namespace orvelan::settings
