// The host's language-model provider (an `AIProvider` instance) as the
// question generator's port, and the module's question generator as
// ingestion's. Made and dropped with the GIL held; its calls
// take the GIL for themselves.
#pragma once

#include <memory>

#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/processor/embedding.hpp"
#include "plugins/rag/docmill/questions/questions.hpp"

namespace docmill::bind {

std::shared_ptr<questions::LlmProvider> host_provider(py::object provider);

// QuestionBasedEmbeddingGenerator() of the module, made on first use.
std::unique_ptr<QuestionGenerator> make_question_generator();

}  // namespace docmill::bind
