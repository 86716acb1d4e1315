// Change detection: a file whose stored chunks are newer than the file is
// skipped; a file processed again loses its old chunks first.
//
// A file's chunks are found by one selection narrowed by the indexed base
// name, then matched by absolute path: the stored `source` column (written
// absolute) or the absolute form of the metadata's "full_path" (the path as it
// was passed, made absolute against the current folder).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::ingest {

namespace pg = common::pg;

namespace {

struct StoredChunk {
    std::string id;
    Value timestamp;  // null when absent
};

std::vector<StoredChunk> stored_chunks_of(docmill::store::PostgreSQLWrapper &store, const std::string &abs_path,
                                          const std::string &base_name) {
    auto conn = store.get_connection();
    std::vector<StoredChunk> out;
    try {
        pg::Result res =
            conn->execute("SELECT doc_id, metadata, source FROM document_embeddings WHERE filename = %s ORDER BY id",
                          {pg::Text(base_name)});
        conn->commit();
        for (size_t r = 0; r < res.rows.size(); ++r) {
            Value meta = res.rows[r][1] ? res.value(r, 1) : Value::object();
            bool same = res.rows[r][2] && *res.rows[r][2] == abs_path;
            if (!same && meta.is_object()) {
                auto fp = meta.find("full_path");
                same = fp != meta.end() && fp->is_string() &&
                       common::paths::abspath(fp->get_ref<const std::string &>()) == abs_path;
            }
            if (!same) continue;
            StoredChunk c;
            c.id = res.rows[r][0].value_or("");
            if (meta.is_object())
                if (auto ts = meta.find("timestamp"); ts != meta.end()) c.timestamp = *ts;
            out.push_back(std::move(c));
        }
    } catch (...) {
        store.return_connection(conn);
        throw;
    }
    store.return_connection(conn);
    return out;
}

int64_t local_wall_us(double seconds) {
    auto whole = static_cast<std::time_t>(seconds);
    if (static_cast<double>(whole) > seconds) --whole;
    std::tm tm{};
    localtime_r(&whole, &tm);
    int64_t wall = static_cast<int64_t>(timegm(&tm));
    auto frac = static_cast<int64_t>((seconds - static_cast<double>(whole)) * 1e6 + 0.5);
    return wall * 1000000 + frac;
}

void delete_chunks(Run &run, const std::vector<StoredChunk> &chunks) {
    if (chunks.empty()) return;
    try {
        logger().info("Deleting " + std::to_string(chunks.size()) +
                      " existing chunks for file: " + common::paths::basename(run.file_path));
        pg::TextArray ids;
        for (const auto &c : chunks) ids.items.emplace_back(c.id);
        docmill::store::GetArgs args;
        args.ids = pg::Param(std::move(ids));
        run.store->delete_rows(args);
    } catch (const std::exception &e) {
        logger().info("Error deleting existing chunks: " + error_text(e));
    }
}

}  // namespace

void detect_changes(Run &run) {
    const std::string abs_path = common::paths::abspath(run.file_path);
    const std::string base = common::paths::basename(run.file_path);
    run.is_updated = false;
    std::vector<StoredChunk> found;
    bool deleted = false;
    try {
        found = stored_chunks_of(*run.store, abs_path, base);
        if (found.empty()) return;

        struct stat st {};
        if (::stat(abs_path.c_str(), &st) != 0) throw common::NotFoundError(common::errno_message(ENOENT, abs_path));
        const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        const IsoTime modified{local_wall_us(mtime), std::nullopt};

        std::optional<IsoTime> latest;
        for (const auto &c : found) {
            if (!common::truthy(c.timestamp)) continue;
            try {
                if (!c.timestamp.is_string()) throw common::TypeError("fromisoformat: argument must be str");
                IsoTime t = parse_isoformat(c.timestamp.get<std::string>());
                if (!latest || iso_later(t, *latest)) latest = t;
            } catch (const std::exception &e) {
                logger().info("Error parsing timestamp: " + error_text(e));
            }
        }
        if (!latest) {
            logger().info("No timestamp found for file, will process: " + base);
        } else if (iso_later(modified, *latest)) {
            logger().info("File was modified since last embedding (" + iso_str(modified) + " > " + iso_str(*latest) +
                          "), will reprocess: " + base);
        } else {
            logger().info("Skipping already processed file (not modified): " + base);
            Value r = Value::object();
            r["status"] = "success";
            r["message"] = "File already processed and not modified";
            r["file_path"] = run.file_path;
            r["skipped"] = true;
            r["user_id"] = run.owner;
            throw EarlyResult{std::move(r)};
        }
        // Processed again: the old chunks go first, so a shorter new version
        // leaves none of them behind.
        delete_chunks(run, found);
        deleted = true;
        run.is_updated = true;
    } catch (const std::exception &e) {
        logger().info("Error checking file metadata: " + error_text(e));
        if (!found.empty() && !deleted) {
            delete_chunks(run, found);
            run.is_updated = true;
        }
    }
}

}  // namespace docmill::ingest
