/*
 * Checks how progress updates are turned into JSON, published and stored in a job's hash, and how
 * a job id is found again from a file name and user. The code under test talks to an in-memory
 * RedisOps that keeps what it is sent and throws on request. An update is published first and
 * written to the hash second, so a failure in the first step leaves the second undone. Errors
 * thrown by the store are expected as a log line and not as an exception. Times come from a fixed
 * clock wherever a timestamp is compared.
 */
#include "plugins/rag/docmill/processor/progress.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "tests/cpp/docmill/log_capture.hpp"

using common::Value;
using docmill_test::LogCapture;

namespace {

using Hash = std::vector<std::pair<std::string, std::string>>;

// An in-memory stand-in that records commands and can be told to fail.
struct FakeRedis : docmill::RedisOps {
    std::vector<std::pair<std::string, std::string>> published;
    // Successful writes are kept apart from store, so hgetall doesn't see them; a lookup test has
    // to fill store itself.
    std::vector<std::pair<std::string, Hash>> hsets;
    std::vector<std::string> plain_strings;           // keys holding a string, scanned first
    std::vector<std::pair<std::string, Hash>> store;  // hashes, scanned next in this order
    // Small on purpose of paging: with more than two keys a lookup must follow the cursor to see
    // them all.
    size_t page = 2;                                  // keys per scan step
    // Makes publish and scan throw; hset and hgetall do not look at it.
    bool down = false;
    // Raised before the key is checked, so reads that throw are counted too.
    int hgetalls = 0;

    // Throws before recording, so a failed publish leaves nothing in published.
    void publish(const std::string &channel, const std::string &message) override {
        if (down) throw std::runtime_error("Error 111 connecting to 127.0.0.1:6379. Connection refused.");
        published.emplace_back(channel, message);
    }
    void hset(const std::string &key, const Hash &fields) override {
        for (const auto &k : plain_strings)
            if (k == key) throw std::runtime_error("WRONGTYPE Operation against a key holding the wrong kind of value");
        hsets.emplace_back(key, fields);
    }
    // The cursor is a decimal index into the plain strings followed by the hashes, and "0" both
    // starts and ends a scan. With 8 keys and a page of 2 the cursors run 0, 2, 4, 6 and back to
    // 0. The pattern is checked but filters nothing.
    std::pair<std::string, std::vector<std::string>> scan(const std::string &cursor,
                                                          const std::string &match) override {
        if (down) throw std::runtime_error("down");
        EXPECT_EQ(match, "background_job:*");
        std::vector<std::string> all;
        for (const auto &k : plain_strings) all.push_back(k);
        for (const auto &[k, v] : store) all.push_back(k);
        size_t at = std::stoul(cursor);
        // Both ends are clamped to the key count, so a short last page or an empty store gives a
        // valid range.
        std::vector<std::string> keys(all.begin() + static_cast<long>(std::min(at, all.size())),
                                      all.begin() + static_cast<long>(std::min(at + page, all.size())));
        size_t next = at + page >= all.size() ? 0 : at + page;
        return {std::to_string(next), keys};
    }
    // An unknown key gives an empty hash, the same answer as a stored hash without fields.
    Hash hgetall(const std::string &key) override {
        ++hgetalls;
        for (const auto &k : plain_strings)
            if (k == key) throw std::runtime_error("WRONGTYPE Operation against a key holding the wrong kind of value");
        for (const auto &[k, v] : store)
            if (k == key) return v;
        return {};
    }
};

// Builds the time in the machine's own zone, so the expected local strings hold wherever the tests
// run. tm counts years from 1900 and months from 0, and tm_isdst = -1 leaves daylight saving to
// mktime. Microseconds are added afterwards because time_t is turned into whole seconds.
std::chrono::system_clock::time_point local_time_point(int y, int mo, int d, int h, int mi, int s, int micro) {
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micro);
}

// The progress stays a Value so that 33 and 33.0 remain different. A missing job id and an empty
// one can both be passed.
docmill::ProgressUpdate update(Value progress, std::optional<std::string> job = "job-42") {
    return {job, "보고서.pdf", "processing", std::move(progress), "파일 처리 중... (1/3)", std::string("u1")};
}

}  // namespace

// The fraction is left out when it is zero and otherwise padded to six digits: 1 microsecond
// becomes .000001.
TEST(Progress, TimestampsAsIsoformat) {
    EXPECT_EQ(docmill::local_isoformat(local_time_point(2025, 3, 4, 9, 5, 7, 250000)), "2025-03-04T09:05:07.250000");
    EXPECT_EQ(docmill::local_isoformat(local_time_point(2025, 3, 4, 9, 5, 7, 0)), "2025-03-04T09:05:07");
    EXPECT_EQ(docmill::local_isoformat(local_time_point(2025, 12, 31, 23, 59, 59, 1)), "2025-12-31T23:59:59.000001");
}

TEST(Progress, MessageBytesAsJsonDumps) {
    auto u = update(33);
    u.message = "파 \"q\" \\ \n😀";
    EXPECT_EQ(docmill::progress_message_json(u, "2025-03-04T09:05:07"),
              R"({"jobId": "job-42", "filename": "\ubcf4\uace0\uc11c.pdf", "status": "processing", "progress": 33, )"
              R"("message": "\ud30c \"q\" \\ \n\ud83d\ude00", "userId": "u1", "timestamp": "2025-03-04T09:05:07"})");
    // A float keeps its ".0", and absent ids are written as null instead of being dropped.
    auto f = update(33.0, std::nullopt);
    f.user_id.reset();
    std::string json = docmill::progress_message_json(f, "t");
    EXPECT_NE(json.find(R"("jobId": null)"), std::string::npos);
    EXPECT_NE(json.find(R"("progress": 33.0)"), std::string::npos);
    EXPECT_NE(json.find(R"("userId": null)"), std::string::npos);
}

TEST(Progress, PublishesAndWritesTheJobHash) {
    FakeRedis r;
    auto clock = [] { return local_time_point(2025, 3, 4, 9, 5, 7, 0); };
    LogCapture log;
    docmill::publish_progress_update(&r, update(33), clock);
    docmill::publish_progress_update(&r, update(12.5, ""), clock);
    docmill::publish_progress_update(&r, update(1, std::nullopt), clock);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"INFO: 📡 진행 상황 전송: 보고서.pdf - 33% (파일 처리 중... (1/3))",
                                        "INFO: 📡 진행 상황 전송: 보고서.pdf - 12.5% (파일 처리 중... (1/3))",
                                        "INFO: 📡 진행 상황 전송: 보고서.pdf - 1% (파일 처리 중... (1/3))"}));
    ASSERT_EQ(r.published.size(), 3u);
    EXPECT_EQ(r.published[0].first, "websocket:job-status");
    ASSERT_EQ(r.hsets.size(), 1u);  // an empty or missing job id touches no hash
    EXPECT_EQ(r.hsets[0].first, "background_job:job-42");
    // Progress is stored as text, and the fields are compared in this order.
    EXPECT_EQ(r.hsets[0].second, (Hash{{"status", "processing"},
                                       {"progress", "33"},
                                       {"message", "파일 처리 중... (1/3)"},
                                       {"updatedAt", "2025-03-04T09:05:07"}}));
}

TEST(Progress, FailuresAreLoggedOnce) {
    {
        FakeRedis r;
        // publish is the first call to fail, which is why no hash write follows.
        r.down = true;
        LogCapture log;
        docmill::publish_progress_update(&r, update(5));
        const std::string expected =
            "INFO: ⚠️ 진행 상황 전송 실패: Error 111 connecting to 127.0.0.1:6379. Connection refused.";
        EXPECT_EQ(log.lines(), std::vector<std::string>{expected});
        EXPECT_TRUE(r.hsets.empty());
    }
    {
        FakeRedis r;
        r.plain_strings = {"background_job:job-42"};
        LogCapture log;
        docmill::publish_progress_update(&r, update(5));
        EXPECT_EQ(r.published.size(), 1u);  // the message went out before the hash failed
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "INFO: ⚠️ 진행 상황 전송 실패: WRONGTYPE Operation against a key "
                                   "holding the wrong kind of value"});
    }
    LogCapture log;
    // A null store is accepted: both functions return quietly and log nothing.
    docmill::publish_progress_update(nullptr, update(5));
    EXPECT_EQ(docmill::get_job_id_for_file(nullptr, "a", "b"), std::nullopt);
    EXPECT_TRUE(log.lines().empty());
}

TEST(Progress, JobLookup) {
    FakeRedis r;
    auto job = [](std::string f, std::string u, std::string t) {
        return Hash{{"filename", std::move(f)}, {"userId", std::move(u)}, {"type", std::move(t)}};
    };
    // Each of the first five entries misses on one point: the type, the letter case, a trailing
    // blank, no userId, or no fields at all. With job-1 that makes the six reads counted below;
    // job-2 matches as well but comes later.
    r.store = {{"background_job:other-type", job("a.pdf", "u1", "report")},
               {"background_job:case", job("A.pdf", "u1", "rag-upload")},
               {"background_job:blank", job("a.pdf ", "u1", "rag-upload")},
               {"background_job:no-user", {{"filename", "a.pdf"}, {"type", "rag-upload"}}},
               {"background_job:vanished", {}},
               {"background_job:job-1", job("a.pdf", "u1", "rag-upload")},
               {"background_job:job-2", job("a.pdf", "u1", "rag-upload")},
               {"background_job:xbackground_job:y", job("b.pdf", "u1", "rag-upload")}};
    EXPECT_EQ(docmill::get_job_id_for_file(&r, "a.pdf", "u1"), "job-1");
    EXPECT_EQ(r.hgetalls, 6);  // stops at the first match
    // The prefix is removed wherever it occurs in the key, not just at the front, which leaves
    // "xy".
    EXPECT_EQ(docmill::get_job_id_for_file(&r, "b.pdf", "u1"), "xy");
    EXPECT_EQ(docmill::get_job_id_for_file(&r, "a.pdf", "U1"), std::nullopt);

    // A plain string under the prefix met before any match hides the job.
    FakeRedis t;
    t.plain_strings = {"background_job:text"};
    t.store = {{"background_job:job-9", job("c.pdf", "u", "rag-upload")}};
    // One key per step puts the plain string alone in the first step and job-9 in the second. The
    // failed read ends the lookup instead of being skipped.
    t.page = 1;
    FakeRedis empty;
    {
        LogCapture log;
        // Finding no job is an ordinary result, so unlike the failed read below it logs nothing.
        EXPECT_EQ(docmill::get_job_id_for_file(&empty, "c.pdf", "u"), std::nullopt);
        EXPECT_TRUE(log.lines().empty());
    }
    LogCapture log;
    EXPECT_EQ(docmill::get_job_id_for_file(&t, "c.pdf", "u"), std::nullopt);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"INFO: ⚠️ job_id 조회 실패: WRONGTYPE Operation against a key holding "
                                       "the wrong kind of value"});
}
