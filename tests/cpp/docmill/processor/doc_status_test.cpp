/*
 * Checks both ends of the document status records: the JSON text and key written for one document,
 * and the summary built from many stored records. Writing is compared as exact text, with the time
 * passed in so that it is fixed. The summary tests build records with a small helper, hand them
 * over as optional strings, and compare counts, progress and status.
 */
#include "plugins/rag/docmill/processor/doc_status.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using common::Value;

namespace {

// Turns a local date and time into a clock value, so the expected timestamps, which carry no zone,
// hold in any time zone. tm counts years from 1900 and months from 0, and -1 lets mktime decide on
// summer time. Microseconds are added afterwards because tm has no field for them.
std::chrono::system_clock::time_point at_local(int y, int mo, int d, int h, int mi, int s, int us) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(us);
}

TEST(DocStatusRecord, MembersOrderEscapesAndTimestamps) {
    const auto whole = at_local(2024, 5, 2, 14, 3, 7, 0);
    const auto later = at_local(2024, 5, 2, 14, 3, 7, 120);
    struct Case {
        Value filename;
        std::string step;
        std::optional<std::string> label;
        std::optional<Value> extra;
        std::chrono::system_clock::time_point now;
        std::string want;
    };
    // An absent or empty label falls back to the step. Extra members are merged last: step takes
    // the new value in its old place, and new keys follow at the end. The fraction appears only
    // when it is not zero and has six digits, 120 microseconds giving .000120. Progress is current
    // over total, 3 of 12 giving 0.25, and stays floating at 1.0.
    const std::vector<Case> cases = {
        {"a.txt", "queue", "준비", std::nullopt, whole,
         R"({"filename": "a.txt", "step": "queue", "step_label": "\uc900\ube44", "timestamp": "2024-05-02T14:03:07"})"},
        {"a.txt", "done", std::string(), Value::object(), later,
         R"({"filename": "a.txt", "step": "done", "step_label": "done", "timestamp": "2024-05-02T14:03:07.000120"})"},
        {"a.txt", "save", std::nullopt, docmill::chunk_progress(3, 12), whole,
         R"({"filename": "a.txt", "step": "save", "step_label": "save", "timestamp": "2024-05-02T14:03:07", )"
         R"("chunk_current": 3, "chunk_total": 12, "progress": 0.25})"},
        {"a.txt", "save", "x", Value::object({{"step", "other"}, {"z", 1}}), whole,
         R"({"filename": "a.txt", "step": "other", "step_label": "x", "timestamp": "2024-05-02T14:03:07", "z": 1})"},
        {7, "queue", std::nullopt, docmill::chunk_progress(12, 12), whole,
         R"({"filename": 7, "step": "queue", "step_label": "queue", "timestamp": "2024-05-02T14:03:07", )"
         R"("chunk_current": 12, "chunk_total": 12, "progress": 1.0})"},
        {"😀.md", "error", "오류", Value::object({{"error_msg", "a\"b"}}), whole,
         R"({"filename": "\ud83d\ude00.md", "step": "error", "step_label": "\uc624\ub958", )"
         R"("timestamp": "2024-05-02T14:03:07", "error_msg": "a\"b"})"},
    };
    for (const auto &c : cases) {
        // A null pointer means no extra members; the empty object of the second case has the same
        // effect.
        EXPECT_EQ(docmill::doc_status_json(c.filename, c.step, c.label, c.extra ? &*c.extra : nullptr, c.now), c.want);
    }
    // The name enters the key as it is: the number without quotes, the blank unescaped.
    EXPECT_EQ(docmill::doc_status_key(Value(7)), "rag:status:7");
    EXPECT_EQ(docmill::doc_status_key(Value("a b.txt")), "rag:status:a b.txt");
}

// Without a user the record has no user_id at all, which is different from an empty one.
std::string rec(const std::string &name, const std::string &step, const std::optional<std::string> &user = {}) {
    Value v = Value::object({{"filename", name}, {"step", step}});
    if (user) v["user_id"] = *user;
    return common::dumps(v);
}

TEST(DocStatusSummary, GroupsFiltersAndProgress) {
    struct Case {
        const char *name;
        std::optional<std::string> user;
        std::vector<std::optional<std::string>> values;
        // remaining covers waiting and processing documents together, so total is remaining plus
        // completed plus failed.
        int64_t total, remaining, processing, completed, failed;
        Value progress;
        const char *status;
    };
    // Progress is completed over total: one done of four gives 25.0, and a failed document stays
    // in the total. The status follows the processing count, so two waiting documents give
    // completed. Done with a capital counts as waiting. Among the left-out names, two of five
    // named records drop out, as do the null and the empty value. The filter for bob counts three
    // of five records, so it also admits some that do not name him; an empty user filters nothing.
    const std::vector<Case> cases = {
        {"empty", {}, {}, 0, 0, 0, 0, 0, Value(100), "completed"},
        {"done error",
         {},
         {rec("a", "done"), rec("b", "completed"), rec("c", "error")},
         3,
         0,
         0,
         2,
         1,
         Value(2.0 / 3.0 * 100.0),
         "completed"},
        // "save" is written before a chunk is stored, "processing" while pages run.
        {"in progress",
         {},
         {rec("a", "done"), rec("b", "save"), rec("c", "processing"), rec("d", "queue")},
         4,
         3,
         2,
         1,
         0,
         Value(25.0),
         "processing"},
        {"one done", {}, {rec("a", "done")}, 1, 0, 0, 1, 0, Value(100.0), "completed"},
        {"only waiting", {}, {rec("a", "queue"), rec("b", "Done")}, 2, 2, 0, 0, 0, Value(0.0), "completed"},
        {"names left out",
         {},
         {rec("scan.png", "done"), rec("cafe01_page_3_12.md", "done"), rec("scan.PNG", "done"),
          rec("CAFE01_page_3_12.md", "done"), rec("cafe01_page_3.md", "error"), std::nullopt, std::string()},
         3,
         0,
         0,
         2,
         1,
         Value(2.0 / 3.0 * 100.0),
         "completed"},
        {"user filter",
         "bob",
         {rec("a", "done", "bob"), rec("b", "done", ""), rec("c", "done"), rec("d", "done", "eve"),
          R"({"filename": "e", "step": "done", "user_id": null})"},
         3,
         0,
         0,
         3,
         0,
         Value(100.0),
         "completed"},
        {"no filter",
         "",
         {rec("a", "done", "bob"), rec("d", "split", "eve")},
         2,
         1,
         1,
         1,
         0,
         Value(50.0),
         "processing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Value s = docmill::summarize_doc_statuses(c.user, c.values);
        const Value &q = s["queue_status"];
        EXPECT_EQ(s["status"], c.status);
        EXPECT_EQ(q["total_documents"], c.total);
        EXPECT_EQ(q["remaining"], c.remaining);
        EXPECT_EQ(q["processing"], c.processing);
        EXPECT_EQ(q["completed"], c.completed);
        EXPECT_EQ(q["failed"], c.failed);
        // Reading both as double would make 100 and 100.0 equal, so the number type is compared
        // too: integer 100 for no documents, floating otherwise.
        EXPECT_EQ(q["progress_percentage"].is_number_integer(), c.progress.is_number_integer());
        EXPECT_EQ(q["progress_percentage"].get<double>(), c.progress.get<double>());
        EXPECT_EQ(s["documents"].size(), static_cast<size_t>(c.total));
    }
}

// A record that cannot be read is left out; the others are still summarised
// (one bad record must not take the summary from every user).
TEST(DocStatusSummary, UnreadableRecordsAreSkipped) {
    // Each value breaks one condition: valid JSON, an object, a file name that is text (null and a
    // number both fail), a step, valid UTF-8.
    const std::vector<std::optional<std::string>> bad = {
        std::string("not json"),
        std::string("[1, 2]"),
        std::string(R"({"filename": null, "step": "done"})"),
        std::string(R"({"filename": 7, "step": "done"})"),
        std::string(R"({"filename": "a"})"),
        std::string("{\"filename\": \"\xff\", \"step\": \"done\"}"),
    };
    for (const auto &value : bad) {
        // The readable record comes first and must be the one that survives in each round.
        Value s = docmill::summarize_doc_statuses(std::nullopt, {rec("ok", "done"), value});
        EXPECT_EQ(s["documents"].size(), 1u) << *value;
        EXPECT_EQ(s["queue_status"]["completed"], 1) << *value;
    }
}

}  // namespace
