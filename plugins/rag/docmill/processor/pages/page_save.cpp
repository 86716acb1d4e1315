/*
 * Turns the chunks of one page into database rows: it numbers them, builds their metadata,
 * optionally adds questions and graph extraction, embeds the text, and stores or hands over the
 * result. The call first settles identity and chunk numbers, then runs the slow enrichment chunk
 * by chunk into a local row list. At the end the path splits: if the thread has a current document
 * with the same doc_id, the rows are moved into it and the call returns; otherwise they are
 * upserted here under shared locks. Both paths build their SQL with the same row statement, so the
 * stored columns agree.
 */
#include "plugins/rag/docmill/processor/pages/page_save.hpp"

#include <sys/stat.h>

#include <exception>
#include <optional>

#include "common/datetime.hpp"
#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/pg/connection.hpp"
#include "common/pg/params.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/ingest/stored_path.hpp"
#include "plugins/rag/docmill/processor/pages/page_document.hpp"
#include "plugins/rag/docmill/processor/pages/page_steps.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/embedding_rows.hpp"
#include "plugins/rag/docmill/store/global_store.hpp"
#include "plugins/rag/docmill/store/modification_date.hpp"
#include "plugins/rag/docmill/store/read_file.hpp"
#include "plugins/rag/docmill/store/source_rows.hpp"

namespace docmill::pages {

using common::Value;
namespace pg = common::pg;

namespace {

// Width of the number block each page owns: page 3 has 3000 to 3999.
constexpr int64_t PAGE_RANGE = 1000;

// Absent, null, false, zero, or an empty text, list or map.
bool empty_value(const Value *v) { return !v || !common::truthy(*v); }

std::string text_of(const Value &v) { return v.is_string() ? v.get<std::string>() : common::py_str(v); }

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so "가나", six bytes long,
// counts as 2.
size_t characters(const std::string &s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The file's modification time as local ISO text, none when no file is there.
std::optional<std::string> file_time(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Seconds and nanoseconds joined as fractional seconds: 10 s and 500000000 ns give 10.5.
    const double t = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return store::local_isoformat(t);
}

std::string error_text(const std::exception &e) { return e.what(); }

}  // namespace

// Used by the single-page save and by PageDocument::commit, so a change here affects both. The
// values are positional and must keep the column order that insert_rows_statement expects; a row
// without a modification date stores SQL NULL.
pg::Statement page_row_statement(const std::string &doc_id, const std::string &filename, const std::string &source,
                                 const std::string &user_id, const GatheredRow &r) {
    return store::insert_rows_statement(
        {{pg::Text(doc_id), pg::Text(filename), r.chunk_index, pg::Text(r.text), r.embedding, std::nullopt,
          pg::Text(user_id), pg::Text(source),
          r.modification_date ? pg::Param(pg::Text(*r.modification_date)) : pg::Param(pg::Null{}),
          pg::json_param(r.metadata)}},
        store::RowConflict::REPLACE);
}

PageIdentity page_identity(const std::string &user_id, const std::string &file_path) {
    PageIdentity id;
    id.source = ingest::stored_path_text(common::paths::abspath(file_path));
    std::string key = user_id;
    // The NUL keeps owner and path apart. Joined directly, owner "a" with "/b/c" and owner "a/b"
    // with "/c" would both hash "a/b/c" and share rows.
    key.push_back('\0');
    key += id.source;
    id.doc_id = common::md5::hexdigest(key);
    return id;
}

// A block chunk keeps its own block id as its place in the page, while other chunks take list
// position plus offset. On page 2, block id 7 gives 2007, and position 3 with offset 10 gives
// 2013. Numbers depend only on the call, so saving the same chunks again lands on the same rows.
std::vector<int64_t> page_chunk_numbers(const PageSaveCall &call) {
    std::vector<int64_t> out;
    out.reserve(call.documents.size());
    for (size_t idx = 0; idx < call.documents.size(); ++idx) {
        const Value &m = call.documents[idx].metadata;
        int64_t within;
        if (!empty_value(common::member(m, "is_block_chunk"))) {
            const Value *b = common::member(m, "block_id");
            if (!b) {
                // A block chunk without an id takes place 0 instead of failing.
                within = 0;
            } else if (b->is_number_integer()) {
                within = b->get<int64_t>();
            } else {
                throw common::TypeError("block_id of chunk " + std::to_string(idx) + " must be an integer, not " +
                                        common::py_repr(*b));
            }
        } else {
            within = static_cast<int64_t>(idx) + call.chunk_offset;
        }
        // Without this bound a chunk would run into a neighbouring page's numbers: place 1000 on
        // page 2 would be 3000, the first number of page 3, and the upsert would replace that row.
        if (within < 0 || within >= PAGE_RANGE)
            throw common::ValueError("chunk " + std::to_string(idx) + " of page " + std::to_string(call.current_page) +
                                     " would take number " + std::to_string(within) +
                                     " within its page (0 to 999 allowed)");
        out.push_back(call.current_page * PAGE_RANGE + within);
    }
    return out;
}

double page_quality_score(const std::string &text) {
    const size_t n = characters(text);
    // Tested before the clamp, which would turn an empty text into 0.3. Otherwise 100 characters
    // give 0.2, raised to 0.3; 250 give 0.5; 600 give 1.2, cut to 1.0.
    if (n == 0) return 0.5;
    double score = static_cast<double>(n) / 500.0;
    if (score < 0.3) score = 0.3;
    if (score > 1.0) score = 1.0;
    return score;
}

Value page_chunk_metadata(const SaveDocument &doc, int64_t chunk_index, const PageSaveCall &call,
                          const std::string &filename, const Value &modification_date, const std::string &timestamp,
                          const std::string &file_hash) {
    // Works on a copy, so the caller's document stays as it was; metadata that is no map is
    // replaced by an empty one. Keys are then set with three strengths: overwritten, filled when
    // empty, or set only when absent.
    Value m = doc.metadata.is_object() ? doc.metadata : Value::object();
    // These four override whatever the chunk brought, because they must agree with the row's own
    // columns and the call.
    m["chunk_index"] = chunk_index;
    m["filename"] = filename;
    // An empty date is stored as null, not as "".
    m["modification_date"] = empty_value(&modification_date) ? Value() : modification_date;
    m["user_id"] = call.user_id;
    // Replaces empty values as well as absent ones: an incoming `rag_mode` of "" or null gets the
    // call's value.
    auto fill = [&](const char *key, const Value &v) {
        if (empty_value(common::member(m, key))) m[key] = v;
    };
    fill("timestamp", timestamp);
    fill("file_hash", file_hash);
    fill("rag_mode", call.rag_mode);
    fill("chunking_strategy", call.chunking_strategy);
    // Weaker than `fill`: a key that is present stays even when its value is false, 0 or "", so a
    // chunk's own `image_count` of 0 is kept as given.
    auto set_absent = [&](const char *key, const Value &v) {
        if (!common::member(m, key)) m[key] = v;
    };
    set_absent("total_pages", call.total_pages);
    set_absent("source", filename);
    set_absent("full_path", ingest::stored_path_text(call.file_path));
    // Counts this call's chunks only; for a page gathered into a run's document, the commit later
    // overwrites it with the document's total.
    set_absent("total_chunks", static_cast<int64_t>(call.documents.size()));
    set_absent("quality_score", page_quality_score(doc.text));
    set_absent("has_images", false);
    set_absent("has_tables", false);
    set_absent("image_count", 0);
    set_absent("table_count", 0);
    return m;
}

void add_question_keys(Value &metadata, const Value &result, bool enhanced) {
    // An absent key or a value that is no array becomes an empty list, so a malformed result still
    // yields every key with a count of 0.
    auto list = [&](const char *key) {
        const Value *v = common::member(result, key);
        return v && v->is_array() ? *v : Value::array();
    };
    const Value questions = list("questions"), keywords = list("keywords"), topics = list("topics");
    metadata["enhanced_embedding"] = enhanced;
    // The lists are stored as JSON text, not as nested arrays; readers of the metadata have to
    // parse them.
    metadata["extracted_questions"] = common::dumps_unicode(questions);
    metadata["extracted_keywords"] = common::dumps_unicode(keywords);
    metadata["extracted_topics"] = common::dumps_unicode(topics);
    metadata["question_count"] = static_cast<int64_t>(questions.size());
    metadata["keyword_count"] = static_cast<int64_t>(keywords.size());
    metadata["topic_count"] = static_cast<int64_t>(topics.size());
}

// Failures fall into two groups. A generator that cannot be made, failed question generation and
// graph failures reported in an answer are logged, and the chunk is stored without that
// enrichment. A stored-path clash, a bad chunk number, an embedding error or a storing error
// leaves the call as an exception.
void save_page_documents(const PageSaveCall &call, const PageSavePorts &ports) {
    if (call.documents.empty()) return;
    // The page store is also called on its own: its rows would replace those
    // of another file stored under the same name.
    if (const std::string clash = ingest::shared_stored_path_error(call.file_path); !clash.empty())
        throw common::ValueError(clash);
    auto &log = logger();
    const std::string page = std::to_string(call.current_page);
    const std::string filename = ingest::stored_path_text(common::paths::basename(call.file_path));
    const PageIdentity identity = page_identity(call.user_id, call.file_path);
    // Done before any model is called, so a bad block id or an out-of-range number fails early,
    // with no enrichment spent on the page.
    const std::vector<int64_t> numbers = page_chunk_numbers(call);
    // A page of a run's document is written with it, under the run's locks
    // and its read of the file; a page saved on its own needs its own read,
    // taken before the enrichment, as a removal may set the file aside meanwhile.
    PageDocument *const document = PageDocument::current(identity.doc_id);
    // Holds a value exactly when there is no current document; the storing part below relies on
    // that when it dereferences it.
    std::optional<store::ReadFile> read;
    if (!document) read = store::read_file_identity(call.file_path);

    log.info(std::string("🔧 최종 설정 - 예상질문 생성: ") + (call.use_enhanced_embedding ? "True" : "False") +
             ", GraphRAG: " + (call.enable_graphrag ? "True" : "False") + " (모드: " + call.rag_mode_text + ")");

    std::unique_ptr<QuestionGenerator> generator;
    if (call.use_enhanced_embedding) {
        try {
            generator = ports.make_generator();
            log.info("📝 페이지 " + page + ": 예상질문 생성 활성화 (strategy: " + call.strategy_text + ")");
        } catch (const std::exception &e) {
            // With no generator the loop skips the question step, and each row records
            // `enhanced_embedding` as false.
            generator.reset();
            log.warning("⚠️ 페이지 " + page + ": 예상질문 생성기 초기화 실패 - " + error_text(e));
        }
    }

    std::unique_ptr<PageGraph> graph;
    if (call.enable_graphrag) {
        GraphLookup found = ports.graph_lookup();
        // A lookup without a graph is treated like a reported failure; `graph` stays null and the
        // loop skips extraction.
        if (found.failed || !found.graph) {
            log.warning("⚠️ 페이지 " + page + ": GraphRAG 프로세서 초기화 실패 - " + found.error);
            log.debug("⚠️ GraphRAG 초기화 스택 트레이스: " + found.trace);
        } else {
            log.info("🔗 페이지 " + page +
                     (found.reused ? ": 기존 GraphRAG 프로세서 재사용" : ": GraphRAG 프로세서 새로 생성"));
            graph = std::move(found.graph);
        }
    }

    // Page-level values, once per call.
    const std::string timestamp = common::datetime::isoformat(common::datetime::now_local());
    // Inside a run's date scope for this path, the port is called only if the date has not been
    // read yet; otherwise it is called for each page save.
    const Value modification_date = DocumentDate::of(call.file_path, ports.document_date);
    const std::string file_hash = detail::file_hash(call.file_path);

    // Enrichment and embedding of every chunk, before any connection is taken.
    std::vector<GatheredRow> rows;
    rows.reserve(call.documents.size());
    for (size_t idx = 0; idx < call.documents.size(); ++idx) {
        const SaveDocument &doc = call.documents[idx];
        const std::string i = std::to_string(idx);
        const Value &src = doc.metadata;
        if (!empty_value(common::member(src, "is_block_chunk"))) {
            auto shown = [&](const char *key) {
                const Value *v = common::member(src, key);
                return v ? text_of(*v) : std::string("None");
            };
            log.info("✅ [DB SAVE] 청크 " + i + ": 블록 메타데이터 포함 - block_id=" + shown("block_id") +
                     ", block_label=" + shown("block_label"));
            log.debug("📦 블록 청크 " + i + ": page=" + page +
                      ", block_id=" + std::to_string(numbers[idx] - call.current_page * PAGE_RANGE) +
                      ", chunk_index=" + std::to_string(numbers[idx]));
        } else {
            const Value *p = common::member(src, "processed_by");
            log.debug("⚠️ [DB SAVE] 청크 " + i +
                      ": 블록 메타데이터 없음, processed_by=" + (p ? text_of(*p) : "None"));
        }
        Value metadata =
            page_chunk_metadata(doc, numbers[idx], call, filename, modification_date, timestamp, file_hash);

        Value questions = Value::object();
        bool enhanced = false;
        if (generator) {
            try {
                questions = generator->generate_questions_and_keywords(doc.text);
                // Reached only when the generator returned. After a throw it stays false, and the
                // empty map passed below writes empty lists and zero counts.
                enhanced = true;
                auto count = [&](const char *key) {
                    const Value *v = common::member(questions, key);
                    return std::to_string(v && v->is_array() ? v->size() : 0);
                };
                log.info("  청크 " + i + ": 예상질문 " + count("questions") + "개, 키워드 " + count("keywords") +
                         "개 생성");
            } catch (const std::exception &e) {
                log.warning("  청크 " + i + ": 예상질문 생성 실패 - " + error_text(e));
            }
        }
        add_question_keys(metadata, enhanced ? questions : Value::object(), enhanced);

        log.debug("  청크 " + i + ": GraphRAG 조건 확인 - processor=" + (graph ? "True" : "False") +
                  ", enable=" + (call.enable_graphrag ? "True" : "False"));
        if (graph && call.enable_graphrag) {
            // Built from file name and final chunk number, such as "a.pdf_chunk_2013", so chunks
            // of different pages get different ids within a file.
            const std::string chunk_id = filename + "_chunk_" + std::to_string(numbers[idx]);
            log.info("  청크 " + i + ": GraphRAG 엔티티/관계 추출 시작 (원본 파일명 사용: " + chunk_id + ")...");
            // Failures come back inside the answer, so a failed extraction costs this chunk only
            // its graph data; embedding still follows.
            PageGraph::Answer a = graph->extract(doc.text, chunk_id, call.user_id);
            if (a.failed) {
                log.warning("  청크 " + i + ": GraphRAG 처리 실패 - " + a.error);
                log.debug("  청크 " + i + ": GraphRAG 스택 트레이스: " + a.trace);
            } else if (a.counted) {
                log.info("  청크 " + i + ": GraphRAG 엔티티 " + std::to_string(a.entities) + "개, 관계 " +
                         std::to_string(a.relationships) + "개 추출 완료");
            } else {
                log.info("  청크 " + i + ": GraphRAG 엔티티/관계 없음 (result=" + a.type_name + ")");
            }
        }

        // Not caught here: one failed embedding ends the call before any row is handed over or
        // written, so a page is never stored in part. `ports.models` must not be null.
        Vector embedding = create_embedding(*ports.models, doc.text);
        rows.push_back({numbers[idx], doc.text, std::move(embedding), std::move(metadata), std::nullopt});
    }

    // Read once after the slow loop and given to every row, so all chunks of the page carry the
    // same time.
    const std::optional<std::string> modified = file_time(call.file_path);
    for (GatheredRow &r : rows) r.modification_date = modified;
    // A page of a run's document waits for the run to commit the document whole.
    if (document) {
        // Taken before the move, after which the vector no longer tells how many rows there were.
        const size_t n = rows.size();
        document->add(std::move(rows));
        log.info("🗄️  DB 저장 대기: " + std::to_string(n) + "개 청크 (페이지 " + page + "/" +
                 std::to_string(call.total_pages) + ")");
        return;
    }

    // One connection: the document's locks and the upserts in one round
    // trip, then the commit. Shared, because pages of one document never
    // waited for each other (their chunk numbers are their own); a removal or
    // a writer of the whole document still waits for the page, and it for
    // them. A file that was there when the save began must still be in place
    // at the commit, or a removal that set it aside would answer before these
    // rows were written. A path with no file at all stores its page with no
    // date, as it always did.
    std::vector<pg::Statement> statements = store::document_shared_lock_statements(call.user_id, identity.source);
    statements.reserve(statements.size() + rows.size());
    for (const GatheredRow &r : rows)
        statements.push_back(page_row_statement(identity.doc_id, filename, identity.source, call.user_id, r));
    store::WrapperPtr vectorstore = store::get_global_postgresql();
    auto conn = vectorstore->get_connection();
    try {
        conn->execute_pipeline(statements);
        // Placed after the upserts and before the commit, so a file that is gone or replaced
        // raises while the rows can still be undone. `read` is set here because the gathered path
        // has already returned.
        if (read->found) store::require_file_in_place(*read);
        conn->commit();
    } catch (...) {
        // The give-back rolls the page back, or drops a connection that cannot.
        vectorstore->return_connection(conn);
        throw;
    }
    vectorstore->return_connection(conn);

    // Lists the switches the call asked for, not what each chunk received; with both on it reads
    // "예상질문생성, GraphRAG".
    std::string features;
    if (call.use_enhanced_embedding) features = "예상질문생성";
    if (call.enable_graphrag) features += features.empty() ? "GraphRAG" : ", GraphRAG";
    if (features.empty()) features = "기본";
    log.info("🗄️  DB 저장 성공: " + std::to_string(call.documents.size()) + "개 청크 (페이지 " + page + "/" +
             std::to_string(call.total_pages) + ") [" + features + "]");
}

}  // namespace docmill::pages
