// Change detection: a file counts as processed only when its stored version is
// whole (every chunk, and its chat_documents row, matched by owner and
// absolute path) and the file is the one that was stored (file_change.hpp);
// anything else is ingested again, and the rows found here are removed in the
// transaction that commits the new version.
//
// A document is its absolute path and its owner: the rows are selected by the
// owner and the indexed base name, then matched by absolute path (the stored
// `source` column, written absolute, or the absolute form of the metadata's
// "full_path"). Another owner's rows of the same path are never touched.
//
// Times are compared as instants: the stored timestamp carries its UTC offset
// (one written without is read in the process's zone), the file's time is an
// instant, so a run in another zone sees the same order.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/datetime.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/ingest/file_change.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/modification_date.hpp"

namespace docmill::ingest {

namespace pg = common::pg;

namespace {

struct Found {
    std::vector<StoredRow> rows;
    std::vector<Value> timestamps;  // null when absent
    StoredCount count;
    bool registered = true;
    RecordedFile recorded;
};

std::optional<int64_t> int_member(const Value &meta, const char *key) {
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

Found stored_version_of(docmill::store::PostgreSQLWrapper &store, const Run &run, const std::string &abs_path,
                        const std::string &base_name) {
    auto conn = store.get_connection();
    Found out;
    try {
        pg::Result res = conn->execute(
            "SELECT id, doc_id, chunk_index, metadata, source, modification_date FROM document_embeddings "
            "WHERE filename = %s AND user_id = %s ORDER BY id",
            {pg::Text(base_name), pg::Text(run.owner)});
        for (size_t r = 0; r < res.rows.size(); ++r) {
            Value meta = res.rows[r][3] ? res.value(r, 3) : Value::object();
            bool same = res.rows[r][4] && *res.rows[r][4] == abs_path;
            if (!same && meta.is_object()) {
                auto fp = meta.find("full_path");
                same = fp != meta.end() && fp->is_string() &&
                       common::paths::abspath(fp->get_ref<const std::string &>()) == abs_path;
            }
            if (!same) continue;
            StoredRow row;
            row.id = common::text::parse_int(res.rows[r][0].value_or("0"));
            row.doc_id = res.rows[r][1].value_or("");
            row.chunk_index = common::text::parse_int(res.rows[r][2].value_or("0"));
            out.rows.push_back(row);
            if (!out.recorded.modification_date && res.rows[r][5]) out.recorded.modification_date = *res.rows[r][5];
            Value ts;
            if (meta.is_object()) {
                if (auto it = meta.find("timestamp"); it != meta.end()) ts = *it;
                auto total = int_member(meta, "total_chunks");
                if (out.count.rows > 0 && total != out.count.total_chunks) out.count.mixed_totals = true;
                out.count.total_chunks = total;
                if (auto kept = int_member(meta, "kept_chunks")) out.count.kept_chunks = kept;
            } else {
                out.count.mixed_totals = true;
            }
            ++out.count.rows;
            out.timestamps.push_back(std::move(ts));
        }
        if (!out.rows.empty()) {
            pg::Result reg = conn->execute(
                "SELECT filesize FROM chat_documents WHERE user_id = %s AND filename = %s AND filepath = %s LIMIT 1",
                {pg::Text(run.owner), pg::Text(base_name), pg::Text(abs_path)});
            out.registered = !reg.rows.empty();
            if (out.registered && reg.rows[0][0]) out.recorded.size = common::text::parse_int(*reg.rows[0][0]);
        }
        conn->commit();
    } catch (...) {
        store.return_connection(conn);
        throw;
    }
    store.return_connection(conn);
    return out;
}

// A stored timestamp as an instant (microseconds since the epoch); one without
// an offset is a wall-clock time of this process's zone.
int64_t instant_of(const IsoTime &t) {
    if (t.offset_us) return t.instant_us();
    const int64_t wall_s = t.wall_us / 1000000 - (t.wall_us % 1000000 < 0 ? 1 : 0);
    const int64_t frac = t.wall_us - wall_s * 1000000;
    std::time_t secs = static_cast<std::time_t>(wall_s);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    tm.tm_isdst = -1;
    const std::time_t local = std::mktime(&tm);
    return static_cast<int64_t>(local) * 1000000 + frac;
}

std::string reason_incomplete(const Found &f) {
    std::string held =
        std::to_string(f.count.rows) + " of " +
        (f.count.total_chunks && !f.count.mixed_totals ? std::to_string(*f.count.total_chunks) : std::string("?")) +
        " chunks stored";
    if (!f.registered) held += ", no chat_documents row";
    return held;
}

}  // namespace

std::optional<std::string> file_change(const struct stat &st, const RecordedFile &recorded) {
    if (recorded.size && *recorded.size != static_cast<int64_t>(st.st_size))
        return "size " + std::to_string(st.st_size) + " bytes, " + std::to_string(*recorded.size) + " recorded";
    if (!recorded.modification_date) return std::nullopt;
    // The same expression the stored value was made with, so an unchanged time
    // gives the same text.
    const double t = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    const std::string here = docmill::store::local_isoformat(t);
    if (here == *recorded.modification_date) return std::nullopt;
    if (recorded.writer_offset_us) {
        common::datetime::DateTime wall =
            common::datetime::from_timestamp_utc(t + static_cast<double>(*recorded.writer_offset_us) / 1e6);
        wall.offset_us.reset();
        if (common::datetime::isoformat(wall) == *recorded.modification_date) return std::nullopt;
    }
    return "modification time " + here + ", " + *recorded.modification_date + " recorded";
}

bool stored_document_complete(const StoredCount &c) {
    if (c.rows == 0 || c.mixed_totals || !c.total_chunks) return false;
    return c.rows == *c.total_chunks || (c.kept_chunks && c.rows == *c.kept_chunks);
}

void detect_changes(Run &run) {
    const std::string abs_path = common::paths::abspath(run.file_path);
    const std::string base = common::paths::basename(run.file_path);
    run.is_updated = false;
    Found found;
    try {
        found = stored_version_of(*run.store, run, abs_path, base);
        if (found.rows.empty()) return;
        run.tx.previous = found.rows;
        run.is_updated = true;

        if (!stored_document_complete(found.count) || !found.registered) {
            logger().info("Stored version is incomplete (" + reason_incomplete(found) + "), will reprocess: " + base);
            return;
        }

        struct stat st {};
        if (::stat(abs_path.c_str(), &st) != 0) throw common::NotFoundError(common::errno_message(ENOENT, abs_path));
        const int64_t modified_us =
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + static_cast<int64_t>(st.st_mtim.tv_nsec) / 1000;

        std::optional<int64_t> latest;
        std::optional<IsoTime> latest_text;
        for (const auto &ts : found.timestamps) {
            if (!common::truthy(ts)) continue;
            try {
                if (!ts.is_string()) throw common::TypeError("fromisoformat: argument must be str");
                IsoTime t = parse_isoformat(ts.get<std::string>());
                const int64_t at = instant_of(t);
                if (!latest || at > *latest) {
                    latest = at;
                    latest_text = t;
                }
            } catch (const std::exception &e) {
                logger().info("Error parsing timestamp: " + error_text(e));
            }
        }
        if (latest_text) found.recorded.writer_offset_us = latest_text->offset_us;
        std::optional<std::string> differs;
        if (!latest) {
            logger().info("No timestamp found for file, will process: " + base);
        } else if (modified_us > *latest) {
            // The file's time in the stored timestamp's own form, so the line compares like with like.
            IsoTime shown{modified_us + latest_text->offset_us.value_or(0), latest_text->offset_us};
            if (!latest_text->offset_us) shown.wall_us = modified_us + (latest_text->wall_us - *latest);
            logger().info("File was modified since last embedding (" + iso_str(shown) + " > " + iso_str(*latest_text) +
                          "), will reprocess: " + base);
        } else if ((differs = file_change(st, found.recorded))) {
            logger().info("File differs from its stored version (" + *differs + "), will reprocess: " + base);
        } else {
            logger().info("Skipping already processed file (not modified): " + base);
            run.tx.previous.clear();
            run.is_updated = false;
            Value r = Value::object();
            r["status"] = "success";
            r["message"] = "File already processed and not modified";
            r["file_path"] = run.file_path;
            r["skipped"] = true;
            r["user_id"] = run.owner;
            throw EarlyResult{std::move(r)};
        }
    } catch (const EarlyResult &) {
        throw;
    } catch (const std::exception &e) {
        // Processed again; whatever was found goes when the new version commits.
        logger().info("Error checking file metadata: " + error_text(e));
    }
}

}  // namespace docmill::ingest
