/*
 * Sends Redis commands over hiredis and copies the replies into plain Reply values. A Client
 * connects, sets its time-out and selects the database in its constructor; command() then runs one
 * request at a time. An I/O failure marks the client broken for good, and thread_client() replaces
 * it on its next call. The default endpoint is shared by the process under a mutex, while kept
 * connections are per thread and need no lock.
 */
#include "common/redis/client.hpp"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>

namespace common::redis {

namespace {

std::mutex &endpoint_mu() {
    // Allocated and not freed, so threads still running at process exit do not meet a destroyed
    // mutex; the endpoint below is held the same way.
    static auto *mu = new std::mutex();
    return *mu;
}

Endpoint &endpoint_slot() {
    static auto *e = new Endpoint();
    return *e;
}

timeval to_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

std::string where(const Endpoint &e) { return e.host + ":" + std::to_string(e.port); }

Reply convert(const redisReply *r) {
    Reply out;
    switch (r->type) {
        case REDIS_REPLY_STRING:
            out.type = Reply::Type::STRING;
            // Copied by length, since a reply may contain zero bytes.
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_STATUS:
            out.type = Reply::Type::STATUS;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_INTEGER:
            out.type = Reply::Type::INTEGER;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.type = Reply::Type::ARRAY;
            out.elements.reserve(r->elements);
            for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
            break;
        // A reply type without a case above also becomes NIL.
        default:
            out.type = Reply::Type::NIL;
    }
    return out;
}

}  // namespace

Endpoint default_endpoint() {
    std::lock_guard lock(endpoint_mu());
    return endpoint_slot();
}

void set_default_endpoint(const Endpoint &endpoint) {
    std::lock_guard lock(endpoint_mu());
    endpoint_slot() = endpoint;
}

Client::Client(const Endpoint &endpoint) : endpoint_(endpoint) {
    ctx_ = redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, to_timeval(endpoint.connect_timeout));
    if (!ctx_) throw ConnectionError("Error connecting to " + where(endpoint) + ": out of memory");
    if (ctx_->err) {
        // The message is built before redisFree, because errstr lives inside the context. The
        // destructor does not run when a constructor throws, so each failure path here frees the
        // context itself.
        std::string msg = "Error connecting to " + where(endpoint) + ". " + ctx_->errstr + ".";
        const bool timed_out = std::string_view(ctx_->errstr).find("timed out") != std::string_view::npos;
        redisFree(ctx_);
        ctx_ = nullptr;
        if (timed_out) throw TimeoutError(msg);
        throw ConnectionError(msg);
    }
    // Set before SELECT, so that command is already bound by the time-out.
    if (redisSetTimeout(ctx_, to_timeval(endpoint.command_timeout)) != REDIS_OK) {
        redisFree(ctx_);
        ctx_ = nullptr;
        throw ConnectionError("Error setting the command time-out for " + where(endpoint));
    }
    // A new connection starts in database 0, so SELECT is sent for other numbers alone.
    if (endpoint.db != 0) {
        try {
            command({"SELECT", std::to_string(endpoint.db)});
        } catch (...) {
            redisFree(ctx_);
            ctx_ = nullptr;
            throw;
        }
    }
}

Client::~Client() {
    if (ctx_) redisFree(ctx_);
}

bool Client::usable() const { return ctx_ && !broken_; }

Reply Client::command(const std::vector<std::string> &argv) {
    if (!usable()) throw ConnectionError("Connection to " + where(endpoint_) + " is closed.");
    std::vector<const char *> args;
    std::vector<size_t> lens;
    args.reserve(argv.size());
    lens.reserve(argv.size());
    for (const auto &a : argv) {
        args.push_back(a.data());
        lens.push_back(a.size());
    }
    auto *raw =
        static_cast<redisReply *>(redisCommandArgv(ctx_, static_cast<int>(argv.size()), args.data(), lens.data()));
    if (!raw) {
        // After a time-out the late answer could still arrive and be taken for the reply to the
        // next command, so the connection is given up.
        broken_ = true;
        const std::string what = "Error while talking to " + where(endpoint_) + ": ";
        if (ctx_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK))
            throw TimeoutError(what + "Timeout reading from " + where(endpoint_));
        throw ConnectionError(what + (ctx_->errstr[0] ? ctx_->errstr : "connection lost"));
    }
    std::unique_ptr<redisReply, void (*)(void *)> reply(raw, freeReplyObject);
    // An error reply leaves the connection in step, so the client stays usable.
    if (reply->type == REDIS_REPLY_ERROR) throw ResponseError(std::string(reply->str, reply->len));
    return convert(reply.get());
}

namespace {

std::optional<Client> &thread_slot() {
    // One slot per thread, freed with the thread.
    thread_local std::optional<Client> slot;
    return slot;
}
}  // namespace

Client &thread_client(const Endpoint &endpoint) {
    auto &slot = thread_slot();
    // Endpoint equality covers the time-outs too, so changing one reconnects. The slot is emptied
    // first; if connecting throws, it stays empty and the next call tries again.
    if (!slot || !slot->usable() || !(slot->endpoint() == endpoint)) {
        slot.reset();
        slot.emplace(endpoint);
    }
    return *slot;
}

void drop_thread_client() { thread_slot().reset(); }

}  // namespace common::redis
