// The process-wide GraphRAG processor's coming into being: what its
// configuration map and the settings give it, the one initialisation that
// every construction waits for, and the embedding helpers it offers.
//
// What runs where: everything here runs without the GIL; the host ports take
// it for their own calls into Python.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace docmill::graph {

// The fixed default configuration map (GraphRagConfig).
common::Value default_graphrag_config();

// What initialisation takes from the settings record and the configuration map.
struct ProcessorValues {
    std::string embedding_model;
    int64_t chunk_size = 1200;
    int64_t chunk_overlap = 100;
    int64_t max_gleanings = 1;
    std::vector<std::string> entity_types;
    bool community_detection = true;
    bool enabled = false;  // the settings' enable_graphrag
};

// Reads `settings` and `config` as the processor's initialisation does: whole
// numbers with int()'s rules (common::ValueError when one is not), the entity
// types cut at every "," untrimmed, community detection and the enable switch
// on only for a text equal to "true" once lower-cased (a flag is taken as it is).
ProcessorValues read_processor_values(const common::Value &settings, const common::Value &config);

// int(value) for a record value: a whole number as it is, a float truncated, a
// text by int()'s rules; anything else is common::TypeError.
int64_t int_of(const common::Value &value);

// What initialisation does with the host: the processor's attributes, the
// store, the module's shared text-embedding model. Each call may throw.
class ProcessorHost {
  public:
    virtual ~ProcessorHost() = default;
    virtual void set_logger() = 0;
    virtual common::Value read_settings() = 0;
    // Keeps the caller's map (or the default) as `config`; answers it as a record.
    virtual common::Value keep_config() = 0;
    virtual void set_values(const ProcessorValues &values) = 0;
    // knowledge_graph <- KnowledgeGraph() when `enabled`, else None.
    virtual void set_store(bool enabled) = 0;
    virtual void set_document_graphs() = 0;
    virtual bool module_model_present() = 0;
    // EMBEDDING_MODEL <- get_embedding_model(logger=logger).
    virtual void load_module_model() = 0;
    // embeddings <- EMBEDDING_MODEL; whether it is a model.
    virtual bool take_module_model() = 0;
    virtual void clear_embeddings() = 0;
    virtual void check_schema() = 0;
    // Removes every attribute an interrupted initialisation set.
    virtual void reset() = 0;
};

// _init_embedding_model: reuses or loads the module-wide model; never throws
// an ordinary error (a failure is logged and leaves `embeddings` None).
void init_embedding_model(ProcessorHost &host, const std::string &embedding_model);

// One initialisation for the process. A caller that finds one under way waits
// for it (call without the GIL); a failed one is handed to every caller that
// waited for it, and the next caller tries again.
class Initialisation {
  public:
    bool done() const { return done_.load(std::memory_order_acquire); }
    bool running() const { return running_.load(std::memory_order_acquire); }
    // Runs `initialise` unless done; waits while another caller runs it.
    // Answers whether this caller ran it. Throws the failure of the run it
    // ran or waited for.
    template <class F>
    bool run(F &&initialise) {
        if (!claim()) return false;
        try {
            initialise();
        } catch (...) {
            finish(std::current_exception());
            throw;
        }
        finish(nullptr);
        return true;
    }

  private:
    // True when this caller must initialise; false when done; throws the
    // failure of the run waited for.
    bool claim();
    void finish(std::exception_ptr failure);

    // Read with the GIL held (the flags' properties): never behind mu_.
    std::atomic<bool> done_{false};
    std::atomic<bool> running_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t attempt_ = 0;
    std::exception_ptr failure_;
    uint64_t failed_attempt_ = 0;
};

// The whole initialisation (after the caller claimed it): steps in the order
// the attributes are set; logs what the processor logs. Throws what a step
// other than the embedding model and the schema check throws.
void initialise_processor(ProcessorHost &host);

// A construction's initialisation: nothing once done; waits for one under way;
// otherwise runs initialise_processor and logs its completion. A failed run
// removes what it set (host.reset) and throws to this caller and every caller
// that waited for it; the next construction tries again.
bool initialise_once(Initialisation &once, ProcessorHost &host);

// The embedding model as _generate_embeddings uses it.
class TextEmbedder {
  public:
    virtual ~TextEmbedder() = default;
    virtual std::vector<std::vector<double>> embed_documents(const std::vector<std::string> &texts) = 0;
};

// _generate_embeddings: one vector per text, or empty when there is no model,
// nothing to embed, or the model failed (logged).
std::vector<std::vector<double>> generate_embeddings(TextEmbedder *model, const std::vector<std::string> &texts);

}  // namespace docmill::graph
