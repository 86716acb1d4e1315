// The page save: the chunk documents of one page of an OCR or vision run,
// numbered page x 1000 + position, given their stored metadata, expected
// questions and graph extraction, embedded, then upserted into
// document_embeddings in one transaction on one pooled connection.
//
// Every enrichment (questions, graph, embedding) runs before the connection is
// taken, so no connection waits on a model inside an open transaction; the
// document's locks (source_rows.hpp), the upserts and the commit follow in one
// go, the commit only while the file the save began with is still in place
// (read_file.hpp), so a removal of the file either waits for the page and
// takes it or is met by a save that stores nothing. A failure raises to the
// caller and leaves no row of the page. A page of a run's document
// (page_document.hpp) is handed to that document instead, which the run
// commits whole under its own locks: that save takes none.
//
// Rows are keyed by owner and absolute path (doc_id), so same-named files of
// other folders or owners never share rows, and the stored `source` is the
// absolute path that removal matches on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/processor/embedding.hpp"

namespace common::pg {
struct Statement;
}

namespace docmill::pages {

struct GatheredRow;

// One chunk Document: its text and a copy of its metadata map, top-level date
// and date-time values already written as ISO text by the binding.
struct SaveDocument {
    std::string text;
    common::Value metadata;
};

// The process-wide graph processor as one page sees it.
class PageGraph {
  public:
    virtual ~PageGraph() = default;
    struct Answer {
        bool counted = false;  // a non-empty map: the two counts below
        int64_t entities = 0;
        int64_t relationships = 0;
        std::string type_name;  // the answer's type otherwise
        bool failed = false;    // the call or reading its answer raised
        std::string error;
        std::string trace;
    };
    // extract_entities_and_relationships(text, chunk_id, user_id=user_id).
    // Never throws an ordinary error (interrupts pass).
    virtual Answer extract(const std::string &text, const std::string &chunk_id, const std::string &user_id) = 0;
};

struct GraphLookup {
    std::unique_ptr<PageGraph> graph;  // null after a failure
    bool reused = false;
    bool failed = false;
    std::string error;
    std::string trace;
};

struct PageSaveCall {
    std::vector<SaveDocument> documents;
    std::string file_path;
    std::string user_id;
    int64_t current_page = 0;
    int64_t total_pages = 0;
    int64_t chunk_offset = 0;
    // The switches and texts the binding resolved from the call's settings.
    bool use_enhanced_embedding = true;
    bool enable_graphrag = true;
    std::string rag_mode_text = "normal";  // the settings line only
    std::string strategy_text = "questions";
    common::Value rag_mode = "intelligence";  // stored defaults
    common::Value chunking_strategy = "page";
};

struct PageSavePorts {
    EmbeddingModelSource *models = nullptr;
    QuestionGeneratorFactory make_generator;
    std::function<GraphLookup()> graph_lookup;
    std::function<std::string(const std::string &path)> document_date;  // get_original_modification_date
};

// The row identity of one owner's file: MD5 hex of owner, NUL, absolute
// normalised path; and that path.
struct PageIdentity {
    std::string doc_id;
    std::string source;
};
PageIdentity page_identity(const std::string &user_id, const std::string &file_path);

// The upsert of one page row.
common::pg::Statement page_row_statement(const std::string &doc_id, const std::string &filename,
                                         const std::string &source, const std::string &user_id, const GatheredRow &row);

// The chunk numbers of the call, in list order. common::ValueError when a
// number within the page (position plus offset, or block id) is 1000 or more
// or below 0; common::TypeError for a block id that is no integer.
std::vector<int64_t> page_chunk_numbers(const PageSaveCall &call);

// min(1.0, max(0.3, characters / 500)), 0.5 for an empty text.
double page_quality_score(const std::string &text);

// The metadata record of one chunk (without the question keys).
common::Value page_chunk_metadata(const SaveDocument &doc, int64_t chunk_index, const PageSaveCall &call,
                                  const std::string &filename, const common::Value &modification_date,
                                  const std::string &timestamp, const std::string &file_hash);

// The seven expected-question keys from a question result.
void add_question_keys(common::Value &metadata, const common::Value &result, bool enhanced);

// The whole save. Throws every failure of rows, embedding and storing.
void save_page_documents(const PageSaveCall &call, const PageSavePorts &ports);

}  // namespace docmill::pages
