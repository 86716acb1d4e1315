// A blocking Redis client over hiredis: commands as argv (no formatting of
// caller text into command strings), connect and command time-outs, and the
// process-wide default endpoint as a seam that tests point at a private server.
//
// One Client is one connection and is not shared between threads; callers that
// want reuse keep one per thread (see thread_client). Callers from Python
// release the GIL around every call.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.hpp"

struct redisContext;

namespace common::redis {

struct Endpoint {
    std::string host = "127.0.0.1";
    int port = 6379;
    int db = 0;
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds command_timeout{30000};

    bool operator==(const Endpoint &) const = default;
};

// The endpoint every caller without one of its own uses: 127.0.0.1:6379 db 0
// until set_default_endpoint changes it (tests, or a host that configures it).
Endpoint default_endpoint();
void set_default_endpoint(const Endpoint &endpoint);

// A failure to reach the server, a broken connection or a time-out.
struct ConnectionError : common::Error {
    using common::Error::Error;
};
// No answer within the endpoint's time-out: the server stalls, and a second
// attempt would wait as long again.
struct TimeoutError : ConnectionError {
    using ConnectionError::ConnectionError;
};
// An error reply of the server to a command (its text as the server gave it).
struct ResponseError : common::Error {
    using common::Error::Error;
};

struct Reply {
    enum class Type { NIL, STRING, INTEGER, ARRAY, STATUS };
    Type type = Type::NIL;
    std::string str;  // STRING and STATUS
    long long integer = 0;
    std::vector<Reply> elements;  // ARRAY

    bool is_nil() const { return type == Type::NIL; }
};

class Client {
  public:
    // Connects and selects the endpoint's database; throws ConnectionError
    // (or ResponseError when SELECT is refused).
    explicit Client(const Endpoint &endpoint = default_endpoint());
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    const Endpoint &endpoint() const { return endpoint_; }
    // False once an I/O error broke the connection; such a client answers
    // every later command with ConnectionError.
    bool usable() const;

    // One command, its arguments sent as they are (binary-safe).
    Reply command(const std::vector<std::string> &argv);

  private:
    Endpoint endpoint_;
    redisContext *ctx_ = nullptr;
    bool broken_ = false;
};

// The calling thread's kept connection to `endpoint`, made on first use and
// remade when the previous one broke or the endpoint changed.
Client &thread_client(const Endpoint &endpoint = default_endpoint());
// Drops the calling thread's kept connection (after a failure).
void drop_thread_client();

}  // namespace common::redis
