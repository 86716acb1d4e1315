/*
 * Reports ingestion progress over Redis and finds the upload job a file belongs to. An update is
 * turned into JSON and published to listeners, then its main fields are written to the job's hash
 * if the job id is known. The lookup goes the other way: it walks the job hashes and compares
 * their fields. The Redis calls run inside try blocks, so a failure ends in a log line.
 */
#include "plugins/rag/docmill/processor/progress.hpp"

#include <cstdio>
#include <ctime>

#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill {

using common::Value;

std::string local_isoformat(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long micro = static_cast<long>(us % 1000000);
    // Division rounds toward zero, so times before 1970 leave a negative rest: -250000
    // microseconds gives second 0 and -250000, corrected to second -1 and 750000.
    if (micro < 0) {
        micro += 1000000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Appended at the end of the first part and padded to six digits: 1500 microseconds becomes
    // ".001500".
    if (micro != 0) std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%06ld", micro);
    return buf;
}

// A missing value becomes JSON null, so `jobId` and `userId` are always present in the message.
static Value optional_text(const std::optional<std::string> &s) { return s ? Value(*s) : Value(nullptr); }

std::string progress_message_json(const ProgressUpdate &update, const std::string &timestamp) {
    Value msg = Value::object();
    msg["jobId"] = optional_text(update.job_id);
    msg["filename"] = update.filename;
    msg["status"] = update.status;
    msg["progress"] = update.progress;
    msg["message"] = update.message;
    msg["userId"] = optional_text(update.user_id);
    msg["timestamp"] = timestamp;
    return common::dumps(msg);
}

static std::chrono::system_clock::time_point now(const Clock &clock) {
    return clock ? clock() : std::chrono::system_clock::now();
}

void publish_progress_update(RedisOps *redis, const ProgressUpdate &update, const Clock &clock) {
    if (!redis) return;
    try {
        // Publishing comes first; if it throws, the hash is not written either.
        redis->publish(JOB_STATUS_CHANNEL, progress_message_json(update, local_isoformat(now(clock))));
        // An empty id is treated like none, as it would write to a key made of the bare prefix.
        // HSET leaves the hash's other fields, such as those the lookup compares, untouched.
        if (update.job_id && !update.job_id->empty()) {
            redis->hset(JOB_KEY_PREFIX + *update.job_id, {{"status", update.status},
                                                          {"progress", common::py_str(update.progress)},
                                                          {"message", update.message},
                                                          {"updatedAt", local_isoformat(now(clock))}});
        }
        logger().info("📡 진행 상황 전송: " + update.filename + " - " + common::py_str(update.progress) + "% (" +
                      update.message + ")");
    } catch (const std::exception &e) {
        logger().info(std::string("⚠️ 진행 상황 전송 실패: ") + e.what());
    }
}

// The result points into `hash` and is valid only while that vector lives; null means the field is
// absent, not empty.
static const std::string *field(const std::vector<std::pair<std::string, std::string>> &hash, std::string_view name) {
    for (const auto &[k, v] : hash)
        if (k == name) return &v;
    return nullptr;
}

std::optional<std::string> get_job_id_for_file(RedisOps *redis, const std::string &filename,
                                               const std::string &user_id) {
    if (!redis) return std::nullopt;
    try {
        std::string cursor = "0";
        // "0" both starts a SCAN and marks its end, hence the test after the body. A step may
        // return no keys and still have a next cursor.
        do {
            auto [next, keys] = redis->scan(cursor, std::string(JOB_KEY_PREFIX) + "*");
            for (const auto &key : keys) {
                // One more request for each key; if one throws, the whole lookup ends with none.
                auto hash = redis->hgetall(key);
                const std::string *f = field(hash, "filename");
                if (!f || *f != filename) continue;
                const std::string *u = field(hash, "userId");
                if (!u || *u != user_id) continue;
                const std::string *t = field(hash, "type");
                if (!t || *t != "rag-upload") continue;
                // With several matching jobs, SCAN order decides, not age. The key
                // "background_job:42" gives "42".
                return common::text::replace_all(key, JOB_KEY_PREFIX, "");
            }
            cursor = std::move(next);
        } while (cursor != "0");
    } catch (const std::exception &e) {
        logger().info(std::string("⚠️ job_id 조회 실패: ") + e.what());
    }
    return std::nullopt;
}

}  // namespace docmill
