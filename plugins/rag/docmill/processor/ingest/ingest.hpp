// Single-file ingestion (DocumentProcessor.process_document): the call's
// arguments, the collaborators it reaches through small interfaces, and the
// state one call carries from step to step.
//
// Threads: a call runs on its caller's thread with the GIL released. The
// IngestHost implementation takes the GIL for each Python call it makes; the
// store, Redis and the chunking engine are plain C++. Calls share nothing but
// the process-wide store, so several may run at once.
//
// The neighbours that other groups build (page-processor routes, document
// images, the knowledge-graph feed) are optional interfaces; without one the
// call behaves as when that neighbour fails (see each interface).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/processor/extract/extract_result.hpp"
#include "plugins/rag/docmill/store/global_store.hpp"

namespace docmill::ingest {

using common::Value;

using extract::ExtractResult;
using extract::PageDocument;

// The Python collaborators of one call (the processor's own methods and module
// functions the host may replace).
class IngestHost {
  public:
    virtual ~IngestHost() = default;
    // DocumentProcessor.extract_text(file_path, settings), host values read.
    virtual ExtractResult extract_text(const std::string &file_path, const Value &settings) = 0;
    // DocumentProcessor._create_enhanced_embedding(text, metadata, settings).
    virtual Value enhanced_embedding(const std::string &text, const Value &metadata, const Value &settings) = 0;
    // create_image_file_embedding(path): nullopt when no vector came back.
    virtual std::optional<std::vector<double>> image_file_embedding(const std::string &path) = 0;
    // get_original_modification_date(path).
    virtual std::string original_modification_date(const std::string &path) = 0;
    // The page keys of the processor's _current_image_files; nullopt when it has none.
    virtual std::optional<std::vector<Value>> current_image_pages() = 0;
    // The identity of docmill's own model when the last enhanced_embedding
    // call's vector is that model's plain embedding of the text it was given
    // (see the embedding markers in chunk_storage.cpp); nullopt otherwise.
    virtual std::optional<std::string> plain_embedding_model() { return std::nullopt; }

    // Many chunks' plain embeddings in one model pass, where enhanced_embedding
    // would give each chunk exactly that (the processor's own methods, neither
    // replaced, over docmill's own model) on its plain route: the vectors of
    // `inputs` (texts as embedding_input gives them) in order, and the model's
    // identity. nullopt where that does not hold; no vectors where the pass
    // failed. Each chunk then goes through enhanced_embedding as on its own.
    struct PlainEmbeddings {
        std::string model;
        std::vector<std::vector<double>> vectors;
    };
    virtual std::optional<PlainEmbeddings> plain_embeddings(const std::vector<std::string> & /*inputs*/) {
        return std::nullopt;
    }
};

// Binds the store pair (get_global_postgresql, or init_postgresql on the
// processor's first call) and writes it to the processor. Null when the pair
// is empty; throws when the store cannot be had.
class StoreBinder {
  public:
    virtual ~StoreBinder() = default;
    virtual docmill::store::WrapperPtr bind() = 0;
};

// Page-processor routes (OCR and vision). Each returns the call's result;
// a direct vision run returns nullopt on failure, which sends the file on to
// the standard route.
class PageRoutes {
  public:
    virtual ~PageRoutes() = default;
    virtual Value direct_ocr(const std::string &file_path, const Value &user_id, const Value &settings) = 0;
    virtual std::optional<Value> direct_vision(const std::string &file_path, const Value &user_id,
                                               const Value &settings) = 0;
    virtual Value vision_marker(const Value &marker, const std::string &file_path, const std::string &owner,
                                const Value &settings) = 0;
    virtual Value ocr_marker(const Value &marker, const std::string &file_path, const std::string &owner,
                             const Value &settings) = 0;
};

// What the document image step reads from the call.
struct ImageStepInput {
    std::string file_path;
    std::string owner;
    Value rag_mode;
    bool enable_images = false;
    bool skip_image_processing = false;
    bool generate_image_embeddings = false;
    bool text_only = false;  // process_text_only_setting by its truth
    Value text_only_value;   // the setting as held (for log lines)
    const Value *settings = nullptr;
    const ExtractResult *text_content = nullptr;
};

// What the document image step hands on: it may replace the chunks and the
// document metadata and it lists the page descriptions and extracted images.
struct ImageStepState {
    std::vector<Value> *chunks = nullptr;
    Value *metadata = nullptr;
    std::vector<std::pair<Value, std::vector<std::string>>> page_image_descriptions;
    std::vector<std::string> images;
    std::optional<Value> early_result;  // set when the step ends the call
};

class ImageStep {
  public:
    virtual ~ImageStep() = default;
    virtual void run(const ImageStepInput &in, ImageStepState &state) = 0;
};

// The knowledge-graph processor as the per-chunk feed reaches it: runs
// GraphRAGProcessor().process_document(doc_data, user_id=...) to completion on
// a fresh event loop. Throws when the processor is missing or the run fails;
// the feed's own guard logs that.
class GraphFeed {
  public:
    virtual ~GraphFeed() = default;
    virtual void process_document(const Value &doc_data, const std::string &user_id) = 0;
    // Once after the document's last chunk: a feed that deferred community
    // detection runs it here, once for the whole document.
    virtual void finish_document(const std::string & /*user_id*/) {}
};

using StatusWriter = std::function<void(const std::string &filename, const std::string &step, const std::string &label,
                                        const Value *extra)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct IngestDeps {
    IngestHost *host = nullptr;
    StoreBinder *store = nullptr;
    PageRoutes *page_routes = nullptr;       // null: the routes report the processor as unavailable
    ImageStep *image_step = nullptr;         // null: no document images
    GraphFeed *graph_feed = nullptr;         // null: the processor is not available
    std::function<Value()> settings_source;  // empty: get_rag_settings
    StatusWriter status;                     // empty: update_doc_status
    Clock clock;                             // empty: the system clock
};

struct IngestArgs {
    std::string file_path;
    Value user_id;  // null when not given
    bool skip_image_processing = false;
    std::optional<Value> temp_settings;  // a map when given
    Value processor_text_only;           // the processor's process_text_only field
};

// The whole call: a ProcessResult map. Throws only where the route lets a
// failure reach the caller (settings, the first status write, the handlers).
Value process_document(const IngestArgs &args, const IngestDeps &deps);

}  // namespace docmill::ingest
