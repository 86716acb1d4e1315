// The work on one admitted file: its owner, its text and chunks, per chunk the
// scores and awaited embedding, the page number, the image-description
// vector, the metadata record and the knowledge-graph feed, and at the end the
// file's new version written whole. A hand-off marker goes to its page route.
#include <map>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "plugins/rag/docmill/processor/batch/batch_run.hpp"
#include "plugins/rag/docmill/processor/ingest/document_split.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/processor/ingest/stored_path.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::batch {

namespace {

using extract::ExtractResult;
using ingest::error_text;

std::string chunk_prefix(int64_t i) { return "  청크 " + std::to_string(i) + ": "; }

// The chunk list of an extraction result and the pages split_text cuts by.
struct FileText {
    std::string text;
    const std::vector<ingest::PageDocument> *pages = nullptr;
};

// The text of the chunk set's items, as the batch has always joined them.
std::string chunk_set_text(const extract::ChunkSetResult &set) {
    if (set.unlisted_chunks) throw common::TypeError("chunks must be a list");
    std::vector<std::string> parts;
    for (const Value &item : set.chunks) {
        if (item.is_object()) {
            if (const Value *t = common::member(item, "text"))
                parts.push_back(common::py_str(*t));
            else if (const Value *c = common::member(item, "content"))
                parts.push_back(common::py_str(*c));
            else
                parts.push_back(common::py_str(item));
        } else {
            parts.push_back(common::py_str(item));
        }
    }
    return common::text::join(parts, "\n\n");
}

FileText page_documents_text(const std::vector<ingest::PageDocument> &pages) {
    FileText out;
    logger().info("[ADD_DOCUMENTS] Found page_documents with " + std::to_string(pages.size()) + " pages");
    std::vector<std::string> parts;
    for (size_t p = 0; p < pages.size(); ++p) {
        const std::string &content = pages[p].text;
        if (!content.empty()) {
            parts.push_back(content);
            logger().info("[ADD_DOCUMENTS] Page " + std::to_string(p + 1) + ": " +
                          std::to_string(common::text::cp_len(content)) + " characters");
        } else {
            logger().info("[ADD_DOCUMENTS] Page " + std::to_string(p + 1) + ": No content");
        }
    }
    out.text = common::text::join(parts, "\n\n");
    logger().info("[ADD_DOCUMENTS] Combined text length: " + std::to_string(common::text::cp_len(out.text)) +
                  " characters");
    out.pages = &pages;
    logger().info("[ADD_DOCUMENTS] Passing " + std::to_string(pages.size()) + " page_documents to split_text");
    return out;
}

FileText file_text(const ExtractResult &x) {
    FileText out;
    if (const auto *text = std::get_if<extract::TextResult>(&x)) {
        out.text = text->text;
    } else if (const auto *documents = std::get_if<extract::PageDocumentsResult>(&x)) {
        out = page_documents_text(documents->pages);
    } else if (const auto *set = std::get_if<extract::ChunkSetResult>(&x)) {
        out.text = chunk_set_text(*set);
    } else if (const auto *other = std::get_if<extract::HostResult>(&x)) {
        // A map of another shape holds no text; anything else cannot be cut.
        if (other->entries == 0 && other->type_name != "dict")
            throw common::TypeError("cannot split a " + other->type_name + " as text");
    }
    return out;
}

// Page numbers of the extraction's own chunk set, by chunk text.
std::map<std::string, Value> page_numbers_of(const ExtractResult &x) {
    std::map<std::string, Value> out;
    const auto *set = std::get_if<extract::ChunkSetResult>(&x);
    if (!set || set->unlisted_chunks) return out;
    int64_t p = 0;
    for (const Value &item : set->chunks) {
        ++p;
        if (!item.is_object()) continue;
        const std::string t = chunk_item_text(item);
        if (t.empty()) continue;
        const Value *page = common::member(item, "page_number");
        out[t] = page ? *page : Value(p);
    }
    return out;
}

const common::regex::Regex &table_marker() {
    static const common::regex::Regex re(R"(\[표\s+\d+\])");
    return re;
}

const common::regex::Regex &image_marker() {
    static const common::regex::Regex re(R"(\[이미지\s+\d+\])");
    return re;
}

std::vector<double> vector_of(const Value &v, const char *what) {
    if (!v.is_array()) throw common::TypeError(std::string(what) + " must be a list of numbers");
    std::vector<double> out;
    out.reserve(v.size());
    for (const Value &x : v) {
        if (!x.is_number() || x.is_boolean()) throw common::TypeError(std::string(what) + " must be a list of numbers");
        out.push_back(x.get<double>());
    }
    return out;
}

// The image switch: "yes", "true" or "1" in any case, not trimmed.
bool image_switch_on(const Value &settings) {
    const Value *v = common::member(settings, "generate_image_embeddings");
    if (!v) return true;
    if (!v->is_string())
        throw common::TypeError("'" + std::string(common::py_type_name(*v)) + "' object has no attribute 'lower'");
    const std::string s = common::text::lower(v->get<std::string>());
    return s == "yes" || s == "true" || s == "1";
}

std::optional<std::vector<double>> chunk_image_vector(BatchRun &run, int64_t i, const Value &page,
                                                      const std::string &chunk_text, bool has_image,
                                                      const Value &settings) {
    if (!has_image && !image_switch_on(settings)) return std::nullopt;
    if (!run.deps.host->image_model_ready()) {
        logger().info(chunk_prefix(i) + "이미지 임베딩 모델 없음, 텍스트만 처리");
        return std::nullopt;
    }
    std::optional<std::vector<double>> vector;
    try {
        vector = run.deps.host->image_embedding(image_description(page, chunk_text));
        if (vector && !vector->empty())
            logger().info(chunk_prefix(i) + "이미지 임베딩 생성 완료");
        else
            logger().info(chunk_prefix(i) + "이미지 임베딩 생성 실패");
    } catch (const common::CancelledError &) {
        throw;
    } catch (const std::exception &e) {
        logger().error(chunk_prefix(i) + "이미지 임베딩 생성 오류: " + error_text(e));
    }
    if (vector && vector->empty()) vector.reset();
    return vector;
}

// Chunks whose plain embeddings share one model pass.
constexpr size_t EMBEDDING_WINDOW = 64;

// The chunks' plain embeddings made ahead in model passes, where the settings
// take the plain route and the host's methods are its own; a chunk without
// one goes through the awaited enhanced embedding on its own.
class PlannedEmbeddings {
  public:
    PlannedEmbeddings(BatchHost &host, const Value &settings, const std::vector<std::string> &texts)
        : host_(host),
          texts_(texts),
          on_(settings.is_object() && !settings.empty() && plain_embedding_route(settings)) {}

    // The enhanced-embedding record of chunk `i` (1-based).
    Value record(size_t i) {
        const size_t k = i - 1;
        if (on_ && k >= until_) plan(k);
        auto it = planned_.find(k);
        if (it == planned_.end()) return host_.enhanced_embedding(texts_[k]);
        Value out = plain_route_record(it->second.first, it->second.second);
        planned_.erase(it);
        return out;
    }

  private:
    void plan(size_t from) {
        planned_.clear();
        until_ = std::min(texts_.size(), from + EMBEDDING_WINDOW);
        std::vector<std::string> inputs;
        std::vector<std::pair<size_t, EmbeddingInput>> wanted;
        for (size_t k = from; k < until_; ++k)
            if (std::optional<EmbeddingInput> in = embedding_input(texts_[k])) {
                inputs.push_back(in->text);
                wanted.emplace_back(k, std::move(*in));
            }
        if (inputs.empty()) return;
        std::optional<ingest::IngestHost::PlainEmbeddings> pass = host_.plain_embeddings(inputs);
        if (!pass) {
            on_ = false;  // not for this processor or model: no later window is either
            return;
        }
        if (pass->vectors.size() != inputs.size()) return;
        for (size_t n = 0; n < wanted.size(); ++n) {
            if (pass->vectors[n].empty()) continue;
            planned_.emplace(wanted[n].first, std::make_pair(std::move(wanted[n].second), std::move(pass->vectors[n])));
        }
    }

    BatchHost &host_;
    const std::vector<std::string> &texts_;
    bool on_;
    size_t until_ = 0;
    std::map<size_t, std::pair<EmbeddingInput, Vector>> planned_;
};

// The type name of a switch value as the decision lines print it.
std::string switch_text(const Value &v) { return common::py_str(v) + " (타입: " + common::py_type_name(v) + ")"; }

void feed_graph(BatchRun &run, const BatchFile &file, int64_t i, const std::string &chunk_id,
                const std::string &chunk_text, const Value &metadata, const Value &settings) {
    try {
        Value enable;
        const auto &temp = run.args.temp_settings;
        if (temp && temp->is_object() && !temp->empty() && temp->contains("enable_graphrag")) {
            enable = (*temp)["enable_graphrag"];
            logger().info(chunk_prefix(i) + "[ADD_DOCUMENTS] temp_settings에서 GraphRAG 설정 확인 - enable_graphrag: " +
                          switch_text(enable));
        } else {
            enable = common::get_or(settings, "enable_graphrag", nullptr);
            logger().info(chunk_prefix(i) +
                          "[ADD_DOCUMENTS] 환경설정에서 GraphRAG 설정 확인 - enable_graphrag: " + switch_text(enable));
        }
        bool text_rule = false;
        const bool on = graph_switch_on(enable, &text_rule);
        if (text_rule)
            logger().info(chunk_prefix(i) +
                          "[ADD_DOCUMENTS] 문자열 변환 후 enable_graphrag: " + (on ? "True" : "False"));
        if (!on) return;
        logger().info(chunk_prefix(i) + "GraphRAG 처리 시작...");
        Value doc_data = Value::object();
        doc_data["content"] = chunk_text;
        doc_data["metadata"] = metadata;
        doc_data["chunk_id"] = chunk_id;
        doc_data["file_path"] = ingest::stored_path_text(file.abs_file_path);
        doc_data["filename"] = ingest::stored_path_text(common::paths::basename(file.abs_file_path));
        run.deps.host->graph_document(doc_data, file.current_user_id, i);
        logger().info(chunk_prefix(i) + "GraphRAG 엔티티 및 관계 추출 완료");
    } catch (const common::CancelledError &) {
        throw;
    } catch (const std::exception &e) {
        logger().info(chunk_prefix(i) + "GraphRAG 처리 중 오류: " + error_text(e));
    }
}

// The registration of a stored file.
std::optional<store::Registration> registration_of(const BatchFile &file) {
    store::Registration r;
    r.filepath = ingest::stored_path_text(file.abs_file_path);
    r.filename = common::paths::basename(r.filepath);
    r.mimetype = ingest::media_type_of(r.filename);
    if (auto stamp = ingest::file_stamp(file.abs_file_path)) r.filesize = stamp->size;
    return r;
}

// A hand-off marker of the ocr and intelligence profiles: its page route
// stores the file page by page and its answer decides. The earlier version
// stays searchable while the route runs and goes once the route succeeded;
// a route that fails or is stopped leaves rows that change detection takes
// for an incomplete version, so the next run stores the file again.
FileEnd hand_off(BatchRun &run, const BatchFile &file, const extract::HandoffMarker &x) {
    ingest::PageRoutes *routes = run.deps.routes;
    const bool vision = x.processor == extract::HandoffMarker::Processor::DURIVOV;
    if (!routes)
        throw common::RuntimeError(vision ? "Durivov 처리 실패: the vision page processor is not available"
                                          : "PaddleOCR 처리 중 오류 발생: the OCR page processor is not available");
    if (!run.deps.store) throw common::RuntimeError("the store is not available");
    // The route runs with the call's settings over fresh ones, as single-file ingestion builds them.
    Value settings = run.deps.host->fresh_settings();
    if (run.args.temp_settings && run.args.temp_settings->is_object())
        for (const auto &[k, v] : run.args.temp_settings->items()) settings[k] = v;
    const std::string source = ingest::stored_path_text(file.abs_file_path);
    const std::vector<store::RowVersion> before = run.deps.store->row_versions(file.current_user_id, source);
    Value result = vision ? routes->vision_marker(x.record, file.file_path, file.current_user_id, settings)
                          : routes->ocr_marker(x.record, file.file_path, file.current_user_id, settings);
    const Value *status = common::member(result, "status");
    if (!status || !status->is_string() || status->get<std::string>() != "success") {
        const Value *message = common::member(result, "message");
        throw common::RuntimeError(message ? common::py_str(*message) : "the page route did not store the file");
    }
    const int64_t removed = run.deps.store->remove_unrewritten(file.current_user_id, source, before);
    if (removed > 0)
        logger().info("Deleted " + std::to_string(removed) + " chunks of the earlier version of: " + file.filename);
    return FileEnd::STORED;
}

}  // namespace

FileOwner file_owner(const BatchRun &run, const std::string &abs_file_path) {
    FileOwner out;
    if (run.docs_root)
        out.path_owner =
            ingest::owner_from_path(ingest::resolved_path(abs_file_path), ingest::resolved_path(*run.docs_root));
    // A link out of its owner's folder is refused by the library's layout,
    // whoever names the owner, and by the base folder's when one is given.
    if (run.docs_root) out.link_leaves = ingest::link_leaves_owner(abs_file_path, *run.docs_root);
    if (!run.args.base_path) {
        out.owner = run.effective_user_id;
        return out;
    }
    try {
        out.owner = base_folder_owner(abs_file_path, *run.args.base_path, &out.line);
        out.link_leaves = out.link_leaves || ingest::link_leaves_owner(abs_file_path, *run.args.base_path);
    } catch (const common::CancelledError &) {
        throw;
    } catch (const std::exception &e) {
        out.line = "Error extracting folder name: " + error_text(e);
        out.owner = "all";
    }
    return out;
}

FileEnd ingest_file(BatchRun &run, BatchFile &file) {
    BatchHost &host = *run.deps.host;
    if (const std::string line = file_owner(run, file.abs_file_path).line; !line.empty()) logger().info(line);
    // Taken before the text is read: a file changed while it is ingested is found changed by the next run.
    const std::optional<ingest::FileStamp> stamp = ingest::file_stamp(file.abs_file_path);
    const store::ReadFile read = store::read_file_identity(file.abs_file_path);
    logger().info("\n📝 Processing: " + common::paths::basename(file.file_path) + " (User ID: " + file.current_user_id +
                  ")");

    logger().info("- Extracting text...");
    const ExtractResult extracted = host.extract_text(file.file_path);
    host.check_cancelled();
    if (std::holds_alternative<extract::NoResult>(extracted)) {
        logger().info("No text extracted from " + file.file_path);
        return FileEnd::NO_TEXT;
    }
    if (const auto *marker = std::get_if<extract::HandoffMarker>(&extracted)) return hand_off(run, file, *marker);

    const FileText ft = file_text(extracted);
    const std::vector<Value> chunks = ingest::split_document(ft.text, std::nullopt, host.chunking_strategy(), ft.pages);
    const auto total = static_cast<int64_t>(chunks.size());
    logger().info("  Created " + std::to_string(total) + " chunks");
    host.check_cancelled();
    // Nothing to store: the earlier version, if any, is not replaced by an empty one.
    if (total == 0) {
        logger().info("No text extracted from " + file.file_path);
        return FileEnd::NO_TEXT;
    }

    logger().info("- Creating embeddings and saving ...");
    // The ids single-file ingestion gives the same document.
    const std::string doc_prefix = ingest::document_hash(file.abs_file_path, file.current_user_id, file.path_owner);
    const std::string file_hash = common::uuid::uuid5_text(common::uuid::NAMESPACE_URL, file.abs_file_path);
    const std::string stored_path = ingest::stored_path_text(file.abs_file_path);
    const std::string source_name = common::paths::basename(stored_path);
    const std::map<std::string, Value> page_numbers = page_numbers_of(extracted);
    const auto *set = std::get_if<extract::ChunkSetResult>(&extracted);
    const Value *meta = set ? extract::meta_record(*set) : nullptr;
    if (meta && !meta->is_object())
        throw common::TypeError("'" + std::string(common::py_type_name(*meta)) + "' object has no attribute 'get'");

    // Read once per file: the image switch, the records and the graph switch
    // of every chunk, and the embedding route.
    const Value settings = host.fresh_settings();
    std::vector<std::string> texts;
    texts.reserve(chunks.size());
    for (const Value &chunk : chunks) texts.push_back(chunk_item_text(chunk));
    PlannedEmbeddings embeddings(host, settings, texts);

    std::vector<ChunkRow> rows;
    rows.reserve(chunks.size());
    for (int64_t i = 1; i <= total; ++i) {
        host.check_cancelled();
        const Value &chunk = chunks[static_cast<size_t>(i - 1)];
        const std::string chunk_id = doc_prefix + "_" + std::to_string(i);
        logger().info("  [" + std::to_string(i) + "/" + std::to_string(total) + "] Creating embedding...");
        const std::string &chunk_text = texts[static_cast<size_t>(i - 1)];
        const double quality_score = host.relevance_score(chunk_text);
        const bool has_table = table_marker().search(chunk_text).has_value();
        const bool has_image = image_marker().search(chunk_text).has_value();
        // With its offset: later runs compare instants, whatever their zone.
        const std::string current_time =
            ingest::aware_local_isoformat(run.deps.clock ? run.deps.clock() : std::chrono::system_clock::now());
        const std::string modification_date = host.original_modification_date(file.abs_file_path);
        const Value enhanced = embeddings.record(static_cast<size_t>(i));
        host.check_cancelled();

        // Page number. The chunk's full text goes to the debug log only:
        // document contents stay out of the console by default.
        Value page;
        if (const Value *p = chunk.is_object() ? common::member(chunk, "page") : nullptr) {
            page = *p;
            logger().info(chunk_prefix(i) + "페이지 번호 " + common::py_str(page) + " (딕셔너리에서 추출)");
        } else {
            auto it = page_numbers.find(chunk_text);
            page = it != page_numbers.end() ? it->second : Value(1);
            logger().info(chunk_prefix(i) + "페이지 번호 " + common::py_str(page) + " (폴백)");
        }
        logger().debug(std::string(80, '='));
        logger().debug("청크 " + std::to_string(i) + " 전체 내용:");
        logger().debug(std::string(80, '-'));
        logger().debug(chunk_text);
        logger().debug(std::string(80, '='));

        if (!enhanced.is_object() || !enhanced.contains("embedding")) throw common::KeyError("'embedding'");
        ChunkRow row;
        row.doc_id = chunk_id;
        row.chunk_index = i;
        row.chunk_text = chunk_text;
        row.embedding = vector_of(enhanced["embedding"], "embedding");

        row.image_embedding = chunk_image_vector(run, i, page, chunk_text, has_image, settings);

        BatchMetadataInput in;
        if (meta)
            in.total_pages = common::get_or(*meta, "total_pages", total);
        else if (const Value *tp = chunk.is_object() ? common::member(chunk, "total_pages") : nullptr)
            in.total_pages = *tp;
        else
            in.total_pages = total;
        in.source_name = source_name;
        in.full_path = stored_path;
        in.user_id = file.current_user_id;
        in.file_hash = file_hash;
        in.timestamp = current_time;
        in.modification_date = modification_date;
        in.i = i;
        in.total_chunks = total;
        in.quality_score = quality_score;
        in.has_table = has_table;
        in.has_image = has_image;
        in.page_number = page;
        in.rag_mode = common::get_or(settings, "rag_mode", nullptr);
        in.chunking_strategy = common::get_or(settings, "chunking_strategy", nullptr);
        in.enhanced = &enhanced;
        row.metadata = batch_chunk_metadata(in);
        if (stamp) ingest::record_file_stamp(row.metadata, *stamp);

        feed_graph(run, file, i, chunk_id, chunk_text, row.metadata, settings);
        rows.push_back(std::move(row));
    }
    try {
        host.finish_graph(file.current_user_id);
    } catch (const common::CancelledError &) {
        throw;
    } catch (const std::exception &e) {
        logger().info("GraphRAG 커뮤니티 탐지 중 오류: " + error_text(e));
    }
    host.check_cancelled();

    // The new version replaces the earlier one whole, or nothing changes.
    if (!run.deps.store) throw common::RuntimeError("the store is not available");
    FileVersion version;
    version.owner = file.current_user_id;
    version.source = stored_path;
    if (file.stored) {
        for (const ingest::StoredRow &row : file.stored->rows) version.previous.push_back(row.id);
        logger().info("Deleting " + std::to_string(file.stored->rows.size()) +
                      " existing chunks for file: " + common::paths::basename(file.file_path));
    }
    version.registration = registration_of(file);
    version.rows = std::move(rows);
    version.read = read;
    run.deps.store->replace_file(version);
    const std::vector<ChunkRow> &stored_rows = version.rows;
    for (const ChunkRow &row : stored_rows)
        logger().info(chunk_prefix(row.chunk_index) +
                      (row.image_embedding ? "텍스트 + 이미지 임베딩으로 저장 완료" : "텍스트 임베딩만으로 저장 완료"));
    return FileEnd::STORED;
}

}  // namespace docmill::batch
