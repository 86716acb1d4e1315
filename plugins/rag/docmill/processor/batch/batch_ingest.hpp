// Batch ingestion (DocumentProcessor.add_documents): a list of files ingested
// in one awaited run, unchanged files skipped, each file's upload job told how
// it went. The run's collaborators are small interfaces whose Python side is
// module/bind_add_documents.cpp.
//
// Threads: a run executes on one worker thread without the GIL, one entry and
// one chunk at a time. It waits for the host only where the host may suspend
// (a chunk's enhanced embedding on the host's pool, a host-published graph
// processor); those waits are awaits on the caller's event loop, so the loop
// keeps serving other work meanwhile. Cancellation is seen between steps and
// inside those waits.
//
// Storage: a file's chunks are prepared first and written at the end of the
// file in one transaction that also removes every earlier row of the file's
// owner and path and registers the document, so a file that fails keeps its
// earlier version and no half document is ever searchable. Whether a file is
// done is decided as single-file ingestion decides it (every chunk its rows
// promise, its registration, the file unchanged since), and its rows carry
// the same ids, so either entry point finds and replaces the other's rows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/processor/progress.hpp"
#include "plugins/rag/docmill/store/global_store.hpp"
#include "plugins/rag/docmill/store/source_rows.hpp"

namespace docmill::batch {

using common::Value;

// One entry of `file_paths`: a path text, or the printed form of a value
// that is not one (such an entry fails without a job).
struct BatchEntry {
    std::optional<std::string> path;
    std::string printed;    // str() of the entry
    std::string type_name;  // type(entry).__name__
};

struct BatchArgs {
    std::vector<BatchEntry> file_paths;
    std::optional<std::string> user_id;    // absent when not given (or None)
    std::optional<std::string> base_path;  // absent when not given, None or empty
    std::optional<Value> temp_settings;    // a map when given
};

// The Python collaborators of a run: the processor's own methods and the
// module's functions, looked up at each call so the host may replace them.
class BatchHost {
  public:
    virtual ~BatchHost() = default;
    // DocumentProcessor.extract_text(file_path), host values read.
    virtual extract::ExtractResult extract_text(const std::string &file_path) = 0;
    // The processor's settings snapshot entry "chunking_strategy" ("default" when missing).
    virtual Value chunking_strategy() = 0;
    // DocumentProcessor.calculate_relevance_score("", text).
    virtual double relevance_score(const std::string &text) = 0;
    // get_original_modification_date(path).
    virtual std::string original_modification_date(const std::string &abs_path) = 0;
    // The awaited _create_enhanced_embedding_async(text, thread_pool=<the host's pool>).
    virtual Value enhanced_embedding(const std::string &text) = 0;
    // get_rag_settings().
    virtual Value fresh_settings() = 0;
    // Many chunks' plain embeddings in one model pass, where the awaited
    // enhanced embedding would give each exactly that (see
    // ingest::IngestHost::plain_embeddings; the awaited wrapper must be the
    // processor's own too). nullopt where that does not hold.
    virtual std::optional<ingest::IngestHost::PlainEmbeddings> plain_embeddings(const std::vector<std::string> &) {
        return std::nullopt;
    }
    // The processor's image model, loaded once it is first needed; false when none is available.
    virtual bool image_model_ready() = 0;
    // create_image_embedding(description): nullopt when no vector came back.
    virtual std::optional<std::vector<double>> image_embedding(const std::string &description) = 0;
    // The graph processor's handling of one chunk (the host's published one,
    // else the module's); throws what the feed's guard logs.
    virtual void graph_document(const Value &doc_data, const std::string &owner, int64_t i) = 0;
    // The end of one file's feed: deferred community detection, once.
    virtual void finish_graph(const std::string &owner) = 0;
    // Throws common::CancelledError once the awaiting task is cancelled.
    virtual void check_cancelled() = 0;
};

// One row of a file's new version.
struct ChunkRow {
    std::string doc_id;
    int64_t chunk_index = 0;
    std::string chunk_text;
    std::vector<double> embedding;
    std::optional<std::vector<double>> image_embedding;  // present and not empty
    Value metadata;
};

// A file's new version: its rows and registration replace every row of
// (owner, source) and the rows of its earlier version found before.
struct FileVersion {
    std::string owner;
    std::string source;  // absolute path
    std::vector<int64_t> previous;
    std::optional<store::Registration> registration;
    std::vector<ChunkRow> rows;
    std::optional<store::ReadFile> read;  // committed only while this file is still in place
};

class BatchStore {
  public:
    virtual ~BatchStore() = default;
    // The stored version of one document, as single-file ingestion reads it.
    // Throws on failure (the file is then ingested again).
    virtual ingest::StoredVersion stored_version(const std::string &owner, const std::string &abs_path) = 0;
    // In one transaction, under the document's locks; throws when it did not
    // commit, and nothing changed then.
    virtual void replace_file(const FileVersion &version) = 0;
    // The rows of (owner, source) before a page route stores the file, and
    // the removal of those the route did not write again once it succeeded.
    virtual std::vector<store::RowVersion> row_versions(const std::string &owner, const std::string &source) = 0;
    virtual int64_t remove_unrewritten(const std::string &owner, const std::string &source,
                                       const std::vector<store::RowVersion> &before) = 0;
    // Of these stored sources, those whose documents have rows of `owner`
    // (nullopt: of any owner) in `library` (store::sources_with_rows); throws
    // when that cannot be told. The settling of removals that were
    // interrupted asks it.
    virtual std::set<std::string> sources_with_rows(const std::vector<std::string> & /*sources*/,
                                                    const std::optional<std::string> & /*owner*/,
                                                    const store::Library & /*library*/) {
        throw common::RuntimeError("the store is not available");
    }
    // The status of a removal's transaction by its id (store::transaction_status);
    // nullopt when it cannot be told.
    virtual std::optional<std::string> transaction_status(const std::string & /*txid*/) { return std::nullopt; }
};

// The batch store over the shared PostgreSQLWrapper, bound on first use
// (`bind` answers null when there is no store).
class WrapperBatchStore final : public BatchStore {
  public:
    explicit WrapperBatchStore(std::function<store::WrapperPtr()> bind) : bind_(std::move(bind)) {}
    ingest::StoredVersion stored_version(const std::string &owner, const std::string &abs_path) override;
    void replace_file(const FileVersion &version) override;
    std::vector<store::RowVersion> row_versions(const std::string &owner, const std::string &source) override;
    int64_t remove_unrewritten(const std::string &owner, const std::string &source,
                               const std::vector<store::RowVersion> &before) override;
    std::set<std::string> sources_with_rows(const std::vector<std::string> &sources,
                                            const std::optional<std::string> &owner,
                                            const store::Library &library) override;
    std::optional<std::string> transaction_status(const std::string &txid) override;

  private:
    store::PostgreSQLWrapper &wrapper();
    std::function<store::WrapperPtr()> bind_;
    store::WrapperPtr wrapper_;
};

struct BatchDeps {
    BatchHost *host = nullptr;
    BatchStore *store = nullptr;           // null: no store (the index is empty, storing fails)
    RedisOps *redis = nullptr;             // null: job progress is off
    ingest::PageRoutes *routes = nullptr;  // the marker routes of the ocr and intelligence profiles
    Clock clock;                           // empty: the system clock
};

// The run: a BatchIngestSummary map, or the failure record after the outer
// guard. Throws only common::CancelledError (and interrupts).
Value add_documents(const BatchArgs &args, const BatchDeps &deps);

// ---- pure pieces, tested on their own ---------------------------------------

// int(count / total * 100) in double precision.
int64_t progress_percent(int64_t count, int64_t total);

// The run's owner when the caller names one: the given id without surrounding
// white space; nullopt when none is given, it is blank or it lower-cases to
// "all" (white space kept), and the run is then owned by "all".
std::optional<std::string> provided_owner(const std::optional<std::string> &user_id);

// A file's owner from the base folder: the first sub-folder holding it, "all"
// directly in it or outside it. `line` receives the log line of the rule.
std::string base_folder_owner(const std::string &abs_file, const std::string &base_path, std::string *line = nullptr);

// The sentence whose CLIP text vector stands for a chunk's images.
std::string image_description(const Value &page_number, const std::string &chunk_text);

// The text of a chunk item: "text", else "content", else "" for a map; str() otherwise.
std::string chunk_item_text(const Value &item);

// Whether a knowledge-graph switch value turns the feed on; `text_rule` is
// set when the value was text (the text rule applied).
bool graph_switch_on(const Value &value, bool *text_rule = nullptr);

// The 29 keys of a chunk's metadata record, in order.
struct BatchMetadataInput {
    std::string source_name, full_path, user_id, file_hash, timestamp, modification_date;
    int64_t i = 0, total_chunks = 0;
    double quality_score = 0;
    bool has_table = false, has_image = false;
    Value page_number = 1, total_pages = 1, rag_mode, chunking_strategy;
    const Value *enhanced = nullptr;
};
Value batch_chunk_metadata(const BatchMetadataInput &in);

}  // namespace docmill::batch
