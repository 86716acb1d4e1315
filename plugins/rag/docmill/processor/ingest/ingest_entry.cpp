// The entry of single-file ingestion: the settings overlay, the route order
// and the two exception layers of the standard route.
#include <cstdlib>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/pg/call_scope.hpp"
#include "common/redis/client.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/doc_status.hpp"
#include "plugins/rag/docmill/processor/ingest/graph_feed.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/processor/ingest/stored_path.hpp"
#include "plugins/rag/docmill/processor/ingest/timings.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"
#include "plugins/rag/docmill/store/removal_aside.hpp"

namespace docmill::ingest {

namespace {

Value overlaid_settings(const IngestArgs &args, const IngestDeps &deps) {
    Value settings = deps.settings_source ? deps.settings_source() : get_rag_settings();
    // The call's own settings govern this call only; the shared processor's
    // fields are left as they are.
    if (args.temp_settings && args.temp_settings->is_object())
        for (const auto &[k, v] : args.temp_settings->items()) settings[k] = v;
    return settings;
}

Value direct_route_mode(const Value &settings) {
    if (auto it = settings.find("rag_mode"); it != settings.end()) return *it;
    if (auto env = common::env::get("RAG_MODE")) return *env;
    return "normal";
}

bool is_text(const Value &v, const char *s) { return v.is_string() && v.get_ref<const std::string &>() == s; }

bool vision_extension(const std::string &ext) {
    static const char *const exts[] = {".pdf", ".png", ".jpg", ".jpeg", ".webp", ".gif", ".tiff", ".bmp"};
    for (const char *e : exts)
        if (ext == e) return true;
    return false;
}

Value error_result(const std::string &message, const std::string &file_path) {
    Value r = Value::object();
    r["status"] = "error";
    r["message"] = message;
    r["file_path"] = file_path;
    return r;
}

Value owner_error_result(const std::string &message, const Run &run) {
    Value r = error_result(message, run.file_path);
    r["user_id"] = run.owner;
    return r;
}

Value handle_failure(Run &run, const std::exception &e, const char *error_type) {
    // The status service itself failed: the call ends with its error, without
    // waiting on the service again for the error record.
    if (run.status_given_up && dynamic_cast<const common::redis::ConnectionError *>(&e)) throw;
    const std::string text = error_text(e);
    Value extra = Value::object();
    extra["error_msg"] = text;
    run.status("error", "오류", &extra);
    Value info = Value::object();
    info["traceback"] = traceback_text(e);
    logger().log_error_document(run.file_path, error_type, text, &info);
    return error_result(text, run.file_path);
}

Value hand_off(Run &run, const extract::HandoffMarker &marker) {
    const bool vision = marker.processor == extract::HandoffMarker::Processor::DURIVOV;
    PageRoutes *routes = run.deps.page_routes;
    if (vision) {
        if (routes) return routes->vision_marker(marker.record, run.file_path, run.owner, run.settings);
        return owner_error_result("Durivov 처리 실패: the vision page processor is not available", run);
    }
    if (routes) return routes->ocr_marker(marker.record, run.file_path, run.owner, run.settings);
    return owner_error_result("PaddleOCR 처리 중 오류 발생: the OCR page processor is not available", run);
}

// Everything from the file check to the final result.
Value inner_route(Run &run) {
    check_file_exists(run);
    {
        ScopedTimer timer(Phase::CHECK);
        detect_changes(run);
    }
    // Without the database nothing of the file can be stored: it ends here.
    if (auto ended = common::pg::CallScope::failure()) throw common::DatabaseError("PostgreSQL 저장 실패: " + *ended);
    run.status("extract", "텍스트 추출 중");
    {
        ScopedTimer timer(Phase::EXTRACTION);
        run.read_file = docmill::store::read_file_identity(run.file_path);
        run.text_content = run.deps.host->extract_text(run.file_path, run.settings);
    }
    if (const auto *marker = std::get_if<extract::HandoffMarker>(&run.text_content)) {
        Value result = hand_off(run, *marker);
        // A route that failed ends the file's record in the error step; one
        // that succeeded wrote its own final record.
        if (const Value *status = common::member(result, "status"); !status || !is_text(*status, "success"))
            throw EarlyResult{std::move(result)};
        return result;
    }

    run.status("preprocess", "전처리 중");
    {
        ScopedTimer timer(Phase::CHUNKING);
        split_extraction(run);
    }

    if (run.deps.image_step) {
        ScopedTimer timer(Phase::IMAGES);
        ImageStepState state;
        state.chunks = &run.chunks;
        state.metadata = &run.metadata;
        ImageStepInput in;
        in.file_path = run.file_path;
        in.owner = run.owner;
        in.rag_mode = run.rag_mode;
        in.enable_images = run.enable_images;
        in.skip_image_processing = run.args.skip_image_processing;
        in.generate_image_embeddings = run.generate_image_embeddings;
        in.text_only = run.text_only;
        in.text_only_value = run.text_only_value;
        in.settings = &run.settings;
        in.text_content = &run.text_content;
        run.deps.image_step->run(in, state);
        // Its record then ends with the call, as every early end's does.
        if (state.early_result) throw EarlyResult{std::move(*state.early_result)};
        run.page_image_descriptions = std::move(state.page_image_descriptions);
        run.images = std::move(state.images);
    }

    const FileValues file = prepare_file_values(run);
    const auto total = static_cast<int64_t>(run.chunks.size());
    // The transaction's connection goes back on every way out of the loop.
    struct Release {
        Run &run;
        ~Release() { release_document(run); }
    } release{run};
    run.storing = true;
    for (int64_t i = 1; i <= total; ++i) {
        if (auto ended = common::pg::CallScope::failure()) {
            // Nothing more can be stored: the chunk fails without being prepared.
            flush_chunks(run, file);
            record_chunk_failure(run, i, total, "PostgreSQL 저장 실패: " + *ended);
            continue;
        }
        try {
            plan_embeddings(run, i);
        } catch (const std::exception &e) {
            // The window's chunks go one by one, each failing alone where it fails.
            logger().debug(std::string("청크 임베딩 일괄 처리 생략: ") + e.what());
        }
        try {
            auto prepared = prepare_chunk(run, file, run.chunks[static_cast<size_t>(i - 1)], i);
            if (!prepared) {
                ++run.tx.gate_skipped;
                continue;
            }
            store_chunk(run, file, std::move(*prepared));
        } catch (const std::exception &e) {
            // The chunks before it are reported first, so failures stay in chunk order.
            flush_chunks(run, file);
            record_chunk_failure(run, i, total, error_text(e));
        }
    }
    flush_chunks(run, file);
    commit_document(run);
    finish_graph_feed(run.owner, run.deps.graph_feed);
    return finish(run);
}

// A call that ends early leaves its status record at a final step: "done"
// for a file found unchanged, "error" for one refused or failed, both with
// the owner once it is known (the summary lists each user their own files).
void close_status(Run &run, const Value &result) {
    const Value *status = common::member(result, "status");
    try {
        if (status && status->is_string() && status->get<std::string>() == "success") {
            run.status("done", "완료");
        } else {
            Value extra = Value::object();
            const Value *message = common::member(result, "message");
            extra["error_msg"] = message ? *message : Value("");
            run.status("error", "오류", &extra);
        }
    } catch (const std::exception &e) {
        logger().warning("Status record not updated: " + error_text(e));
    }
}

// A direct page route stores the file as the standard route would: a link out
// of its owner's folder is refused first, with the standard route's record.
std::optional<Value> refused_link(Run &run) {
    std::string owner = "all";
    if (run.args.user_id.is_string()) {
        if (auto given = owner_from_argument(run.args.user_id)) owner = *given;
    }
    if (owner == "all")
        if (const std::optional<std::string> root = documents_root(run))
            owner = owner_from_path(common::paths::abspath(run.file_path), common::paths::abspath(*root));
    std::optional<Value> refused = link_refusal(run, owner);
    if (refused) {
        run.owner = owner;
        close_status(run, *refused);
    }
    return refused;
}

Value standard_route(Run &run) {
    settle_profile(run);
    try {
        logger().info("Processing file: " + run.file_path + " (RAG Mode: " + common::py_str(run.rag_mode) +
                      ", Chunking Strategy: " + common::py_str(run.chunking_strategy) + ")");
        settle_owner(run);
        bind_store(run);
        try {
            return inner_route(run);
        } catch (const std::exception &e) {
            return handle_failure(run, e, "PROCESSING_ERROR");
        }
    } catch (EarlyResult &r) {
        close_status(run, r.result);
        return std::move(r.result);
    } catch (const std::exception &e) {
        return handle_failure(run, e, "UNEXPECTED_ERROR");
    }
}

}  // namespace

void Run::status(const std::string &step, const std::string &label, const Value *extra) const {
    if (status_given_up) return;
    ScopedTimer timer(Phase::STATUS);
    // Once the owner is known the record holds it, so the status summary shows
    // a user their own files only.
    Value with_owner;
    if (!owner.empty()) {
        with_owner = Value::object();
        with_owner["user_id"] = owner;
        if (extra && extra->is_object())
            for (const auto &[k, v] : extra->items()) with_owner[k] = v;
        extra = &with_owner;
    }
    try {
        if (deps.status)
            deps.status(filename, step, label, extra);
        else
            update_doc_status(Value(filename), step, label, extra);
    } catch (const common::redis::ConnectionError &e) {
        status_given_up = true;
        if (!storing) throw;
        logger().error("⚠️ 처리 상태 기록 실패, 이 파일의 남은 상태 기록 생략 (" + filename +
                       "): " + e.what());
    }
}

std::chrono::system_clock::time_point Run::now() const {
    return deps.clock ? deps.clock() : std::chrono::system_clock::now();
}

Value process_document(const IngestArgs &args, const IngestDeps &deps) {
    ScopedTimer timer(Phase::TOTAL);
    // The file's database work under one budget (inside a batch run's, when
    // the run opened one on this thread).
    common::pg::CallScope database_call;
    count_call();
    Run run{args, deps, args.file_path, overlaid_settings(args, deps), common::paths::basename(args.file_path)};
    // A file set aside by a removal whose process ended is settled first: put
    // back under its name when its rows are there, gone when they are not.
    if (deps.store && !common::paths::exists(args.file_path)) {
        store::settle_folder_at(common::paths::dirname(common::paths::abspath(args.file_path)),
                                store::library_root(documents_root(run).value_or("")),
                                store::rows_left_in([&] { return deps.store->bind(); }));
    }
    // Before any route (the page routes included): a file that would share its
    // stored rows with another file of the folder is stored by none of them.
    if (const std::string clash = shared_stored_path_error(args.file_path); !clash.empty())
        return handle_failure(run, common::ValueError(clash), "PROCESSING_ERROR");
    const Value mode = direct_route_mode(run.settings);
    const std::string ext =
        common::text::lower(common::paths::splitext(common::paths::basename(args.file_path)).second);

    logger().info("[PADDLEOCR CHECK] rag_mode=" + common::py_repr(mode) +
                  ", use_paddleocr=" + (is_text(mode, "ocr") ? "True" : "False"));
    if (is_text(mode, "ocr") && ext == ".pdf") {
        if (auto refused = refused_link(run)) return std::move(*refused);
        if (deps.page_routes) return deps.page_routes->direct_ocr(args.file_path, args.user_id, run.settings);
        return Value::object(
            {{"status", "error"}, {"message", "PaddleOCR 처리 중 오류 발생: the OCR page processor is not available"}});
    }
    const bool use_durivov = is_text(direct_route_mode(run.settings), "intelligence");
    logger().info("[DURIVOV CHECK] rag_mode=" + common::py_repr(direct_route_mode(run.settings)) +
                  ", use_durivov=" + (use_durivov ? "True" : "False"));
    if (use_durivov && vision_extension(ext) && deps.page_routes) {
        if (auto refused = refused_link(run)) return std::move(*refused);
        if (auto done = deps.page_routes->direct_vision(args.file_path, args.user_id, run.settings))
            return std::move(*done);
    }
    return standard_route(run);
}

}  // namespace docmill::ingest
