// Change detection: a file counts as processed only when its stored version is
// whole (every chunk, and its chat_documents row, matched by owner and
// absolute path) and the file unchanged since: the same size and modification
// time as its rows record or, for rows that record none, a file not newer than
// their ingestion whose size and modification time are the ones registered
// with it (file_change.hpp). Anything else is ingested again, and the rows
// found here are removed in the transaction that commits the new version. The
// batch ingestion judges its files by the same two functions
// (read_stored_version, judge_stored_version).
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
#include "plugins/rag/docmill/processor/ingest/stored_path.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/modification_date.hpp"

namespace docmill::ingest {

namespace pg = common::pg;

namespace {

std::optional<int64_t> int_member(const Value &meta, const char *key) {
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

constexpr const char *STAMP_SIZE = "file_size";
constexpr const char *STAMP_MTIME = "file_mtime_ns";

std::optional<FileStamp> recorded_stamp(const Value &meta) {
    auto size = int_member(meta, STAMP_SIZE), mtime = int_member(meta, STAMP_MTIME);
    if (!size || !mtime) return std::nullopt;
    return FileStamp{*size, *mtime};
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

std::string reason_incomplete(const StoredVersion &f) {
    std::string held =
        std::to_string(f.count.rows) + " of " +
        (f.count.total_chunks && !f.count.mixed_totals ? std::to_string(*f.count.total_chunks) : std::string("?")) +
        " chunks stored";
    if (!f.registered) held += ", no chat_documents row";
    return held;
}

// The stamp every row records, when they all record the same one.
std::optional<FileStamp> common_stamp(const StoredVersion &v) {
    std::optional<FileStamp> out;
    for (const auto &s : v.stamps) {
        if (!s || (out && !(*out == *s))) return std::nullopt;
        out = s;
    }
    return out;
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

std::optional<FileStamp> file_stamp(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

void record_file_stamp(Value &metadata, const FileStamp &stamp) {
    metadata[STAMP_SIZE] = stamp.size;
    metadata[STAMP_MTIME] = stamp.mtime_ns;
}

StoredVersion read_stored_version(docmill::store::PostgreSQLWrapper &store, const std::string &owner,
                                  const std::string &file_abs_path) {
    const std::string abs_path = stored_path_text(file_abs_path);
    const std::string base_name = common::paths::basename(abs_path);
    auto conn = store.get_connection();
    StoredVersion out;
    try {
        pg::Result res = conn->execute(
            "SELECT id, doc_id, chunk_index, metadata, source, modification_date FROM document_embeddings "
            "WHERE filename = %s AND user_id = %s ORDER BY id",
            {pg::Text(base_name), pg::Text(owner)});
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
            std::optional<FileStamp> stamp;
            if (meta.is_object()) {
                if (auto it = meta.find("timestamp"); it != meta.end()) ts = *it;
                auto total = int_member(meta, "total_chunks");
                if (out.count.rows > 0 && total != out.count.total_chunks) out.count.mixed_totals = true;
                out.count.total_chunks = total;
                if (auto kept = int_member(meta, "kept_chunks")) out.count.kept_chunks = kept;
                stamp = recorded_stamp(meta);
            } else {
                out.count.mixed_totals = true;
            }
            ++out.count.rows;
            out.timestamps.push_back(std::move(ts));
            out.stamps.push_back(stamp);
        }
        if (!out.rows.empty()) {
            pg::Result reg = conn->execute(
                "SELECT filesize FROM chat_documents WHERE user_id = %s AND filename = %s AND filepath = %s LIMIT 1",
                {pg::Text(owner), pg::Text(base_name), pg::Text(abs_path)});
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

VersionVerdict judge_stored_version(const StoredVersion &found, const std::string &abs_path) {
    const std::string base = common::paths::basename(abs_path);
    if (!stored_document_complete(found.count) || !found.registered)
        return {false, "Stored version is incomplete (" + reason_incomplete(found) + "), will reprocess: " + base};

    const std::optional<FileStamp> now = file_stamp(abs_path);
    if (!now) throw common::NotFoundError(common::errno_message(ENOENT, abs_path));
    const VersionVerdict unchanged{true, "Skipping already processed file (not modified): " + base};
    if (std::optional<FileStamp> recorded = common_stamp(found)) {
        if (*recorded == *now) return unchanged;
        return {false, "File was modified since last embedding (size " + std::to_string(recorded->size) + " -> " +
                           std::to_string(now->size) + ", modification time " + std::to_string(recorded->mtime_ns) +
                           " -> " + std::to_string(now->mtime_ns) + " ns), will reprocess: " + base};
    }

    // Rows that record no stamp: the file is newer than their ingestion or not.
    const int64_t modified_us = now->mtime_ns / 1000;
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
    if (!latest) return {false, "No timestamp found for file, will process: " + base};
    if (modified_us > *latest) {
        // The file's time in the stored timestamp's own form, so the line compares like with like.
        IsoTime shown{modified_us + latest_text->offset_us.value_or(0), latest_text->offset_us};
        if (!latest_text->offset_us) shown.wall_us = modified_us + (latest_text->wall_us - *latest);
        return {false, "File was modified since last embedding (" + iso_str(shown) + " > " + iso_str(*latest_text) +
                           "), will reprocess: " + base};
    }
    // Not newer, but perhaps another file: a copy restored with older times.
    RecordedFile recorded = found.recorded;
    recorded.writer_offset_us = latest_text->offset_us;
    struct stat st {};
    if (::stat(abs_path.c_str(), &st) != 0) throw common::NotFoundError(common::errno_message(ENOENT, abs_path));
    if (std::optional<std::string> differs = file_change(st, recorded))
        return {false, "File differs from its stored version (" + *differs + "), will reprocess: " + base};
    return unchanged;
}

void detect_changes(Run &run) {
    const std::string abs_path = common::paths::abspath(run.file_path);
    run.is_updated = false;
    try {
        StoredVersion found = read_stored_version(*run.store, run.owner, abs_path);
        if (found.rows.empty()) return;
        run.tx.previous = found.rows;
        run.is_updated = true;
        const VersionVerdict verdict = judge_stored_version(found, abs_path);
        logger().info(verdict.line);
        if (!verdict.current) return;
        run.tx.previous.clear();
        run.is_updated = false;
        Value r = Value::object();
        r["status"] = "success";
        r["message"] = "File already processed and not modified";
        r["file_path"] = run.file_path;
        r["skipped"] = true;
        r["user_id"] = run.owner;
        throw EarlyResult{std::move(r)};
    } catch (const EarlyResult &) {
        throw;
    } catch (const std::exception &e) {
        // Processed again; whatever was found goes when the new version commits.
        logger().info("Error checking file metadata: " + error_text(e));
    }
}

}  // namespace docmill::ingest
