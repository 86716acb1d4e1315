// The one HTTP client of both modules, on libcurl. Every request has a connect
// time-out and a total time-out (there is no way to wait forever), a cap on
// the response body, a limit on redirects, and only http/https, also after a
// redirect. A non-2xx status is an answer, not an error: the caller decides.
//
// No Python here: a request blocks for up to its total time-out, so callers
// holding the GIL release it around perform()/fetch() and take it back after.
// A Client is one connection cache for one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace common::http {

struct Request {
    std::string method = "GET";                                // GET, HEAD, POST, PUT, DELETE, PATCH ...
    std::string url;                                           // http:// or https:// only
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given, "Name: value"
    std::string body;                                          // sent when not empty (or the method is POST)

    long connect_timeout_ms = 10000;  // both must be positive
    long total_timeout_ms = 30000;
    // A transfer slower than stall_bytes_per_second for stall_seconds fails
    // as a time-out (a per-read time-out for long downloads); 0 switches it off.
    long stall_bytes_per_second = 0;
    long stall_seconds = 0;

    int max_redirects = 5;                   // 0: a redirect is returned as the answer
    std::size_t max_body_bytes = 16u << 20;  // in memory or on disk

    // When set, the body goes to this file instead of Response::body: written
    // under a temporary name beside it and renamed into place only when a 2xx
    // answer arrived whole; for any other outcome no file is left behind.
    std::string download_to;
};

struct Response {
    long status = 0;
    // The final answer's headers (after redirects), names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (any case), if present.
    std::optional<std::string> header(const std::string &name) const;
};

// The answer body was larger than Request::max_body_bytes; nothing of it is
// returned or kept on disk. Python sees an OSError.
struct BodyTooLargeError : common::OSError {
    using common::OSError::OSError;
};

// Errors of perform()/fetch():
//   common::ValueError      bad request (scheme, method, header with a line break, time-out not positive)
//   common::TimeoutError    connect, total or stall time-out
//   BodyTooLargeError       the cap was passed
//   common::OSError         anything else: refused, DNS, TLS, too many redirects, file write
// Messages name the URL without its user info and query string.
class Client {
  public:
    Client();
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Connections are kept between calls on the same Client.
    Response perform(const Request &request);

  private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

// One request on a fresh Client.
Response fetch(const Request &request);

// `text` %-escaped for use as one URL path segment (or query value).
std::string escape(const std::string &text);

}  // namespace common::http
