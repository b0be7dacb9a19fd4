// Error code labels and descriptions, and the fatal exit path.
#include "core/errors.hpp"

#include <array>

#include "core/log.hpp"

namespace orvelan {
namespace {
// One row of the code table, looked up by position. An empty description leaves compose() with the
// label followed by " - " and nothing after it.
struct CodeText {
  std::string_view label;
  std::string_view description;
};

// Labels are fixed texts, not computed at run time.
constexpr std::array<CodeText, 16> kCodes{{
    {"OVL-E10000", ""},
    {"OVL-E10001", ""},
    {"OVL-E10002", "Unhandled/unknown authentication error."},
    {"OVL-E10003", ""},
    {"OVL-E10004", "The operating system is compatible to run the binary but not compatible to proceed with Orvelan."},
    {"OVL-E10005", "Could not detect the operating system."},
    {"OVL-E10006", "Could not compute the machine fingerprint due to WMI or otherwise."},
    {"OVL-E10007", "The configuration YAML file is malformed or missing."},
    {"OVL-E10008", "The configuration YAML file is missing the agent ID key."},
    {"OVL-E10009", "The configuration YAML file is missing the Agent secret key."},
    {"OVL-E10010", ""},
    {"OVL-E10011", "Cannot notify the server of the local system state."},
    {"OVL-E10012", "Could not bring down the Wireguard interface."},
    {"OVL-E10013", "Could not bring up the Wireguard interface."},
    {"OVL-E10014", "Could not check if the interface in question existed."},
    {"OVL-E10015", "Could not make successful API request to get latest Wireguard config."},
}};
}  // namespace

// The enum's underlying value is used as the row index, so the row order must match ErrorCode's
// numbering. ConfigMalformedOrMissing (7) reads row 7, "OVL-E10007". For a value cast outside
// 0..15, at() throws std::out_of_range instead of reading past the table.
std::string_view label(ErrorCode code) { return kCodes.at(static_cast<size_t>(code)).label; }
std::string_view description(ErrorCode code) { return kCodes.at(static_cast<size_t>(code)).description; }
// Reserved0, whose description is empty, gives "OVL-E10000 - ".
std::string compose(ErrorCode code) { return fmt::format("{} - {}", label(code), description(code)); }

void fatal_error(std::string_view message) {
  // The message goes out with the "Error: " prefix, at error level, under the fixed target name,
  // and the exit status is 1.
  log::write_and_exit(log::Level::Error, "quelton::parts::errors", fmt::format("Error: {}", message), 1);
}

}  // namespace orvelan
