// The batch run over fake collaborators: change detection against stored
// timestamps, the store's refusal, and the one terminal report per entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/errors.hpp"
#include "plugins/rag/docmill/processor/batch/batch_ingest.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

namespace fs = std::filesystem;
using docmill::batch::Value;
namespace bt = docmill::batch;

namespace {

// Scripted answers for everything the run asks of its host. The path decides whether reading
// succeeds, and the image descriptions are kept for the test to look at.
class FakeHost final : public bt::BatchHost {
  public:
    docmill::extract::ExtractResult extract_text(const std::string &path) override {
        // The path is the trigger: any file with "boom" in it fails in the reading step, before
        // there is a chunk to store.
        if (path.find("boom") != std::string::npos) throw common::RuntimeError("reader exploded");
        // The marker at the end matters: it makes the run ask for an image vector although
        // fresh_settings() answers "no" to image embeddings.
        return docmill::extract::TextResult{"Market growth plan for the customers of this report section. [이미지 1]"};
    }
    Value chunking_strategy() override { return "default"; }
    double relevance_score(const std::string &) override { return 0.05; }
    std::string original_modification_date(const std::string &) override { return "2024-01-01T00:00:00+00:00"; }
    Value enhanced_embedding(const std::string &) override {
        return {{"embedding", {0.5, 0.25}},
                {"questions", Value::array()},
                {"keywords", Value::array()},
                {"topics", Value::array()},
                {"enhanced", false}};
    }
    Value fresh_settings() override {
        return {{"rag_mode", "fast"},
                {"chunking_strategy", "default"},
                {"generate_image_embeddings", "no"},
                {"enable_graphrag", false}};
    }
    bool image_model_ready() override { return true; }
    std::optional<std::vector<double>> image_embedding(const std::string &d) override {
        descriptions.push_back(d);
        return std::vector<double>{1.0};
    }
    void graph_document(const Value &, const std::string &, int64_t) override {}
    void finish_graph(const std::string &) override {}
    // Nothing is returned, so only a throw could stop the run from here; this fake lets every run
    // go to its end.
    void check_cancelled() override {}
    std::vector<std::string> descriptions;
};

// Answers each lookup with the same `stored` version, whatever owner and source are asked for, and
// keeps the versions it accepts. `stored` must be set before the run; left alone, it has no rows.
class FakeStore final : public bt::BatchStore {
  public:
    docmill::ingest::StoredVersion stored;
    std::vector<std::string> replaced;  // "owner|source|rows|previous"
    std::vector<bt::FileVersion> versions;
    bool refuse = false;
    docmill::ingest::StoredVersion stored_version(const std::string &, const std::string &) override { return stored; }
    void replace_file(const bt::FileVersion &v) override {
        // Throws before anything is recorded, so `replaced` and `versions` hold accepted versions
        // only.
        if (refuse) throw common::DatabaseError("chunk two refused");
        replaced.push_back(v.owner + "|" + v.source + "|" + std::to_string(v.rows.size()) + "|" +
                           std::to_string(v.previous.size()));
        versions.push_back(v);
    }
    std::vector<docmill::store::RowVersion> row_versions(const std::string &, const std::string &) override {
        return {};
    }
    int64_t remove_unrewritten(const std::string &, const std::string &,
                               const std::vector<docmill::store::RowVersion> &) override {
        return 0;
    }
};

// A stored version of `n` rows that promise `total` chunks, with these timestamps and stamps.
docmill::ingest::StoredVersion version_of(const std::vector<Value> &timestamps, int64_t total = -1,
                                          std::optional<docmill::ingest::FileStamp> stamp = std::nullopt,
                                          bool registered = true) {
    docmill::ingest::StoredVersion v;
    for (size_t k = 0; k < timestamps.size(); ++k) {
        // Row ids and numbers start at 1, while k starts at 0: the first row is 1, "d_1", 1.
        v.rows.push_back({static_cast<int64_t>(k + 1), "d_" + std::to_string(k + 1), static_cast<int64_t>(k + 1)});
        v.timestamps.push_back(timestamps[k]);
        // Each row gets the same stamp. Without one the run has to fall back on the timestamps.
        v.stamps.push_back(stamp);
    }
    v.count.rows = static_cast<int64_t>(timestamps.size());
    // A negative total means that as many chunks are promised as there are rows. One timestamp
    // with a total of 4 gives a version with 1 of 4 chunks.
    v.count.total_chunks = total < 0 ? v.count.rows : total;
    v.registered = registered;
    return v;
}

// Keeps the published messages in order as parsed JSON and drops the channel name. The parse
// throws on text that is not JSON.
class FakeRedis final : public docmill::RedisOps {
  public:
    std::vector<Value> published;
    void publish(const std::string &, const std::string &message) override {
        published.push_back(Value::parse(message));
    }
    void hset(const std::string &, const std::vector<std::pair<std::string, std::string>> &) override {}
    std::pair<std::string, std::vector<std::string>> scan(const std::string &, const std::string &) override {
        // Cursor "0" ends a Redis scan, so a caller that loops until it sees "0" stops after one
        // call with no keys.
        return {"0", {}};
    }
    std::vector<std::pair<std::string, std::string>> hgetall(const std::string &) override { return {}; }
};

// A temporary directory that lives as long as the object. Paths returned by file() are dead once
// it is destroyed.
class Folder {
  public:
    Folder() {
        // The process id keeps test processes running at the same time apart, and the counter
        // keeps apart the folders made within one process.
        root_ = fs::temp_directory_path() / ("batch-run-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
        fs::create_directories(root_);
    }
    ~Folder() { fs::remove_all(root_); }
    // A file whose modification time is `mtime` (seconds since the epoch).
    std::string file(const std::string &name, time_t mtime) {
        const std::string p = (root_ / name).string();
        // The stream is a temporary, closed at the end of this statement. It has to be closed
        // before the time is set, since a later flush would change the modification time again.
        // The single byte written is the size 1 that the stamps below expect.
        std::ofstream(p) << "x";
        // Access and modification time are both set, in whole seconds, so the file's time in
        // nanoseconds is exactly `mtime` times 1000000000.
        struct utimbuf t {
            mtime, mtime
        };
        ::utime(p.c_str(), &t);
        return p;
    }

  private:
    static inline int next_ = 0;
    fs::path root_;
};

// The ISO text of a Unix time: local wall-clock time without an offset (as
// older rows hold it), or UTC with its offset.
std::string iso(time_t t, bool utc = false) {
    std::tm tm{};
    if (utc)
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    // The longer form, with the offset, takes 25 characters and the closing zero.
    char buf[40];
    std::strftime(buf, sizeof buf, utc ? "%Y-%m-%dT%H:%M:%S+00:00" : "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

}  // namespace

// The batch judges a stored version as single-file ingestion does: whole
// (every promised chunk and the registration), then the file's recorded size
// and modification time, or for rows that record none, instants compared.
TEST(BatchRun, ChangeDetectionAsSingleFileIngestion) {
    const time_t mtime = 1700000000;
    using docmill::ingest::FileStamp;
    // The stamp the file will really have: one byte, and 1700000000 seconds as 1700000000000000000
    // nanoseconds. The cast comes before the multiplication so that it is done in 64 bits.
    const FileStamp same{1, static_cast<int64_t>(mtime) * 1000000000};
    // `skipped` decides which set of checks applies. A null `line` means that the log is not
    // checked for that case.
    struct Case {
        const char *name;
        docmill::ingest::StoredVersion stored;
        bool skipped;
        const char *line;
    } cases[] = {
        {"equal", version_of({Value(iso(mtime))}), true, "Skipping already processed file (not modified): f.txt"},
        {"later stored", version_of({Value(iso(mtime - 10)), Value(iso(mtime + 10))}), true, nullptr},
        {"earlier stored", version_of({Value(iso(mtime - 10))}), false, "Deleting 1 existing chunks for file: f.txt"},
        {"none usable", version_of({Value(nullptr), Value(""), Value(0)}), false,
         "No timestamp found for file, will process: f.txt"},
        {"unparsable", version_of({Value("yesterday"), Value(iso(mtime + 5))}), true, nullptr},
        // Naive and aware timestamps compare as instants, in any zone.
        {"aware later", version_of({Value(iso(mtime + 5, true)), Value(iso(mtime - 50))}), true, nullptr},
        {"aware earlier", version_of({Value(iso(mtime - 5, true))}), false, nullptr},
        // Rows that promise more chunks than are stored, or lack their registration.
        {"incomplete", version_of({Value(iso(mtime + 10))}, 4), false,
         "Stored version is incomplete (1 of 4 chunks stored), will reprocess: f.txt"},
        {"unregistered", version_of({Value(iso(mtime + 10))}, -1, std::nullopt, false), false,
         "Stored version is incomplete (1 of 1 chunks stored, no chat_documents row), will reprocess: f.txt"},
        // A recorded stamp decides, whichever way the clock went.
        {"stamp same, older timestamp", version_of({Value(iso(mtime - 100))}, -1, same), true, nullptr},
        {"stamp of another size", version_of({Value(iso(mtime + 100))}, -1, FileStamp{2, same.mtime_ns}), false,
         nullptr},
        {"stamp of an older time", version_of({Value(iso(mtime + 100))}, -1, FileStamp{1, same.mtime_ns + 7}), false,
         nullptr},
    };
    for (const auto &c : cases) {
        // Folder, host and store are new for each case, so no counts or stored rows carry over
        // from the case before.
        Folder folder;
        const std::string path = folder.file("f.txt", mtime);
        FakeHost host;
        FakeStore store;
        store.stored = c.stored;
        bt::BatchArgs args;
        args.file_paths.push_back({path, path, "str"});
        bt::BatchDeps deps;
        deps.host = &host;
        deps.store = &store;
        docmill_test::LogCapture log;
        Value r = bt::add_documents(args, deps);
        // Copied here, after the run, so the list holds everything the run logged.
        const auto lines = log.messages();
        // The two counts are opposites because each case has stored rows: a file that is processed
        // again counts as updated, not as new.
        EXPECT_EQ(r["skipped_files"], c.skipped ? 1 : 0) << c.name;
        EXPECT_EQ(r["updated_files"], c.skipped ? 0 : 1) << c.name;
        // An assertion that ends the test, because versions[0] below would be out of range if
        // nothing had been stored.
        ASSERT_EQ(store.replaced.size(), c.skipped ? 0u : 1u) << c.name;
        if (!c.skipped) {
            // The earlier rows go in the new version's transaction, which records the file's stamp.
            EXPECT_EQ(store.versions[0].previous.size(), c.stored.rows.size()) << c.name;
            // The new rows must carry the stamp themselves: it is what the next run compares
            // before it looks at timestamps. The '+' shows that the new timestamp has a UTC
            // offset, unlike the local times older rows may hold.
            const Value &meta = store.versions[0].rows.at(0).metadata;
            EXPECT_EQ(meta["file_size"], 1) << c.name;
            EXPECT_EQ(meta["file_mtime_ns"], same.mtime_ns) << c.name;
            EXPECT_NE(meta["timestamp"].get<std::string>().find('+'), std::string::npos) << c.name;
        }
        if (c.line) EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.name;
        // The bad timestamp is logged and passed over, and the other row, 5 seconds later than the
        // file, still decides for skipping. Only the start of the line is compared, as the rest
        // depends on the parser's message.
        if (std::string(c.name) == "unparsable")
            EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                                   [](const std::string &l) { return l.rfind("Error parsing timestamp: ", 0) == 0; }),
                      lines.end());
    }
}

// Five entries with four outcomes: stored, skipped, failed and not a path. The store has no
// earlier rows for any of them, so the skip of the second "ok.txt" comes from its being repeated
// in the list and not from a timestamp.
TEST(BatchRun, EveryEntryGetsOneTerminalReport) {
    Folder folder;
    const std::string ok = folder.file("ok.txt", 1700000000), boom = folder.file("boom.txt", 1700000000);
    const std::string refused = folder.file("refused.txt", 1700000000);
    FakeHost host;
    FakeStore store;
    FakeRedis redis;
    bt::BatchArgs args;
    // file() creates "gone.txt", but the suffix makes a path that does not exist, in a folder that
    // does.
    for (const auto &p : {ok, ok, folder.file("gone.txt", 0) + ".missing", boom})
        args.file_paths.push_back({p, p, "str"});
    // An entry without a path still counts in the total and as an error, though it publishes
    // nothing.
    args.file_paths.push_back({std::nullopt, "7", "int"});
    bt::BatchDeps deps;
    deps.host = &host;
    deps.store = &store;
    deps.redis = &redis;
    Value r;
    {
        docmill_test::LogCapture log;
        r = bt::add_documents(args, deps);
    }
    // The whole object is compared, so an additional key fails too. New 1, skipped 1 and error 3
    // add up to the total of 5, and the skipped entry is not counted as a success.
    EXPECT_EQ(r, Value({{"total_files", 5},
                        {"new_files", 1},
                        {"skipped_files", 1},
                        {"updated_files", 0},
                        {"success", 1},
                        {"error", 3}}));
    std::vector<std::string> seen;
    // Each message is flattened to "name status progress", so that one comparison covers content,
    // number and order. The percentages are shares of five entries: the first success makes 1 of
    // 5, or 20, which still stands for the repeated and the missing file, and the failure of
    // "boom.txt" reports 2 of 5, or 40.
    for (const auto &m : redis.published)
        seen.push_back(m["filename"].get<std::string>() + " " + m["status"].get<std::string>() + " " +
                       std::to_string(m["progress"].get<int64_t>()));
    // The entry that is no path gets no report: it has no job of its own.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"ok.txt processing 0", "ok.txt completed 100", "ok.txt processing 20",
                                        "ok.txt completed 100", "gone.txt.missing processing 20",
                                        "gone.txt.missing failed 20", "boom.txt processing 20", "boom.txt failed 40"}));
    // The image description names the chunk's page; the image marker asks for a vector with the switch off.
    ASSERT_EQ(host.descriptions.size(), 1u);
    // A search from the end limited to position 0 is a test of the beginning. There is just one
    // description because the repeated file is not processed again and "boom.txt" fails before it
    // has a chunk.
    EXPECT_EQ(host.descriptions[0].rfind("이 문서의 1페이지에 포함된 이미지: Market growth", 0), 0u);

    // A refused store fails the file; nothing is reported as stored.
    store.refuse = true;
    // Emptied so that the indexes below count the messages of the second run only. The host and
    // store are kept, with the refusal now switched on.
    redis.published.clear();
    args.file_paths = {{refused, refused, "str"}};
    {
        docmill_test::LogCapture log;
        r = bt::add_documents(args, deps);
    }
    // Extraction and chunking went well here, so the counts show that success is decided only
    // after the store has accepted the rows.
    EXPECT_EQ(r["error"], 1);
    EXPECT_EQ(r["success"], 0);
    // Guards the index 1 below: one report for the start and one for the end.
    ASSERT_EQ(redis.published.size(), 2u);
    EXPECT_EQ(redis.published[1]["status"], "failed");
    // The text thrown by the store reaches the user's message unchanged, after the file name.
    EXPECT_EQ(redis.published[1]["message"], "파일 처리 실패: refused.txt - chunk two refused");
}
