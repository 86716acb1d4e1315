// The fallback handlers: each walks a fixed ladder of degraded modes, from the
// mildest to the last resort, and keeps the caller's place on it only in the
// caller's context map (stage flags), so the next call with the same map goes
// one stage further. Most ladders are data (Ladder below); the embedding,
// image-model, import and GraphRAG handlers act or read inputs and have their
// own walk. No handler reads the error it is given.
//
// Shape shared by all: an entry line at info; the guarded walk; a failure in
// the walk logged once at error level as the handler's prefix and the
// failure's text, then thrown on unchanged (the host's own exception rides in
// the carrier). Interrupts are not std::exceptions and pass without a line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/facades/fallback_types.hpp"

namespace docmill::facades {

// The caller's context map as the ladders read and write it.
class ContextPort {
  public:
    virtual ~ContextPort() = default;
    // Present and true in Python's sense; a failing truth test propagates.
    virtual bool flag(const char *key) = 0;
    // Present and equal to the text (a value of another kind is unequal).
    virtual bool equals_text(const char *key, const char *text) = 0;
    virtual void write(const char *key, const common::Value &value) = 0;
};

struct LadderStage {
    enum class Test { flag_unset, not_text, always };
    Test test = Test::always;
    const char *key = nullptr;   // the flag, or the compared entry
    const char *text = nullptr;  // not_text: the text compared with
    std::vector<std::pair<const char *, common::Value>> writes;
    Level level = Level::info;
    const char *line = nullptr;
    const char *status = nullptr;
    const char *fallback = nullptr;
    std::vector<std::pair<const char *, common::Value>> more;  // outcome keys after status and fallback
};

struct Ladder {
    const char *entry = nullptr;
    const char *failure_prefix = nullptr;
    std::vector<LadderStage> stages;
};

// The ladders that only decide and describe.
const Ladder &processing_ladder();
const Ladder &database_ladder();
const Ladder &vector_search_ladder();
const Ladder &semantic_search_ladder();
const Ladder &chunking_ladder();
const Ladder &question_extraction_ladder();
const Ladder &metadata_extraction_ladder();

Outcome walk_ladder(const Ladder &ladder, ContextPort &context, FallbackLog &log);

// ---- embedding ------------------------------------------------------------------

class EmbeddingPort : public ContextPort {
  public:
    // get_embedding_model(force_cpu=True, logger=<standard logger>); null for None.
    virtual HostRef model_on_cpu() = 0;
    // The context's `settings` (a new map when absent) given `embedding_model` =
    // `model_id` in place, then get_embedding_model(settings=..., force_cpu=True,
    // logger=...); null for None.
    virtual HostRef basic_model(const char *model_id) = 0;
};

extern const char *const BASIC_EMBEDDING_MODEL;

Outcome embedding_fallback(EmbeddingPort &port, FallbackLog &log);

// ---- image model ----------------------------------------------------------------

struct ClipPair {
    HostRef model;
    HostRef processor;
};

class ImageModelPort {
  public:
    virtual ~ImageModelPort() = default;
    // The context's `model_name` (the empty text when absent) == `model_id`.
    virtual bool is_current(const char *model_id) = 0;
    // CLIPProcessor, then CLIPModel, loaded by id alone; a failure throws.
    virtual ClipPair load(const char *model_id) = 0;
};

extern const std::vector<const char *> ALTERNATIVE_CLIP_MODELS;

Outcome image_model_fallback(ImageModelPort &port, FallbackLog &log);

// ---- import ---------------------------------------------------------------------

class ImportPort : public ContextPort {
  public:
    // Reads `module_name` (the empty text when absent) once, before the walk.
    virtual void read_module_name() = 0;
    virtual bool module_name_true() = 0;
    // The name as the lines show it: a text as it is, else its str().
    virtual std::string module_name_text() = 0;
};

Outcome import_fallback(ImportPort &port, FallbackLog &log);

// ---- GraphRAG -------------------------------------------------------------------

class GraphFallbackPort {
  public:
    virtual ~GraphFallbackPort() = default;
    // The context's `doc_data`, a new empty map when absent.
    virtual void take_doc_data() = 0;
    // ProcessorFactory.create_standard_processor().
    virtual void create_processor() = 0;
    // doc_data's `file_path` when true, else the context's (the empty text when
    // absent); whether the chosen one is true.
    virtual bool choose_file_path() = 0;
    // doc_data's `user_id` when true, else the context's (None when absent).
    virtual void choose_user() = 0;
    // process_standard_document(file_path, user_id) on the processor.
    virtual HostRef process() = 0;
};

Outcome graphrag_fallback(GraphFallbackPort &port, FallbackLog &log);

}  // namespace docmill::facades
