// The start-up check that the cloud API and broker endpoints are encrypted: a cleartext one
// (http://, ws://) works, for development against local doubles, but is called out once.
#pragma once
#include <string>
#include <vector>

namespace orvelan::cloud {

// One warning text per configured cloud or broker URL that is not encrypted, naming the setting
// and the URL's scheme, host and port (never its path or query).
std::vector<std::string> cleartext_url_warnings();

// Logs each of those warnings once, at warn level; called once by start-up.
void warn_if_cleartext_urls();

}  // namespace orvelan::cloud
