// Chunk preparation: the values fixed once per document, then per chunk the
// "embedding" status, the chunk's text and page facts, the page's image
// section and image vector, the quality gate, the enhanced embedding, the
// chunk id and the chunk's metadata.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "plugins/rag/docmill/processor/doc_status.hpp"
#include "plugins/rag/docmill/processor/document_processor.hpp"
#include "plugins/rag/docmill/processor/embedding.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/processor/ingest/timings.hpp"
#include "plugins/rag/docmill/processor/progress.hpp"
#include "plugins/rag/docmill/search/text_scores.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/modification_date.hpp"

namespace docmill::ingest {

namespace {

constexpr double QUALITY_THRESHOLD = 0.1;

using common::get_or;
using common::member;

size_t list_size(const Value *v) { return v && (v->is_array() || v->is_object()) ? v->size() : 0; }

std::string list_json(const Value *v) { return v ? common::dumps_unicode(*v) : "[]"; }

double chunk_size_of_processor() {
    auto p = DocumentProcessor::instance();
    auto snap = p ? p->snapshot() : nullptr;
    if (snap && snap->chunk_size.is_number()) return snap->chunk_size.get<double>();
    return 1000.0;
}

const std::vector<std::string> *descriptions_of(const Run &run, const Value &page) {
    for (const auto &[key, list] : run.page_image_descriptions)
        if (same_page_key(key, page)) return &list;
    return nullptr;
}

// File names of `folder` matching `pattern`, in listing order.
std::vector<std::string> glob_folder(const std::string &folder, const std::string &pattern) {
    std::vector<std::string> out;
    auto entries = common::paths::list_folder(folder);
    if (!entries) return out;
    for (const auto &e : *entries) {
        if (e.name[0] == '.') continue;
        if (::fnmatch(pattern.c_str(), e.name.c_str(), 0) == 0) out.push_back(common::paths::join(folder, e.name));
    }
    return out;
}

std::optional<std::vector<double>> page_image_embedding(Run &run, const Value &page_number) {
    const std::string page = common::py_str(page_number);
    std::optional<std::vector<double>> embedding;
    auto search_timer = std::make_optional<ScopedTimer>(Phase::IMAGE_SEARCH);
    try {
        logger().info("이미지 임베딩 생성 시도: 페이지 " + page);
        const std::string stem = common::paths::splitext(common::paths::basename(run.file_path)).first;
        const std::string folder = common::paths::join({common::paths::dirname(run.file_path), ".extracts", stem});
        auto matches = glob_folder(folder, "*_page_" + page + "_*.jpg");
        if (matches.empty()) matches = glob_folder(folder, "*_" + page + ".jpg");
        if (matches.empty()) return std::nullopt;
        const std::string &image = matches.front();
        logger().info("페이지 " + page + " 이미지 임베딩 생성 시도: " + common::paths::basename(image));
        if (!common::paths::exists(image)) {
            logger().error("이미지 파일이 존재하지 않음: " + image);
            return std::nullopt;
        }
        search_timer.reset();
        embedding = run.deps.host->image_file_embedding(image);
        if (embedding && !embedding->empty())
            logger().info("페이지 " + page + " 이미지 임베딩 생성 완료: " + std::to_string(embedding->size()) +
                          " 차원");
        else
            logger().info("페이지 " + page + " 이미지 임베딩 생성 실패");
    } catch (const std::exception &e) {
        logger().error("페이지 " + page + " 이미지 임베딩 생성 오류: " + error_text(e));
    }
    return embedding;
}

std::vector<double> embedding_vector(const Value &v) {
    if (!v.is_array()) throw common::TypeError("embedding must be a list of numbers");
    std::vector<double> out;
    out.reserve(v.size());
    for (const auto &x : v) {
        if (!x.is_number()) throw common::TypeError("embedding must be a list of numbers");
        out.push_back(x.get<double>());
    }
    return out;
}

}  // namespace

Value build_chunk_metadata(const ChunkMetadataInput &in) {
    const Value *questions = in.enhanced ? member(*in.enhanced, "questions") : nullptr;
    const Value *keywords = in.enhanced ? member(*in.enhanced, "keywords") : nullptr;
    const Value *topics = in.enhanced ? member(*in.enhanced, "topics") : nullptr;
    const Value *enhanced_flag = in.enhanced ? member(*in.enhanced, "enhanced") : nullptr;

    Value m = Value::object();
    m["source"] = in.source_name;
    m["filename"] = in.source_name;
    m["full_path"] = in.full_path;
    m["chunk_index"] = in.i;
    m["total_chunks"] = in.total_chunks;
    m["page_number"] = in.page_number;
    m["total_pages"] = in.total_pages;
    m["quality_score"] = in.quality_score;
    m["timestamp"] = in.timestamp;
    m["modification_date"] = in.modification_date.empty() ? Value(nullptr) : Value(in.modification_date);
    m["user_id"] = in.user_id;
    m["extraction_method"] = in.extraction_method;
    m["has_tables"] = in.has_tables;
    m["table_count"] = in.table_count;
    m["has_images"] = in.image_count.has_value();
    m["image_count"] = static_cast<int64_t>(in.image_count.value_or(0));
    m["file_hash"] = in.file_hash;
    m["rag_mode"] = in.rag_mode;
    m["chunking_strategy"] = in.chunking_strategy;
    m["enhanced_embedding"] = enhanced_flag ? *enhanced_flag : Value(false);
    m["extracted_questions"] = list_json(questions);
    m["extracted_keywords"] = list_json(keywords);
    m["extracted_topics"] = list_json(topics);
    m["question_count"] = static_cast<int64_t>(list_size(questions));
    m["keyword_count"] = static_cast<int64_t>(list_size(keywords));
    m["topic_count"] = static_cast<int64_t>(list_size(topics));
    if (in.own_metadata && in.own_metadata->is_object()) {
        static const char *const copied[] = {"extraction_engine", "extract_dir",   "markdown_path", "json_path",
                                             "page_html_path",    "element_types", "file_name"};
        for (const char *key : copied) {
            const Value *v = member(*in.own_metadata, key);
            if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string &>().empty())) continue;
            m[key] = *v;
        }
        const Value *own_images = member(*in.own_metadata, "has_images");
        if (own_images && own_images->is_boolean() && own_images->get<bool>()) m["has_images"] = true;
    }
    return m;
}

FileValues prepare_file_values(Run &run) {
    logger().info("Adding to vector database: " + common::paths::basename(run.file_path));
    FileValues f;
    f.file_hash = document_hash(run.file_path, run.owner, run.path_owner);
    // With its offset: change detection compares instants, whatever zone a later run is in.
    f.current_time = aware_local_isoformat(run.now());
    struct stat st {};
    if (::stat(run.file_path.c_str(), &st) == 0)
        f.modification_date_val = docmill::store::local_isoformat(static_cast<double>(st.st_mtim.tv_sec) +
                                                                  static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
    f.modification_date = run.deps.host->original_modification_date(run.file_path);
    run.status("metadata", "메타데이터 생성 중");
    return f;
}

std::optional<PreparedChunk> prepare_chunk(Run &run, const FileValues &file, const Value &item, int64_t i) {
    const auto total = static_cast<int64_t>(run.chunks.size());
    const Value progress = chunk_progress(i, total);
    run.status("embedding", "임베딩 중", &progress);

    PreparedChunk c;
    c.i = i;
    c.total_chunks = total;
    Value own_metadata = Value::object();
    Value extraction_method, has_tables = false, table_count = 0;
    if (item.is_object()) {
        const Value text = get_or(item, "text", "");
        if (!text.is_string())
            throw common::TypeError("object of type '" + std::string(text.is_null() ? "NoneType" : text.type_name()) +
                                    "' has no len()");
        c.chunk_text = text.get<std::string>();
        c.page_number = get_or(item, "page", 1);
        c.total_pages = get_or(item, "total_pages", 1);
        own_metadata = get_or(item, "metadata", Value::object());
        if (!own_metadata.is_object()) throw common::TypeError("chunk metadata must be a map");
        extraction_method = get_or(own_metadata, "extraction_method", "unknown");
        has_tables = get_or(own_metadata, "has_tables", false);
        table_count = get_or(own_metadata, "table_count", 0);
    } else {
        c.chunk_text = item.is_null() ? "" : item.is_string() ? item.get<std::string>() : common::py_str(item);
        c.page_number = get_or(run.metadata, "page_number", 1);
        c.total_pages = get_or(run.metadata, "total_pages", 1);
        extraction_method = get_or(run.metadata, "extraction_method", "unknown");
    }
    const std::string page = common::py_str(c.page_number);
    logger().info("청크 " + std::to_string(i) + " 페이지 번호: " + page);

    const std::vector<std::string> *descriptions = descriptions_of(run, c.page_number);
    if (descriptions) {
        if (!run.text_only) {
            c.chunk_text += "\n\n### Images" + common::text::join(*descriptions, "\n");
            logger().info("페이지 " + page + " 청크에 " + std::to_string(descriptions->size()) + "개 이미지 설명 추가");
        } else {
            logger().info("process_text_only=True이므로 페이지 " + page + " 이미지 설명을 청크에 추가하지 않음");
        }
    }

    logger().info(std::string("이미지 임베딩 설정: generate_image_embeddings=") +
                  (run.generate_image_embeddings ? "True" : "False") +
                  ", process_text_only=" + common::py_str(run.text_only_value));
    if (run.generate_image_embeddings) {
        bool listed = false;
        {
            ScopedTimer timer(Phase::IMAGE_SEARCH);
            auto pages = run.deps.host->current_image_pages();
            if (pages)
                for (const auto &k : *pages) listed = listed || same_page_key(k, c.page_number);
        }
        if (listed) c.image_embedding = page_image_embedding(run, c.page_number);
    }

    double quality = 0;
    {
        ScopedTimer timer(Phase::SCORES);
        const double structure = search::structure_score(c.chunk_text);
        const double content = search::content_score(c.chunk_text);
        const double length =
            search::length_score(static_cast<double>(common::text::cp_len(c.chunk_text)), chunk_size_of_processor());
        quality = (structure + content + length) / 3.0;
    }
    if (quality < QUALITY_THRESHOLD) {
        logger().info("[" + std::to_string(i) + "/" + std::to_string(total) +
                      "] Skipping low quality chunk (score: " + common::text::format_fixed(quality, 2) + ")");
        return std::nullopt;
    }

    Value request = Value::object();
    request["page_number"] = c.page_number;
    request["chunk_index"] = i;
    request["source"] = run.file_path;
    {
        ScopedTimer timer(Phase::EMBEDDING);
        c.enhanced = run.deps.host->enhanced_embedding(c.chunk_text, request, run.settings);
    }
    const Value *embedding = member(c.enhanced, "embedding");
    if (!embedding) throw common::KeyError("'embedding'");
    if (embedding->is_null()) throw common::RuntimeError("Failed to create embedding");
    c.embedding = embedding_vector(*embedding);
    // The embedding strips the text and cuts it at its length limit; a search
    // embeds the stored text as it is, so only a text neither changes is the
    // one both embed.
    if (common::text::strip(c.chunk_text) == c.chunk_text &&
        common::text::cp_len(c.chunk_text) <= docmill::EMBEDDING_MAX_LENGTH)
        c.plain_model = run.deps.host->plain_embedding_model();

    c.doc_id = file.file_hash + "_" + std::to_string(i);
    c.source_name = common::paths::basename(run.file_path);

    ChunkMetadataInput in;
    in.source_name = c.source_name;
    in.full_path = run.file_path;
    in.user_id = run.owner;
    in.file_hash = file.file_hash;
    in.timestamp = file.current_time;
    in.modification_date = file.modification_date;
    in.i = i;
    in.total_chunks = total;
    in.page_number = c.page_number;
    in.total_pages = c.total_pages;
    in.extraction_method = extraction_method;
    in.has_tables = has_tables;
    in.table_count = table_count;
    in.quality_score = quality;
    in.rag_mode = run.rag_mode;
    in.chunking_strategy = run.chunking_strategy;
    if (descriptions) in.image_count = descriptions->size();
    in.own_metadata = &own_metadata;
    in.enhanced = &c.enhanced;
    c.metadata = build_chunk_metadata(in);
    return c;
}

}  // namespace docmill::ingest
