// Job progress of batch ingestion over the host's Redis: the ProgressMessage on
// the job-status channel, the fields of the job hash, and the lookup of a
// file's upload job. Failures are logged and swallowed; job progress never
// disturbs ingestion.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace docmill {

// The four commands used, over whatever client the host holds. Replies are
// text; a failure is thrown as any std::exception whose what() is the text to log.
class RedisOps {
  public:
    virtual ~RedisOps() = default;
    virtual void publish(const std::string &channel, const std::string &message) = 0;
    // One HSET with every pair, in order.
    virtual void hset(const std::string &key, const std::vector<std::pair<std::string, std::string>> &fields) = 0;
    // One SCAN step with MATCH and the server's default COUNT.
    virtual std::pair<std::string, std::vector<std::string>> scan(const std::string &cursor,
                                                                  const std::string &match) = 0;
    // HGETALL; an empty vector for a key that holds nothing.
    virtual std::vector<std::pair<std::string, std::string>> hgetall(const std::string &key) = 0;
};

inline constexpr const char *JOB_STATUS_CHANNEL = "websocket:job-status";
inline constexpr const char *JOB_KEY_PREFIX = "background_job:";

struct ProgressUpdate {
    std::optional<std::string> job_id;
    std::string filename;
    std::string status;
    common::Value progress;  // an integer or a float, written as Python writes it
    std::string message;
    std::optional<std::string> user_id;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// datetime.isoformat() of a local time: microseconds only when not zero.
std::string local_isoformat(std::chrono::system_clock::time_point t);

// The published text: json.dumps of the ProgressMessage.
std::string progress_message_json(const ProgressUpdate &update, const std::string &timestamp);

// `redis` null: job progress is off and nothing happens.
void publish_progress_update(RedisOps *redis, const ProgressUpdate &update, const Clock &clock = {});

// The id of the first upload job of `filename` and `user_id`, or none.
std::optional<std::string> get_job_id_for_file(RedisOps *redis, const std::string &filename,
                                               const std::string &user_id);

}  // namespace docmill
