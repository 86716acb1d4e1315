/*
 * Writes one JSON status record per file name to Redis. The two update functions build a record
 * with record_head, merge the caller's `extra` over it, serialise it and hand the text to
 * set_record, which sends it over the calling thread's kept connection. owner_extra and
 * chunk_progress build small objects for use as that `extra`. Each write replaces the whole
 * record, so fields from an earlier step are gone unless passed again.
 */
#include "plugins/rag/docmill/processor/doc_status.hpp"

#include "plugins/rag/docmill/processor/progress.hpp"

namespace docmill {

using common::Value;

std::string doc_status_key(const Value &filename) {
    return std::string(DOC_STATUS_PREFIX) +
           (filename.is_string() ? filename.get<std::string>() : common::py_str(filename));
}

namespace {

Value record_head(const Value &filename, const std::string &step, const Value &label,
                  std::chrono::system_clock::time_point now) {
    Value record = Value::object();
    record["filename"] = filename;
    record["step"] = step;
    record["step_label"] = common::truthy(label) ? label : Value(step);
    record["timestamp"] = local_isoformat(now);
    return record;
}

// Sends at most two SETs. A failure of the second one, made outside the try, reaches the caller.
void set_record(const Value &filename, const std::string &text, const common::redis::Endpoint &endpoint) {
    const std::vector<std::string> argv = {"SET", doc_status_key(filename), text};
    // The thread keeps its connection between records; a kept connection that
    // the server dropped meanwhile is replaced once (SET may be repeated
    // safely). A server that did not answer in time is not asked again.
    try {
        common::redis::thread_client(endpoint).command(argv);
        return;
    } catch (const common::redis::TimeoutError &) {
        // After a timeout the reply may still arrive, and on a kept connection it could be taken
        // for the answer to the next command.
        common::redis::drop_thread_client();
        throw;
    } catch (const common::redis::ConnectionError &) {
        common::redis::drop_thread_client();
    }
    common::redis::thread_client(endpoint).command(argv);
}

}  // namespace

std::string doc_status_json(const Value &filename, const std::string &step,
                            const std::optional<std::string> &step_label, const Value *extra,
                            std::chrono::system_clock::time_point now) {
    Value record = record_head(filename, step, step_label ? Value(*step_label) : Value(), now);
    // The merge runs last, so a value in `extra` wins over the head's, "timestamp" included.
    if (extra && extra->is_object())
        for (const auto &[k, v] : extra->items()) record[k] = v;
    return common::dumps(record);
}

Value chunk_progress(int64_t current, int64_t total) {
    Value extra = Value::object();
    extra["chunk_current"] = current;
    extra["chunk_total"] = total;
    // The casts keep the fraction: 3 of 4 gives 0.75, where integer division would give 0. A total
    // of zero or less counts as finished, 1.0.
    extra["progress"] = total > 0 ? static_cast<double>(current) / static_cast<double>(total) : 1.0;
    return extra;
}

void update_doc_status(const Value &filename, const std::string &step, const std::optional<std::string> &step_label,
                       const Value *extra, const common::redis::Endpoint &endpoint) {
    // Serialised first: a record without a JSON form fails before anything is sent.
    set_record(filename, doc_status_json(filename, step, step_label, extra, std::chrono::system_clock::now()),
               endpoint);
}

void update_doc_status_label(const Value &filename, const std::string &step, const Value &step_label,
                             const Value *extra, const common::redis::Endpoint &endpoint) {
    Value record = record_head(filename, step, step_label, std::chrono::system_clock::now());
    if (extra && extra->is_object())
        for (const auto &[k, v] : extra->items()) record[k] = v;
    set_record(filename, common::dumps(record), endpoint);
}

Value owner_extra(const Value &owner) {
    // The null returned here can be passed on as `extra`, since the merge skips whatever is not an
    // object.
    if (!owner.is_string() || owner.get<std::string>().empty()) return Value();
    Value extra = Value::object();
    extra["user_id"] = owner;
    return extra;
}

}  // namespace docmill
