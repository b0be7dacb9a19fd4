// One curl transfer: its options from an HttpRequest (TLS floor and verification, redirects,
// credentials that stay on their origin, body bound) and the callbacks that gather its answer.
#include <strings.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "net/curl_engine.hpp"

namespace orvelan::net::detail {
namespace {

constexpr long kMaxRedirects = 10;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The URL as it may appear in an error text: scheme, host, port and path; no user information,
// no query, no fragment.
std::string safe_url(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "<invalid URL>";
  std::string out = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  out += u->encoded_path();
  return out;
}

// curl's texts name hosts and sometimes whole URLs; cut any query off such a URL.
std::string strip_queries(std::string text) {
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    std::size_t end = text.find_first_of(" \t'\"<>", pos);
    if (end == std::string::npos) end = text.size();
    std::size_t q = text.find_first_of("?#", pos);
    if (q != std::string::npos && q < end) {
      text.erase(q, end - q);
      end = q;
    }
    pos = end;
  }
  return text;
}

void deliver_open(Transfer& t) { complete(t.on_open, OpenResult(std::pair<int, Headers>(t.status, t.headers))); }

// True when the header block just ended belongs to the response the caller gets, not to an
// interim answer (1xx) or a redirect curl is about to follow.
bool final_block(const Transfer& t) {
  if (t.status < 200) return false;
  if (t.follow && t.has_location) {
    switch (t.status) {
      case 300: case 301: case 302: case 303: case 307: case 308:
        return false;
      default:
        break;
    }
  }
  return true;
}

std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  if (t.headers_final) return len;  // trailers: the headers handed out stay as they were
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t.headers.clear();
    t.has_location = false;
    t.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      int v = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
      }
      t.status = v;
    }
    return len;
  }
  std::string_view body = trim(line);
  if (body.empty()) {
    if (final_block(t)) {
      t.headers_final = true;
      if (t.streaming) deliver_open(t);
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
    // An obsolete folded continuation of the previous header.
    t.headers.back().second += ' ';
    t.headers.back().second += body;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(trim(line.substr(0, colon)));
  if (iequals(name, "location")) t.has_location = true;
  t.headers.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
  return len;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  if (!t.streaming) {
    if (t.max_body && t.body.size() + len > *t.max_body) {
      t.body_too_large = true;
      return 0;  // ends the transfer with a write error
    }
    t.body.append(data, len);
    return len;
  }
  if (!t.headers_final) {
    // A body without a header block end seen (cannot happen with HTTP/1.1 or 2): treat what
    // came as final.
    t.headers_final = true;
    deliver_open(t);
  }
  if (t.body.size() >= kStreamHighWater || (t.hold_unread && !t.on_read && !t.body.empty())) {
    // The reader has not caught up (or reads now and then): curl keeps this piece and stops
    // reading the socket.
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.body.append(data, len);
  if (t.on_read) complete(t.on_read, ReadResult(std::optional<std::string>(std::exchange(t.body, {}))));
  return len;
}

// Runs before every request of the transfer is sent, the first one and each redirect's: a request
// bound to its origin goes nowhere else.
int prereq_cb(void* userp, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(userp);
  if (t.origin.empty()) return CURL_PREREQFUNC_OK;
  char* url = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
  std::string origin = url ? origin_of(url) : std::string();
  if (origin == t.origin) return CURL_PREREQFUNC_OK;
  t.refused_origin = origin.empty() ? std::string("<invalid URL>") : origin;
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);
  curl_slist_free_all(header_list);
}

HttpError Transfer::error(std::string_view what, bool timed_out) const {
  return HttpError{fmt::format("{} failed: {}", context, what), timed_out};
}

HttpError Transfer::failure_of(CURLcode code) const {
  if (body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return error(fmt::format("the answer is larger than {} bytes", max_body.value_or(0)));
  }
  if (!refused_origin.empty()) {
    return error(fmt::format("redirected to another origin ({}), which is not followed with the request's credentials",
                             refused_origin));
  }
  std::string text = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(code));
  return error(strip_queries(std::move(text)), code == CURLE_OPERATION_TIMEDOUT);
}

std::string origin_of(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return {};
  std::string scheme(u->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string host(u->encoded_host());
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port = u->has_port() ? std::string(u->port()) : scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + host + ":" + port;
}

std::expected<std::shared_ptr<Transfer>, HttpError> make_transfer(const HttpRequest& req, bool streaming,
                                                                 std::shared_ptr<CurlShare> share) {
  auto t = std::make_shared<Transfer>();
  t->share = std::move(share);
  t->context = req.method + " " + safe_url(req.url);
  if (!req.unix_socket.empty()) t->context += " via " + req.unix_socket;
  t->streaming = streaming;
  t->hold_unread = req.hold_unread;
  t->follow = req.follow_redirects;
  t->max_body = req.max_body;
  if (!is_token(req.method)) return std::unexpected(t->error("the method is not a valid token"));
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name) || has_line_break(value)) {
      return std::unexpected(t->error("a request header has an invalid name or a line break in its value"));
    }
  }
  if (req.stay_on_origin) {
    t->origin = origin_of(req.url);
    if (t->origin.empty()) return std::unexpected(t->error("the URL has no origin"));
  }

  t->easy = curl_easy_init();
  if (!t->easy) return std::unexpected(t->error("no memory for a transfer"));
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_SHARE, t->share->get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf.data());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never downgrades an https request to cleartext: its headers (the agent's
  // credentials among them) would travel unencrypted.
  const bool is_https = req.url.size() >= 8 && strncasecmp(req.url.c_str(), "https://", 8) == 0;
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, is_https ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (!t->origin.empty()) {
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &prereq_cb);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // TLS 1.2 at least, whatever the system's OpenSSL configuration allows.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (req.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, req.timeout->count())));
  // An announced length over the bound fails before the body is read.
  if (req.max_body && !streaming) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*req.max_body));
  if (!req.unix_socket.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  if (req.body) t->request_body = *req.body;
  bool has_body = req.body.has_value();
  if (req.method == "GET" && !has_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD" && !has_body) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    has_body = true;
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (has_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.c_str());
  }

  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : req.headers) {
    has_content_type |= iequals(name, "content-type");
    has_expect |= iequals(name, "expect");
    // "Name;" is curl's spelling of a header with an empty value ("Name:" would remove it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // No form content type the caller did not ask for, and no 100-continue round trip.
  if (has_body && !has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

}  // namespace orvelan::net::detail
