// Entity and relationship extraction from one chunk: the fixed Korean prompt,
// one call of the host's language model, the JSON cut out of its reply (with
// unbalanced braces closed), and the parsed items written to the owner's
// knowledge graph. The result is the parsed lists with each entity's source
// list added, or nothing (every failure is logged, none is thrown).
//
// Each call carries its own owner and document name: rows are written for the
// call's owner only (never the store's shared user) and labelled with the
// call's chunk id and document name, so concurrent calls cannot mix them up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/graph/graph_store.hpp"
#include "plugins/rag/docmill/graph/graph_writes.hpp"

namespace docmill::graph {

// The model's reply as the extraction reads it: text, None, or another value
// (its type name, whether it is true, and its len() when it has one).
struct ModelReply {
    enum class Kind { text, none, other } kind = Kind::none;
    std::string text;
    std::string type_name;
    bool truthy = false;
    std::optional<int64_t> length;
};

// The host's provider: a new one per call (its "provider/model" label), then
// one call. Failures are thrown with the host's message.
class ExtractionModel {
  public:
    virtual ~ExtractionModel() = default;
    virtual std::string open() = 0;
    virtual ModelReply call(const common::Value &messages, int max_tokens) = 0;
};

// Where the parsed items are written.
class ExtractionStore {
  public:
    virtual ~ExtractionStore() = default;
    virtual std::optional<int64_t> add_entity(const EntityWrite &entity) = 0;
    virtual void add_relationship(const RelationshipWrite &relationship) = 0;
};

// The knowledge-graph store over its connections, writing for the write's own
// owner with no fallback on a shared one.
class StoreWrites final : public ExtractionStore {
  public:
    explicit StoreWrites(GraphConnections &port) : port_(port) {}
    std::optional<int64_t> add_entity(const EntityWrite &entity) override;
    void add_relationship(const RelationshipWrite &relationship) override;

  private:
    GraphConnections &port_;
};

struct ExtractionCall {
    std::string text;
    std::optional<std::string> chunk_id;
    // The document being processed (whole-document processing), labelling every row.
    std::optional<std::string> document_name;
    std::optional<std::string> user_id;
    std::vector<std::string> entity_types;
    // Set when the processor's entity types could not be read: the call fails with it.
    std::optional<std::string> entity_types_error;
};

// The prompt for one chunk.
std::string extraction_prompt(const std::string &text, const std::vector<std::string> &entity_types);

// The relationship types the prompt offers.
inline constexpr const char *RELATIONSHIP_TYPES =
    "RELATED_TO, WORKS_FOR, LOCATED_IN, PRODUCES, COMPETES_WITH, OWNS, PART_OF, COLLABORATES_WITH";

// The whole extraction. `store` null: no knowledge graph (every write fails, logged).
// The result is the GraphExtraction map, or nullopt for the empty list.
std::optional<common::Value> extract_entities_and_relationships(ExtractionModel &model, ExtractionStore *store,
                                                                const ExtractionCall &call);

// type(value).__name__ of a decoded value, as messages name its kind.
std::string kind_of(const common::Value &value);

// A reply value as a statement parameter, as the host's database client binds
// it: a map cannot be bound (the write fails with TypeError), a list becomes an array.
common::pg::Param param_of(const common::Value &value);

}  // namespace docmill::graph
