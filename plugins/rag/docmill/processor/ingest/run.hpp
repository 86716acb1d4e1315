// The state one ingestion call carries between its steps, and the steps of the
// standard route, one unit each (profile_owner, change_detection,
// extraction_chunking, chunk_preparation, chunk_storage, chunk_report).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plugins/rag/docmill/processor/embedding.hpp"
#include "plugins/rag/docmill/processor/ingest/file_change.hpp"
#include "plugins/rag/docmill/processor/ingest/ingest.hpp"
#include "plugins/rag/docmill/store/read_file.hpp"

namespace docmill::ingest {

// A failure that ends the call with a ready result (no handler runs).
struct EarlyResult {
    Value result;
};

// A row of the document's previous version (or of an interrupted run).
struct StoredRow {
    int64_t id = 0;  // the table's own key
    std::string doc_id;
    int64_t chunk_index = 0;
};

// The values one pass hands from preparation to storage and the report.
struct PreparedChunk {
    int64_t i = 0;
    int64_t total_chunks = 0;
    std::string doc_id;
    std::string source_name;
    std::string chunk_text;
    std::vector<double> embedding;
    std::optional<std::vector<double>> image_embedding;
    // The model whose plain embedding of exactly chunk_text the vector is; the
    // stored row is then marked so that searches may use the vector instead
    // of embedding the text again.
    std::optional<std::string> plain_model;
    Value enhanced = Value::object();
    Value metadata;  // ChunkMetadata
    Value page_number = 1, total_pages = 1;
};

// The document's one transaction. Its chunks are written with a savepoint
// each (a bad chunk fails alone) and committed once, together with the
// removal of the previous version's rows and the document's registration: a
// crash leaves the old version or the new one whole, never half of either.
// A time-out or a lost connection ends the call's database work (see
// common/pg/call_scope.hpp): the remaining chunks then fail at once instead of
// each waiting for the server again.
struct DocumentTransaction {
    docmill::store::ConnPtr conn;                          // taken at the first chunk to store
    std::vector<StoredRow> previous;                       // rows found by change detection, removed at the commit
    std::vector<std::pair<std::string, int64_t>> written;  // (doc_id, chunk_index) of this version
    int64_t gate_skipped = 0;                              // chunks the quality gate dropped
    // Whether the store keeps embedding markers (see store/embedding_markers.hpp).
    bool markers = false;
    // Prepared chunks not yet written: they go to the store in multi-row
    // statements (see flush_chunks).
    std::vector<PreparedChunk> pending;
    // A batch sent to the server and not read back yet: the server writes it
    // while the next chunks are prepared (see store_chunk).
    std::vector<PreparedChunk> sent;
};

// A chunk worked out ahead of its turn, so that the chunks of a window share
// one model pass (see plan_embeddings).
struct PlannedChunk {
    std::string text;  // as preparation builds it
    double quality = 0;
    double chunk_size = 0;  // the processor's chunk size the quality was scored with
    std::optional<docmill::EmbeddingInput> input;
    std::optional<std::vector<double>> embedding;  // the plain embedding of input
};

struct EmbeddingPlan {
    int64_t until = 0;                // the last chunk of the window planned
    std::optional<bool> plain_route;  // the settings' embedding route, read once
    std::string model;                // the identity of the model that made the embeddings
    std::map<int64_t, PlannedChunk> chunks;
};

struct Run {
    Run(const IngestArgs &a, const IngestDeps &d, const std::string &path, Value current_settings, std::string name)
        : args(a), deps(d), file_path(path), settings(std::move(current_settings)), filename(std::move(name)) {}

    const IngestArgs &args;
    const IngestDeps &deps;
    const std::string &file_path;  // as passed
    Value settings;                // current_settings
    std::string filename;          // base name: the status key

    // Profile and owner.
    Value chunking_strategy = "default";
    Value rag_mode = "fast";
    bool text_only = false;  // process_text_only_setting by its truth
    Value text_only_value;   // the setting as held (for log lines)
    bool generate_image_embeddings = false;
    bool enable_images = false;
    std::vector<std::string> images;
    std::string owner;  // effective_user_id
    // The owner the path alone gives (the first folder below the documents
    // root, "all" elsewhere); empty when the documents root is not known.
    std::string path_owner;
    docmill::store::WrapperPtr store;
    DocumentTransaction tx;
    // The file as extraction read it: the version is committed only while it is still in place.
    docmill::store::ReadFile read_file;

    bool is_updated = false;
    ExtractResult text_content;

    // Chunking and images.
    std::vector<Value> chunks;
    Value metadata = Value::object();
    std::vector<std::pair<Value, std::vector<std::string>>> page_image_descriptions;

    // The per-chunk loop.
    EmbeddingPlan plan;
    int64_t successful_chunks = 0;
    Value failed_chunks = Value::array();

    // Progress is reporting, not storage: once the chunks are being stored, a
    // failed status write is logged once and the file's later writes are
    // skipped, so a stalled Redis costs the file one wait and no chunk. Before
    // that, the failure ends the call (the service is needed), and the file's
    // later writes are skipped all the same.
    bool storing = false;
    mutable bool status_given_up = false;

    void status(const std::string &step, const std::string &label, const Value *extra = nullptr) const;
    std::chrono::system_clock::time_point now() const;
};

// File-level values fixed before the loop.
struct FileValues {
    std::string file_hash;
    std::string current_time;                          // ISO, local
    std::optional<std::string> modification_date_val;  // ISO, local
    std::string modification_date;                     // the document's own date
};

// ---- steps ----------------------------------------------------------------

// Settings read before the exception layers: profile, strategy, "queue".
void settle_profile(Run &run);
// Inside the outer layer: the owner, then the store pair.
void settle_owner(Run &run);
// The documents root the settings name as text, if any.
std::optional<std::string> documents_root(const Run &run);
// The refusal record (naming `owner`) of a file that is a link out of its
// owner's folder below the documents root (see link_leaves_owner); nullopt
// for any other file, or when the settings name no documents root.
std::optional<Value> link_refusal(const Run &run, const std::string &owner);
void bind_store(Run &run);         // throws EarlyResult with the store failure result
void check_file_exists(Run &run);  // throws EarlyResult

// Skips an unchanged file (EarlyResult), removes the stale chunks of a changed one.
void detect_changes(Run &run);

// Sorts the extraction result into chunks and document metadata; EarlyResult on
// an empty result of a file that is not a PDF.
void split_extraction(Run &run);

FileValues prepare_file_values(Run &run);
// Works out the chunks from `i` on (a window of them) ahead: their texts and
// quality scores, and where the settings ask for the plain embedding and the
// host can give it, their embeddings in one model pass. Does nothing while `i`
// lies inside the window planned last.
void plan_embeddings(Run &run, int64_t i);
// One pass's preparation; nullopt when the quality gate drops the chunk.
std::optional<PreparedChunk> prepare_chunk(Run &run, const FileValues &file, const Value &item, int64_t i);
// Hands a prepared chunk to storage: its "save" status now, its row with the
// next batch (written once enough chunks wait, and by flush_chunks).
void store_chunk(Run &run, const FileValues &file, PreparedChunk chunk);
// Writes the waiting chunks, then for each in order its stored line, its
// knowledge-graph feed and its report, or its failure entry. A batch the
// server refuses is written again row by row, so a bad chunk fails alone.
void flush_chunks(Run &run, const FileValues &file);
// Commits the document's transaction (see DocumentTransaction); a failed commit
// turns every stored chunk of the call into a failed one. Throws, uncommitted,
// when the file read is no longer in place under the document's locks.
void commit_document(Run &run);
// Gives the transaction's connection back (rolled back when not committed).
void release_document(Run &run);
// Writes the document's chat_documents row (owner, base name, absolute path,
// with the file's size now) inside the caller's transaction.
void register_document(common::pg::Connection &conn, const std::string &owner, const std::string &file_path);
void report_chunk(Run &run, const PreparedChunk &chunk);
void record_chunk_failure(Run &run, int64_t i, int64_t total, const std::string &error);
Value finish(Run &run);

// ---- pure pieces, tested on their own ---------------------------------------

struct Profile {
    Value chunking_strategy;
    bool enable_images = false;
};
Profile processing_profile(const Value &rag_mode, const Value &strategy, bool explicit_strategy,
                           bool generate_image_embeddings, bool skip_image_processing);

// The owner from a user id argument (nullopt when it names none).
std::optional<std::string> owner_from_argument(const Value &user_id);
// The owner from the path: the first folder below the documents root; "all"
// elsewhere. `inside` tells whether the file lies below the root.
std::string owner_from_path(const std::string &abs_file, const std::string &abs_root, bool *inside = nullptr);
// The path with every link resolved; the lexical absolute path when it cannot be resolved.
std::string resolved_path(const std::string &path);
// A link (the file, or a folder above it) whose target lies outside the
// owner's folder: the owner its resolved path gives below the root differs
// from the one its place gives, under whichever spelling of the root either
// takes (a plain file never differs). Storing it would hand the target
// (another owner's file, or one outside the root) to the wrong owner.
bool link_leaves_owner(const std::string &file_path, const std::string &root);

// Truth of a text-only or image switch as the settings builder reads its words.
bool switch_word_true(const Value &v);

std::string media_type_of(const std::string &base_name);

// The 26 keys of a chunk's metadata, then the copied keys of its own metadata.
struct ChunkMetadataInput {
    std::string source_name, full_path, user_id, file_hash, timestamp, modification_date;
    int64_t i = 0, total_chunks = 0;
    Value page_number = 1, total_pages = 1, extraction_method = "unknown", has_tables = false, table_count = 0;
    double quality_score = 0;
    Value rag_mode, chunking_strategy;
    std::optional<size_t> image_count;  // the page's descriptions, when the page has some
    const Value *own_metadata = nullptr;
    const Value *enhanced = nullptr;
};
Value build_chunk_metadata(const ChunkMetadataInput &in);

// Exact key match of page numbers as a Python dict finds them (1 == 1.0 == True).
bool same_page_key(const Value &a, const Value &b);

// The stem of a document's chunk ids: the path's UUID, qualified by the owner
// when the owner is not the path's own, so that one path stored for two owners
// gives two documents.
std::string document_hash(const std::string &file_path, const std::string &owner, const std::string &path_owner);

// Whether the stored rows of a document hold all its chunks: their number is
// the `total_chunks` they record, or the `kept_chunks` a document whose chunks
// the quality gate thinned records. Rows of different totals are incomplete.
struct StoredCount {
    int64_t rows = 0;
    std::optional<int64_t> total_chunks, kept_chunks;
    bool mixed_totals = false;
};
bool stored_document_complete(const StoredCount &count);

// ---- a document's stored version, judged alike by every entry point ---------

// What a version's rows record of the file they were made from: a size or a
// modification time that differs means the file changed, whichever way its
// clock went (a copy restored with older times included).
struct FileStamp {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileStamp &) const = default;
};
std::optional<FileStamp> file_stamp(const std::string &path);  // nullopt when the file cannot be read
void record_file_stamp(Value &metadata, const FileStamp &stamp);

// The rows of one document (owner, absolute path) as change detection reads them.
struct StoredVersion {
    std::vector<StoredRow> rows;
    std::vector<Value> timestamps;                 // each row's "timestamp", null when absent
    std::vector<std::optional<FileStamp>> stamps;  // each row's recorded stamp
    StoredCount count;
    bool registered = true;  // its chat_documents row
    RecordedFile recorded;   // what the rows and the registration recorded of the file
};
// Reads them in one short transaction; throws on failure.
StoredVersion read_stored_version(docmill::store::PostgreSQLWrapper &store, const std::string &owner,
                                  const std::string &abs_path);

// Whether a stored version (with rows) is whole and the file unchanged since;
// `line` says why, as logged. Throws when the file cannot be read.
struct VersionVerdict {
    bool current = false;
    std::string line;
};
VersionVerdict judge_stored_version(const StoredVersion &version, const std::string &abs_path);

// isoformat of a local time with its UTC offset ("2024-05-02T14:03:07+09:00"):
// an instant, whatever zone a later run compares it in.
std::string aware_local_isoformat(std::chrono::system_clock::time_point t);

// The file's modification time in UTC, as get_original_modification_date
// falls back to it.
std::string file_mtime_utc_iso(const std::string &path);

// datetime.fromisoformat for the stored timestamps: microseconds since the
// epoch of the wall-clock fields, with an offset when the text carries one.
struct IsoTime {
    int64_t wall_us = 0;
    std::optional<int64_t> offset_us;
    int64_t instant_us() const { return wall_us - offset_us.value_or(0); }
};
IsoTime parse_isoformat(const std::string &text);  // throws common::ValueError
// a > b as Python compares datetimes (naive against aware raises TypeError).
bool iso_later(const IsoTime &a, const IsoTime &b);
// str(datetime): ISO with a space between date and time.
std::string iso_str(const IsoTime &t);

// The error text of a caught failure, as str(e) gives it.
std::string error_text(const std::exception &e);
std::string traceback_text(const std::exception &e);

}  // namespace docmill::ingest
