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
#include "plugins/rag/docmill/processor/ingest/stored_path.hpp"
#include "plugins/rag/docmill/processor/ingest/timings.hpp"
#include "plugins/rag/docmill/processor/progress.hpp"
#include "plugins/rag/docmill/search/text_scores.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/modification_date.hpp"

namespace docmill::ingest {

namespace {

// The limit for the mean of the three text scores. Planning and prepare_chunk both compare against
// it, so a chunk scored below it gets no place in the model pass and is then dropped; a score of
// exactly 0.1 is kept.
constexpr double QUALITY_THRESHOLD = 0.1;

using common::get_or;
using common::member;

// An absent member or a scalar counts as 0; a map counts its entries.
size_t list_size(const Value *v) { return v && (v->is_array() || v->is_object()) ? v->size() : 0; }

// The metadata holds these lists as JSON text, so an absent list becomes the text "[]" and not an
// empty array.
std::string list_json(const Value *v) { return v ? common::dumps_unicode(*v) : "[]"; }

// Read afresh at each call, with 1000 where there is no processor, no snapshot or no numeric size.
// The answer can therefore differ between planning and preparation, which is why a planned chunk
// keeps the size it was scored with.
double chunk_size_of_processor() {
    auto p = DocumentProcessor::instance();
    auto snap = p ? p->snapshot() : nullptr;
    if (snap && snap->chunk_size.is_number()) return snap->chunk_size.get<double>();
    return 1000.0;
}

// Returns a pointer into the run's own lists, valid while those stay unchanged. Null means the
// page has no entry, which differs from an empty list: prepare_chunk records has_images for an
// empty list too, with a count of 0.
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
        // With flags 0, fnmatch lets a leading "*" match a dot, so hidden files have to be left
        // out by hand.
        if (e.name[0] == '.') continue;
        if (::fnmatch(pattern.c_str(), e.name.c_str(), 0) == 0) out.push_back(common::paths::join(folder, e.name));
    }
    return out;
}

// Finds the page's extracted image next to the document and has the host embed it. No image, or a
// standard exception on the way, gives nullopt, so the chunk goes on without an image vector
// instead of failing.
std::optional<std::vector<double>> page_image_embedding(Run &run, const Value &page_number) {
    const std::string page = common::py_str(page_number);
    std::optional<std::vector<double>> embedding;
    // Held in an optional so that it can be stopped before the model call; the early returns stop
    // it by leaving the scope.
    auto search_timer = std::make_optional<ScopedTimer>(Phase::IMAGE_SEARCH);
    try {
        logger().info("이미지 임베딩 생성 시도: 페이지 " + page);
        const std::string stem = common::paths::splitext(common::paths::basename(run.file_path)).first;
        const std::string folder = common::paths::join({common::paths::dirname(run.file_path), ".extracts", stem});
        // For page 3 of /d/a.pdf this looks in /d/.extracts/a for names such as x_page_3_1.jpg,
        // and then for names such as x_3.jpg. The underscores around the number keep
        // x_page_13_1.jpg out of the first search.
        auto matches = glob_folder(folder, "*_page_" + page + "_*.jpg");
        if (matches.empty()) matches = glob_folder(folder, "*_" + page + ".jpg");
        if (matches.empty()) return std::nullopt;
        // Where several images match, the first in listing order stands for the page.
        const std::string &image = matches.front();
        logger().info("페이지 " + page + " 이미지 임베딩 생성 시도: " + common::paths::basename(image));
        if (!common::paths::exists(image)) {
            logger().error("이미지 파일이 존재하지 않음: " + image);
            return std::nullopt;
        }
        // The search phase ends here, so the time spent embedding the image is not counted as
        // searching.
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

// How many chunks share one model pass.
constexpr int64_t EMBEDDING_WINDOW = 64;

// The chunk's text as preparation reads it from the item, with its page's
// image descriptions where those go into the text; nullopt where the item has
// no text (preparation then fails the chunk).
std::optional<std::string> item_text(const Run &run, const Value &item, const Value &page_number) {
    std::string text;
    if (item.is_object()) {
        // A missing "text" reads as empty text, while one that is present but not a string, null
        // included, gives nullopt.
        const Value t = get_or(item, "text", "");
        if (!t.is_string()) return std::nullopt;
        text = t.get<std::string>();
    } else {
        text = item.is_null() ? "" : item.is_string() ? item.get<std::string>() : common::py_str(item);
    }
    // Planning and preparation both build the text here, image section included. Adding to the
    // text in one of them alone would make take_planned refuse the planned chunk.
    if (!run.text_only)
        if (const std::vector<std::string> *descriptions = descriptions_of(run, page_number))
            text += "\n\n### Images" + common::text::join(*descriptions, "\n");
    return text;
}

// A map item names its own page; any other item takes the page of the document's metadata. Both
// fall back to page 1.
Value item_page(const Run &run, const Value &item) {
    return item.is_object() ? get_or(item, "page", 1) : get_or(run.metadata, "page_number", 1);
}

// The plain mean of three scores: 0.3, 0.3 and 0.0 give 0.2. The length is counted in code points,
// so a Korean syllable counts as one and not as its three UTF-8 bytes.
double quality_of(const std::string &text, double chunk_size) {
    ScopedTimer timer(Phase::SCORES);
    const double structure = search::structure_score(text);
    const double content = search::content_score(text);
    const double length = search::length_score(static_cast<double>(common::text::cp_len(text)), chunk_size);
    return (structure + content + length) / 3.0;
}

// The planned chunk `i` when it was planned with exactly this text (and is
// taken out of the plan: it serves once).
std::optional<PlannedChunk> take_planned(Run &run, int64_t i, const std::string &text) {
    auto it = run.plan.chunks.find(i);
    if (it == run.plan.chunks.end()) return std::nullopt;
    PlannedChunk planned = std::move(it->second);
    // Erased before the texts are compared, so a planned chunk whose text no longer matches is
    // discarded as well; prepare_chunk then scores and embeds that chunk by itself.
    run.plan.chunks.erase(it);
    if (planned.text != text) return std::nullopt;
    return planned;
}

// One element that is not a number rejects the whole vector. Integers are widened to double, and
// an empty array passes as an empty vector.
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

// Builds the metadata stored with a chunk; the enhanced record and the item's own metadata may
// both be null. Change detection reads full_path, total_chunks and timestamp back from here, so
// their names and forms must stay in step with read_stored_version and judge_stored_version.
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
    // This counts the document's chunks before the quality gate, so a document with dropped chunks
    // has fewer rows than this number; stored_document_complete then needs kept_chunks, which is
    // not set here.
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
        // Just these keys are taken from the item's own metadata, and none of them is set above,
        // so an item cannot overwrite the path, owner or counts.
        static const char *const copied[] = {"extraction_engine", "extract_dir",   "markdown_path", "json_path",
                                             "page_html_path",    "element_types", "file_name"};
        for (const char *key : copied) {
            const Value *v = member(*in.own_metadata, key);
            // Null and the empty string are left out; false, 0 or an empty list would be copied.
            if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string &>().empty())) continue;
            m[key] = *v;
        }
        // The item's flag can raise has_images but not lower it, and image_count stays as it is,
        // so true beside a count of 0 is possible.
        const Value *own_images = member(*in.own_metadata, "has_images");
        if (own_images && own_images->is_boolean() && own_images->get<bool>()) m["has_images"] = true;
    }
    return m;
}

// Scores and embeds a window of chunks ahead of prepare_chunk, which collects the results through
// take_planned. Chunk numbers start at 1: with 100 chunks, the call for chunk 1 plans 1 to 64, the
// calls for 2 to 64 return at once, and the call for 65 plans 65 to 100.
void plan_embeddings(Run &run, int64_t i) {
    if (i <= run.plan.until) return;
    const auto total = static_cast<int64_t>(run.chunks.size());
    // Entries of the previous window that were not taken are dropped, so at most one window of
    // texts and vectors is held.
    run.plan.chunks.clear();
    run.plan.until = std::min(total, i + EMBEDDING_WINDOW - 1);
    // The plain route is what create_enhanced_embedding takes for the call's
    // settings; with none it would read fresh ones at each chunk, so those
    // chunks go one by one.
    if (!run.plan.plain_route)
        run.plan.plain_route = run.settings.is_object() && !run.settings.empty() && plain_embedding_route(run.settings);
    const double chunk_size = chunk_size_of_processor();
    std::vector<std::string> inputs;
    std::vector<int64_t> embedded;
    for (int64_t k = i; k <= run.plan.until; ++k) {
        const Value &item = run.chunks[static_cast<size_t>(k - 1)];
        std::optional<std::string> text = item_text(run, item, item_page(run, item));
        // An item without usable text is left out of the plan; prepare_chunk raises its error when
        // the chunk's own turn comes.
        if (!text) continue;
        PlannedChunk planned;
        planned.quality = quality_of(*text, chunk_size);
        planned.chunk_size = chunk_size;
        // A chunk below the threshold is still planned, without a vector, so that the gate can use
        // its score again.
        if (*run.plan.plain_route && planned.quality >= QUALITY_THRESHOLD) {
            planned.input = embedding_input(*text);
            if (planned.input) {
                inputs.push_back(planned.input->text);
                embedded.push_back(k);
            }
        }
        // Moved last, because the score and the embedding input are both made from this text.
        planned.text = std::move(*text);
        run.plan.chunks.emplace(k, std::move(planned));
    }
    if (inputs.empty()) return;
    std::optional<IngestHost::PlainEmbeddings> pass;
    {
        ScopedTimer timer(Phase::EMBEDDING);
        pass = run.deps.host->plain_embeddings(inputs);
    }
    if (!pass) {
        // Not for this processor or model: no later window is either.
        run.plan.plain_route = false;
        return;
    }
    // Vectors are matched to chunks by position alone, so with a different count none can be
    // assigned. The scores stay planned and the chunks are embedded one by one.
    if (pass->vectors.size() != inputs.size()) return;
    run.plan.model = pass->model;
    // If chunk 2 of 1 to 3 was below the threshold, embedded holds 1 and 3, and the second vector
    // goes to chunk 3. An empty vector leaves its chunk to be embedded singly.
    for (size_t n = 0; n < embedded.size(); ++n)
        if (!pass->vectors[n].empty()) run.plan.chunks.at(embedded[n]).embedding = std::move(pass->vectors[n]);
}

FileValues prepare_file_values(Run &run) {
    logger().info("Adding to vector database: " + common::paths::basename(run.file_path));
    FileValues f;
    // Named by the absolute path: the batch ingestion gives the same document the same ids.
    f.file_hash = document_hash(common::paths::abspath(run.file_path), run.owner, run.path_owner);
    // With its offset: change detection compares instants, whatever zone a later run is in.
    f.current_time = aware_local_isoformat(run.now());
    // A failed stat is no error here: the date just keeps its default.
    struct stat st {};
    // file_change compares this form of the time as text, so the conversion to double and the
    // formatting must stay the same in both places.
    if (::stat(run.file_path.c_str(), &st) == 0)
        f.modification_date_val = docmill::store::local_isoformat(static_cast<double>(st.st_mtim.tv_sec) +
                                                                  static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
    f.modification_date = run.deps.host->original_modification_date(run.file_path);
    run.status("metadata", "메타데이터 생성 중");
    return f;
}

// Returns nullopt for a chunk dropped by the quality gate and throws for one that fails, so the
// two outcomes stay apart. The number i starts at 1 and counts dropped chunks too.
std::optional<PreparedChunk> prepare_chunk(Run &run, const FileValues &file, const Value &item, int64_t i) {
    const auto total = static_cast<int64_t>(run.chunks.size());
    const Value progress = chunk_progress(i, total);
    run.status("embedding", "임베딩 중", &progress);

    PreparedChunk c;
    c.i = i;
    c.total_chunks = total;
    Value own_metadata = Value::object();
    Value extraction_method, has_tables = false, table_count = 0;
    c.page_number = item_page(run, item);
    std::optional<std::string> text = item_text(run, item, c.page_number);
    if (item.is_object()) {
        if (!text) {
            const Value t = get_or(item, "text", "");
            throw common::TypeError("object of type '" + std::string(t.is_null() ? "NoneType" : t.type_name()) +
                                    "' has no len()");
        }
        c.total_pages = get_or(item, "total_pages", 1);
        own_metadata = get_or(item, "metadata", Value::object());
        if (!own_metadata.is_object()) throw common::TypeError("chunk metadata must be a map");
        extraction_method = get_or(own_metadata, "extraction_method", "unknown");
        has_tables = get_or(own_metadata, "has_tables", false);
        table_count = get_or(own_metadata, "table_count", 0);
    } else {
        c.total_pages = get_or(run.metadata, "total_pages", 1);
        extraction_method = get_or(run.metadata, "extraction_method", "unknown");
    }
    const std::string page = common::py_str(c.page_number);
    logger().info("청크 " + std::to_string(i) + " 페이지 번호: " + page);

    // Never empty here: item_text gives nullopt for map items alone, and the branch above has
    // thrown for those.
    c.chunk_text = std::move(*text);
    // Looked up even when the text leaves the descriptions out, because the image count in the
    // metadata depends on them.
    const std::vector<std::string> *descriptions = descriptions_of(run, c.page_number);
    if (descriptions) {
        if (!run.text_only) {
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
            // The folder is searched only for pages the host lists as having images; without a
            // list there is no image vector.
            auto pages = run.deps.host->current_image_pages();
            if (pages)
                for (const auto &k : *pages) listed = listed || same_page_key(k, c.page_number);
        }
        if (listed) c.image_embedding = page_image_embedding(run, c.page_number);
    }

    std::optional<PlannedChunk> planned = take_planned(run, i, c.chunk_text);
    const double chunk_size = chunk_size_of_processor();
    // The length score depends on the chunk size, so a score planned at 1000 is made again if the
    // size is now 800. The planned vector does not depend on it and is still used.
    const double quality =
        planned && planned->chunk_size == chunk_size ? planned->quality : quality_of(c.chunk_text, chunk_size);
    if (quality < QUALITY_THRESHOLD) {
        logger().info("[" + std::to_string(i) + "/" + std::to_string(total) +
                      "] Skipping low quality chunk (score: " + common::text::format_fixed(quality, 2) + ")");
        return std::nullopt;
    }

    Value request = Value::object();
    request["page_number"] = c.page_number;
    request["chunk_index"] = i;
    request["source"] = run.file_path;
    std::optional<std::string> plain_model;
    if (planned && planned->embedding) {
        // The window's model pass made this chunk's vector: the record is the
        // one the plain route gives.
        ScopedTimer timer(Phase::EMBEDDING);
        c.embedding = std::move(*planned->embedding);
        // Reads the vector from c.embedding, so the move above has to come first. The input is
        // present whenever a planned vector is, since planning sends no chunk to the model without
        // one.
        c.enhanced = plain_route_record(*planned->input, c.embedding);
        plain_model = run.plan.model;
    } else {
        {
            ScopedTimer timer(Phase::EMBEDDING);
            c.enhanced = run.deps.host->enhanced_embedding(c.chunk_text, request, run.settings);
        }
        const Value *embedding = member(c.enhanced, "embedding");
        // A missing vector and a null one raise different errors, and either fails this chunk.
        if (!embedding) throw common::KeyError("'embedding'");
        if (embedding->is_null()) throw common::RuntimeError("Failed to create embedding");
        c.embedding = embedding_vector(*embedding);
        plain_model = run.deps.host->plain_embedding_model();
    }
    // The embedding strips the text and cuts it at its length limit; a search
    // embeds the stored text as it is, so only a text neither changes is the
    // one both embed.
    if (common::text::strip(c.chunk_text) == c.chunk_text &&
        common::text::cp_len(c.chunk_text) <= docmill::EMBEDDING_MAX_LENGTH)
        c.plain_model = std::move(plain_model);

    // The third chunk gets the file hash followed by "_3". Dropped chunks keep their numbers, so
    // the stored ids can have gaps.
    c.doc_id = file.file_hash + "_" + std::to_string(i);
    // read_stored_version passes its path through the same function before it selects rows by base
    // name; a different form here would hide the stored rows from it.
    c.source_name = stored_path_text(common::paths::basename(run.file_path));

    ChunkMetadataInput in;
    in.source_name = c.source_name;
    in.full_path = stored_path_text(run.file_path);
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
    // Left unset when the page has no entry, which is what makes has_images false.
    if (descriptions) in.image_count = descriptions->size();
    // This and the enhanced record are passed as pointers to values of this call, so the metadata
    // must be built before they go out of scope or are moved.
    in.own_metadata = &own_metadata;
    in.enhanced = &c.enhanced;
    c.metadata = build_chunk_metadata(in);
    return c;
}

}  // namespace docmill::ingest
