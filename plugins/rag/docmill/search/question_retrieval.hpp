// Expected-question retrieval: the questions stored with the vector hits
// (metadata "extracted_questions") that resemble the query become candidates.
#pragma once

#include <functional>

#include "plugins/rag/docmill/search/search_settings.hpp"

namespace docmill::search {

using QuestionSimilarity = std::function<double(const std::string &query, const std::string &question)>;

// The stored value as a question list: a list as it is, a text as the JSON list
// it holds or else as one question; nullopt (the hit is skipped) for anything else.
std::optional<std::vector<Value>> stored_questions(const Value &raw);

// Sorted best first and cut to top_k x 2; empty when switched off or on failure.
std::vector<QuestionMatch> question_retrieval(const std::string &query, const SearchSettings &settings,
                                              const Value &vector_results, const QuestionSimilarity &similarity);

}  // namespace docmill::search
