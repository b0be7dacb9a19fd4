// The request and stream face of the HTTP client: a request becomes a transfer on the engine,
// and its outcome (a whole response, or a stream's opening and then its pieces) is awaited here.
#include "net/http_client.hpp"

#include <fmt/format.h>

#include <cctype>

#include "net/curl_engine.hpp"

namespace orvelan::net {
namespace {

using detail::CurlEngine;
using detail::OpenResult;
using detail::Pending;
using detail::ReadResult;
using detail::Transfer;

// Lower-cases each byte through unsigned char so that bytes above 127 stay in tolower's defined
// range, and fails at once on unequal lengths; header lookup relies on it, so "Content-Type"
// matches "content-type".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The execution context behind an executor. It is stored in each Pending as its `ctx`, so that
// when a run time ends the engine can tell its own waiters from those of other run times.
asio::execution_context* context_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// Holds the engine and the transfer together with the status and headers copied from the open
// result. Destroying it hands the transfer to the engine's close, whether or not the body was read
// to the end.
class CurlStream final : public HttpStream {
 public:
  CurlStream(std::shared_ptr<CurlEngine> engine, std::shared_ptr<Transfer> t, int status, Headers headers)
      : engine_(std::move(engine)), t_(std::move(t)), status_(status), headers_(std::move(headers)) {}
  ~CurlStream() override { engine_->close(std::move(t_)); }

  int status() const override { return status_; }
  const Headers& headers() const override { return headers_; }

  // Each read takes a fresh id from the transfer's counter, which starts at 1, so a cancellation
  // closes only the read it was made for. The cancel handler holds weak pointers and does nothing
  // once the transfer or the engine is gone; otherwise the transfer goes on and only that read
  // ends with an error.
  Task<std::expected<std::optional<std::string>, HttpError>> read_some() override {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    // Copies kept in the coroutine frame: the initiating lambda captures them by reference and
    // runs before the await suspends.
    auto t = t_;
    auto engine = engine_;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ReadResult)>(
        [&ex, &t, &engine](auto handler) {
          std::uint64_t id = t->next_read_id++;
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([w = std::weak_ptr<Transfer>(t), e = std::weak_ptr<CurlEngine>(engine), id](asio::cancellation_type) {
              auto tt = w.lock();
              auto ee = e.lock();
              if (tt && ee) ee->cancel_read(tt, id);
            });
          }
          engine->read(t, Pending<ReadResult>{orvelan::detail::make_resumer<ReadResult>(std::move(handler)), context_of(ex), id});
        },
        asio::use_awaitable);
  }

 private:
  std::shared_ptr<CurlEngine> engine_;
  std::shared_ptr<Transfer> t_;
  int status_;
  Headers headers_;
};

// Starts a transfer and awaits the outcome it reports through `slot_member` (the whole response,
// or the opening of a stream). Cancelling the wait cancels the transfer.
template <typename Result>
Task<Result> run_transfer(asio::any_io_executor ex, std::shared_ptr<CurlEngine> engine, std::shared_ptr<Transfer> t,
                          std::optional<Pending<Result>> Transfer::*slot_member) {
  // `slot_member` picks the waiter field that the engine completes: &Transfer::on_response for
  // request, &Transfer::on_open for open_stream. The waiter is stored before start, so the engine
  // finds it whenever it reports, and its id stays 0 because only reads are told apart by id.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [&ex, &engine, &t, slot_member](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([w = std::weak_ptr<Transfer>(t), e = std::weak_ptr<CurlEngine>(engine)](asio::cancellation_type) {
            auto tt = w.lock();
            auto ee = e.lock();
            if (tt && ee) ee->cancel(tt);
          });
        }
        // The waiter's run time is taken from the handler's own executor, with the caller's
        // executor as the fallback.
        asio::any_io_executor own = asio::get_associated_executor(handler, ex);
        ((*t).*slot_member).emplace(Pending<Result>{orvelan::detail::make_resumer<Result>(std::move(handler)), context_of(own), 0});
        engine->start(t);
      },
      asio::use_awaitable);
}

// The engine a request runs on: the client's, or one of the request's own.
Task<std::shared_ptr<CurlEngine>> engine_for(std::shared_ptr<HttpEngine> engine) {
  // Without a shared engine, a new one is made on the current executor with keep_connections
  // false, so no idle connection outlives the request.
  if (engine) co_return engine->core();
  co_return CurlEngine::create(co_await asio::this_coro::executor, false);
}

}  // namespace

// Linear scan in received order that returns the first match, or nullopt when no name matches.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// An error ends the loop as it is, and an empty optional returns everything gathered. The bound is
// checked before appending: with limit 10, 6 bytes held and a 5-byte piece fail (11 > 10), while a
// 4-byte piece passes at exactly 10.
Task<std::expected<std::string, HttpError>> HttpStream::read_all(std::size_t limit) {
  std::string all;
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) co_return all;
    if (all.size() + (*piece)->size() > limit) {
      co_return std::unexpected(HttpError{fmt::format("response body exceeds {} bytes", limit), false});
    }
    all += **piece;
  }
}

Task<std::expected<HttpResponse, HttpError>> HttpClient::request(HttpRequest req) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Held by this frame: the client handle may go before the request ends.
  std::shared_ptr<CurlEngine> engine = co_await engine_for(engine_);
  // make_transfer may refuse the request, for instance a method or header that could smuggle
  // request lines, before anything reaches the engine.
  auto made = detail::make_transfer(req, false, engine->share());
  if (!made) co_return std::unexpected(made.error());
  co_return co_await run_transfer(ex, engine, std::move(*made), &Transfer::on_response);
}

Task<std::expected<std::unique_ptr<HttpStream>, HttpError>> HttpClient::open_stream(HttpRequest req) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<CurlEngine> engine = co_await engine_for(engine_);
  auto made = detail::make_transfer(req, true, engine->share());
  if (!made) co_return std::unexpected(made.error());
  auto t = std::move(*made);
  // Awaits only the status and headers; the body stays in the transfer for the stream's reads.
  auto opened = co_await run_transfer(ex, engine, t, &Transfer::on_open);
  if (!opened) {
    // No CurlStream exists yet to close the transfer on destruction, so it is closed here.
    engine->close(std::move(t));
    co_return std::unexpected(opened.error());
  }
  co_return std::make_unique<CurlStream>(std::move(engine), std::move(t), opened->first, std::move(opened->second));
}

// Unknown codes give an empty view; every other result is a string literal, so the view stays
// valid.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// {:03} pads to three digits: 404 gives "404 Not Found", 599 gives "599", and 7 gives "007".
std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  if (phrase.empty()) return fmt::format("{:03}", status);
  return fmt::format("{:03} {}", status, phrase);
}

}  // namespace orvelan::net
