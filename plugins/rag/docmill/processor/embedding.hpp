// The processor's embedding operations: one text to one vector (with the input
// checks, the 8192-code-point cut and the ladder of model failures), and the
// enhanced embedding that adds a chunk's expected questions.
//
// The model service and the question generator are reached through the small
// interfaces below, so the ladders can be driven by test doubles; the module
// binding adapts the Python-visible `get_embedding_model` and
// `QuestionBasedEmbeddingGenerator` to them.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace docmill {

using Vector = std::vector<double>;

// Thrown by adapters for a host interrupt (KeyboardInterrupt, SystemExit,
// CancelledError) so that it passes every guard here unchanged: it is not a
// std::exception. The binding rethrows `original`.
using Interrupt = common::Interrupt;

// A failure of another kind than input (common::ValueError) or runtime
// (common::RuntimeError), as the model service may raise.
struct ForeignError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class EmbeddingModel {
  public:
    virtual ~EmbeddingModel() = default;
    // The text's vector; an empty vector when the model gave nothing. Throws on
    // failure with the runtime's message.
    virtual Vector embed_query(const std::string &text) = 0;
};

class EmbeddingModelSource {
  public:
    virtual ~EmbeddingModelSource() = default;
    // The process-wide model, or one placed on the CPU; null when none could be loaded.
    virtual std::shared_ptr<EmbeddingModel> get(bool force_cpu) = 0;
};

inline constexpr size_t EMBEDDING_MAX_LENGTH = 8192;

// Raises common::ValueError (input) or common::RuntimeError with the fixed messages.
Vector create_embedding(EmbeddingModelSource &source, const std::string &text);

// What create_embedding hands the model for `text`: the stripped text, cut at
// EMBEDDING_MAX_LENGTH code points (`cut_from` is then the length before the
// cut, else 0). nullopt where create_embedding refuses the text as input.
struct EmbeddingInput {
    std::string text;
    size_t cut_from = 0;
};
std::optional<EmbeddingInput> embedding_input(const std::string &text);

class QuestionGenerator {
  public:
    virtual ~QuestionGenerator() = default;
    // The QuestionRecord map (questions, keywords, topics, chunk_hash).
    virtual common::Value generate_questions_and_keywords(const std::string &chunk_text) = 0;
};

// Makes a new generator per call; may throw.
using QuestionGeneratorFactory = std::function<std::unique_ptr<QuestionGenerator>()>;

// How the enhanced embedding reads `use_enhanced_embedding`: absent means on;
// a text counts as on only for the words the settings builder counts as true;
// any other value by its truth value.
bool enhanced_embedding_switch(const common::Value *value);

struct EnhancedEmbeddingDeps {
    EmbeddingModelSource *models = nullptr;
    QuestionGeneratorFactory make_generator;
    std::function<common::Value()> settings_source;  // empty: get_rag_settings
};

// `settings` nullopt (or an empty map) reads fresh settings. The result is the
// EnhancedEmbedding record in one of its four shapes.
common::Value create_enhanced_embedding(const EnhancedEmbeddingDeps &deps, const std::string &text,
                                        const std::optional<common::Value> &settings);

// Whether create_enhanced_embedding with the non-empty settings map `settings`
// takes its plain route (the switch off): the text's own embedding alone.
bool plain_embedding_route(const common::Value &settings);

// The plain route's record of a vector the model made for `input`, with the
// lines that route logs for a text that embeds without trouble; the same as
// create_enhanced_embedding returns on that route.
common::Value plain_route_record(const EmbeddingInput &input, const Vector &vector);

}  // namespace docmill
