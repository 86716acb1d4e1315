// The processing status summary over every document status record.
#include "common/regex.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/doc_status.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill {

using common::Value;

namespace {

// Judged by the ending alone, so "scan.png" counts as an image whatever stands before the dot.
bool is_image_name(const std::string &name) {
    static const char *const endings[] = {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".svg", ".webp"};
    for (const char *e : endings)
        if (common::text::ends_with(name, e)) return true;
    return false;
}

bool is_page_image_name(const std::string &name) {
    // \d as Python's str patterns read it: any decimal digit (the regex is in UCP mode).
    static const common::regex::Regex pattern(R"(^[a-f0-9]+_page_\d+_\d+\.)");
    // Compiled once, on the first call. It finds names such as "3fa9_page_2_1.tiff", whose ending
    // the image list above does not hold.
    return pattern.match(common::regex::Subject(name)).has_value();
}

// A step by what it means for the summary. "save" is written before a chunk is
// stored and "processing" while a page run is going, so both are work in
// progress; "completed" ends a page run.
enum class Group { COMPLETED, PROCESSING, FAILED, NONE };

// NONE covers a step that is not text and a step with an unlisted name. Such a record is still
// listed and counted in the total, but in none of the three counters.
Group group_of(const Value &step) {
    if (!step.is_string()) return Group::NONE;
    const auto &s = step.get_ref<const std::string &>();
    if (s == "done" || s == "completed") return Group::COMPLETED;
    if (s == "embedding" || s == "extract" || s == "preprocess" || s == "split" || s == "metadata" || s == "save" ||
        s == "processing")
        return Group::PROCESSING;
    if (s == "error") return Group::FAILED;
    return Group::NONE;
}

}  // namespace

Value summarize_doc_statuses(const std::optional<std::string> &init_user_id,
                             const std::vector<std::optional<std::string>> &values) {
    Value documents = Value::array();
    int64_t completed = 0, processing = 0, failed = 0;
    for (const auto &raw : values) {
        // A nil reply from Redis arrives here as nullopt. It is passed over without a log line,
        // unlike a record that fails to parse.
        if (!raw || raw->empty()) continue;
        // One record that cannot be read is left out (and said so), never the
        // whole summary: every user would otherwise lose it.
        Value record;
        // Declared outside the try because the counting happens after it. A record that throws
        // therefore never reaches a counter.
        Group group = Group::NONE;
        try {
            if (!common::text::is_valid_utf8(*raw))
                throw common::UnicodeDecodeError("'utf-8' codec can't decode a status record");
            record = common::loads(*raw);
            if (!record.is_object()) throw common::TypeError("status record is not a JSON object");
            std::string filename;
            if (auto it = record.find("filename"); it != record.end()) {
                if (!it->is_string()) throw common::TypeError("status record filename is not text");
                filename = it->get<std::string>();
            }
            // Images leave before any counting, so they do not affect the totals. A record without
            // a filename keeps the empty string, matches neither test and stays.
            if (is_image_name(filename) || is_page_image_name(filename)) continue;
            // A record that names its owner is shown to that owner only.
            if (init_user_id && !init_user_id->empty()) {
                auto it = record.find("user_id");
                // A record with no user_id, or an empty one, is shown to everybody. One whose
                // user_id is not text, a number or null for instance, is hidden as soon as an init
                // user is set.
                bool own =
                    it == record.end() || (it->is_string() && (it->get_ref<const std::string &>().empty() ||
                                                               it->get_ref<const std::string &>() == *init_user_id));
                if (!own) continue;
            }
            auto step = record.find("step");
            // A missing step drops the record through the handler below, while an unknown step
            // value keeps it as NONE.
            if (step == record.end()) throw common::KeyError("'step'");
            group = group_of(*step);
        } catch (const std::exception &e) {
            logger().info(std::string("Skipping unreadable status record: ") + e.what());
            continue;
        }
        switch (group) {
            case Group::COMPLETED:
                ++completed;
                break;
            case Group::PROCESSING:
                ++processing;
                break;
            case Group::FAILED:
                ++failed;
                break;
            case Group::NONE:
                break;
        }
        documents.push_back(std::move(record));
    }
    const auto total = static_cast<int64_t>(documents.size());
    Value counts = Value::object();
    counts["total_documents"] = total;
    // Whatever is neither completed nor failed, NONE records included. With 10 documents, 4
    // completed, 1 failed and 3 processing, 5 remain, 2 of them NONE.
    counts["remaining"] = total - completed - failed;
    counts["processing"] = processing;
    counts["completed"] = completed;
    counts["failed"] = failed;
    // Avoids a division by zero: an empty list reads as fully done. Otherwise 4 completed of 10
    // give 40.0, and failed records hold the figure below 100.
    if (total == 0)
        counts["progress_percentage"] = 100;
    else
        counts["progress_percentage"] = static_cast<double>(completed) / static_cast<double>(total) * 100.0;
    Value out = Value::object();
    // Only PROCESSING records matter here: with none of them the status is "completed", even if
    // some records failed or the list is empty.
    out["status"] = processing > 0 ? "processing" : "completed";
    out["documents"] = std::move(documents);
    out["queue_status"] = std::move(counts);
    return out;
}

Value get_processing_status(const common::redis::Endpoint &endpoint) {
    try {
        common::redis::Client client(endpoint);
        std::optional<std::string> init_user;
        auto user = client.command({"GET", INIT_USER_KEY});
        // Without the key init_user stays unset, which turns the owner filter off.
        if (!user.is_nil()) {
            // Bad bytes here end the whole call with the "error" object, whereas a bad document
            // record is only skipped.
            if (!common::text::is_valid_utf8(user.str))
                throw common::UnicodeDecodeError("'utf-8' codec can't decode rag:init:user_id");
            init_user = user.str;
        }
        auto keys = client.command({"KEYS", std::string(DOC_STATUS_PREFIX) + "*"});
        std::vector<std::optional<std::string>> values;
        values.reserve(keys.elements.size());
        for (const auto &key : keys.elements) {
            auto v = client.command({"GET", key.str});
            // A key can be deleted or expire between KEYS and its GET. The nil reply becomes
            // nullopt, which the summary skips.
            values.push_back(v.is_nil() ? std::nullopt : std::optional<std::string>(v.str));
        }
        return summarize_doc_statuses(init_user, values);
    } catch (const std::exception &e) {
        Value out = Value::object();
        out["status"] = "error";
        out["message"] = e.what();
        return out;
    }
}

}  // namespace docmill
