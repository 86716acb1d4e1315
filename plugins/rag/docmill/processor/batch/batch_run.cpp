// The frame of a batch run: its owner, the stored-file index, the per-entry
// loop with its admission tests, change detection and job reports, and the
// closing summary.
#include "plugins/rag/docmill/processor/batch/batch_run.hpp"

#include <set>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/pg/call_scope.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/processor/ingest/stored_path.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/removal_aside.hpp"

namespace docmill::batch {

namespace {

using ingest::error_text;

Value summary_record(int64_t total, int64_t error) {
    Value r = Value::object();
    r["total_files"] = total;
    r["new_files"] = 0;
    r["skipped_files"] = 0;
    r["updated_files"] = 0;
    r["success"] = 0;
    r["error"] = error;
    return r;
}

// The failure record lists its keys in another order than the summary.
Value failure_record(int64_t total) {
    Value r = Value::object();
    r["total_files"] = total;
    r["new_files"] = 0;
    r["updated_files"] = 0;
    r["skipped_files"] = 0;
    r["success"] = 0;
    r["error"] = total;
    return r;
}

void count(BatchRun &run, const char *key) { run.results[key] = run.results[key].get<int64_t>() + 1; }

std::string pair_text(int64_t a, int64_t b) { return std::to_string(a) + "/" + std::to_string(b); }

void publish(const BatchRun &run, const std::optional<std::string> &job_id, const std::string &filename,
             const char *status, int64_t progress, const std::string &message) {
    ProgressUpdate u;
    u.job_id = job_id;
    u.filename = filename;
    u.status = status;
    u.progress = progress;
    u.message = message;
    u.user_id = run.effective_user_id;
    publish_progress_update(run.deps.redis, u, run.deps.clock);
}

// ---- stored-file index ----------------------------------------------------------

void build_index(BatchRun &run) {
    if (!run.deps.store) {
        logger().info("Error getting existing documents: the store is not available");
        return;
    }
    try {
        for (const auto &entry : run.args.file_paths) {
            if (!entry.path) continue;
            const std::string abs = common::paths::abspath(*entry.path);
            OwnerPath key{file_owner(run, abs).owner, abs};
            if (run.stored.count(key)) continue;
            run.deps.host->check_cancelled();
            try {
                run.stored[key] = run.deps.store->stored_version(key.first, abs);
            } catch (const common::CancelledError &) {
                throw;
            } catch (const std::exception &e) {
                // This file is ingested again; the others keep what was found for them.
                logger().info("Error getting existing documents: " + error_text(e));
            }
        }
        size_t found = 0;
        for (const auto &[key, version] : run.stored) found += version.rows.empty() ? 0 : 1;
        logger().info("Found " + std::to_string(found) + " existing documents in collection");
    } catch (const common::CancelledError &) {
        throw;
    } catch (const std::exception &e) {
        logger().info("Error getting existing documents: " + error_text(e));
    }
}

// ---- change detection -----------------------------------------------------------

// Whether the file needs processing, by single-file ingestion's rule; an
// unchanged file is counted as skipped.
bool file_needs_processing(BatchRun &run, const BatchFile &file, std::string *skip_line) {
    if (!file.stored) return true;
    try {
        const ingest::VersionVerdict verdict = ingest::judge_stored_version(*file.stored, file.abs_file_path);
        logger().info(verdict.line);
        if (!verdict.current) return true;
        *skip_line = verdict.line;
        count(run, "skipped_files");
        return false;
    } catch (const common::CancelledError &) {
        throw;
    } catch (const std::exception &e) {
        logger().info("Error checking file modification time: " + error_text(e));
        return true;
    }
}

// A listed path that names no regular file: its stored rows, if any, stay
// (remove_documents takes a document out of the library).
void report_missing(BatchRun &run, const BatchFile &file, const std::string &line) {
    logger().info(line);
    if (file.stored)
        logger().info("Keeping " + std::to_string(file.stored->rows.size()) +
                      " stored chunks of a file that is not there: " + file.abs_file_path);
    count(run, "error");
}

// A file whose removal was interrupted by the end of its process is set aside
// in its folder: settled before the run looks at the files, it is either back
// under its name (its rows are there) or gone (they are not).
void settle_listed_folders(BatchRun &run) {
    if (!run.deps.store) return;
    const store::LibraryRoot root = store::library_root(run.docs_root.value_or(""));
    if (root.empty()) return;
    std::set<std::string> folders;
    for (const BatchEntry &entry : run.args.file_paths)
        if (entry.path && entry.path->find('\0') == std::string::npos)
            folders.insert(common::paths::dirname(common::paths::abspath(*entry.path)));
    BatchStore &batch_store = *run.deps.store;
    for (const auto &folder : folders)
        store::settle_folder_at(
            folder, root,
            store::RowsLeft{
                [&](const std::vector<std::string> &sources, const std::optional<std::string> &owner,
                    const store::Library &library) { return batch_store.sources_with_rows(sources, owner, library); },
                [&](const std::string &txid) { return batch_store.transaction_status(txid); }});
}

// ---- the loop -------------------------------------------------------------------

void run_entry(BatchRun &run, const BatchEntry &entry) {
    BatchFile file;
    file.file_path = entry.path ? *entry.path : entry.printed;
    // Each entry's job is its own: an entry that fails before its job is
    // found is reported under none.
    std::optional<std::string> job_id;
    bool started = false;
    auto terminal = [&](const char *status, int64_t progress, const std::string &message) {
        if (started) publish(run, job_id, file.filename, status, progress, message);
    };
    auto percent = [&] { return progress_percent(run.processed_count, run.total_files); };
    try {
        if (!entry.path) throw common::TypeError("expected str, bytes or os.PathLike object, not " + entry.type_name);
        file.abs_file_path = common::paths::abspath(file.file_path);
        file.filename = common::paths::basename(file.abs_file_path);
        const int64_t start_percent = percent();
        job_id = get_job_id_for_file(run.deps.redis, file.filename, run.effective_user_id);
        started = true;
        publish(run, job_id, file.filename, "processing", start_percent,
                "파일 처리 중... (" + pair_text(run.processed_count + 1, run.total_files) + ")");

        if (run.processed_in_this_run.count(file.abs_file_path)) {
            const std::string line =
                "Skipping already processed file in this run: " + common::paths::basename(file.file_path);
            logger().info(line);
            count(run, "skipped_files");
            terminal("completed", 100, line);
            return;
        }
        const FileOwner owner = file_owner(run, file.abs_file_path);
        file.current_user_id = owner.owner;
        file.path_owner = owner.path_owner;
        if (auto it = run.stored.find({owner.owner, file.abs_file_path});
            it != run.stored.end() && !it->second.rows.empty())
            file.stored = &it->second;
        if (!common::paths::exists(file.abs_file_path) || common::paths::isdir(file.abs_file_path)) {
            const std::string line =
                (common::paths::exists(file.abs_file_path) ? "Not a file: " : "File does not exist: ") +
                file.abs_file_path;
            report_missing(run, file, line);
            terminal("failed", percent(), "파일 처리 실패: " + file.filename + " - " + line);
            return;
        }
        if (owner.link_leaves) {
            const std::string line = "Skipping link whose target lies outside the owner's folder: " + file.file_path +
                                     " -> " + ingest::resolved_path(file.abs_file_path);
            logger().info(line);
            count(run, "error");
            terminal("failed", percent(), "파일 처리 실패: " + file.filename + " - " + line);
            return;
        }
        // Refused before change detection: rows stored under the shared name
        // may be the other file's, so this file is neither found unchanged
        // by them nor allowed to replace them.
        if (const std::string clash = ingest::shared_stored_path_error(file.abs_file_path); !clash.empty())
            throw common::ValueError(clash);
        run.deps.host->check_cancelled();
        std::string skip_line;
        if (!file_needs_processing(run, file, &skip_line)) {
            terminal("completed", 100, skip_line);
            return;
        }
        if (ingest_file(run, file) == FileEnd::NO_TEXT) {
            count(run, "error");
            terminal("failed", percent(),
                     "파일 처리 실패: " + file.filename + " - No text extracted from " + file.file_path);
            return;
        }
        count(run, file.stored ? "updated_files" : "new_files");
        count(run, "success");
        logger().info("Successfully processed: " + common::paths::basename(file.file_path));
        run.processed_in_this_run.insert(file.abs_file_path);
        ++run.processed_count;
        terminal("completed", 100,
                 "파일 처리 완료: " + file.filename + " (" + pair_text(run.processed_count, run.total_files) + ")");
    } catch (const common::CancelledError &) {
        throw;
    } catch (const std::exception &e) {
        const std::string text = error_text(e);
        logger().error("Error processing " + file.file_path + ": " + text);
        count(run, "error");
        ++run.processed_count;
        terminal("failed", percent(), "파일 처리 실패: " + file.filename + " - " + text);
    }
}

void closing_summary(const BatchRun &run) {
    auto n = [&](const char *key) { return std::to_string(run.results[key].get<int64_t>()); };
    logger().info("\nProcessing completed!");
    logger().info("Summary:");
    logger().info("- Total files: " + n("total_files"));
    logger().info("- New files processed: " + n("new_files"));
    logger().info("- Updated files: " + n("updated_files"));
    logger().info("- Skipped files: " + n("skipped_files"));
    logger().info("- Successfully processed: " + n("success"));
    logger().info("- Failed to process: " + n("error"));
}

}  // namespace

Value add_documents(const BatchArgs &args, const BatchDeps &deps) {
    // The run's database work and each file's nested in it, as the command
    // line has them: after a time-out the run's remaining files fail at once,
    // after a lost connection only the rest of that file's work does.
    common::pg::CallScope run_budget;
    BatchRun run(args, deps);
    const auto total = static_cast<int64_t>(args.file_paths.size());
    try {
        if (auto given = provided_owner(args.user_id)) {
            run.effective_user_id = *given;
            logger().info("Using provided user ID: " + run.effective_user_id);
        }
        logger().info("Final user ID for document processing: " + run.effective_user_id);
        const Value settings = deps.host->fresh_settings();
        if (const Value *root = common::member(settings, "rag_docs_path"); root && root->is_string())
            run.docs_root = root->get<std::string>();
        settle_listed_folders(run);
        build_index(run);
        run.results = summary_record(total, 0);
        run.total_files = total;
        for (const BatchEntry &entry : args.file_paths) {
            deps.host->check_cancelled();
            common::pg::CallScope file_budget;
            run_entry(run, entry);
        }
        closing_summary(run);
        return run.results;
    } catch (const common::CancelledError &) {
        throw;
    } catch (const std::exception &e) {
        logger().error("Error in add_documents: " + error_text(e));
        return failure_record(total);
    }
}

}  // namespace docmill::batch
