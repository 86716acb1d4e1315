// The score thresholds and weights a search reports, and the query keywords:
// one quoted or bracketed phrase kept whole, or the tokenizer's keywords.
#pragma once

#include "plugins/rag/docmill/search/hybrid_types.hpp"

namespace docmill::search {

struct ScoreSetup {
    Value thresholds;  // keyword_precision, semantic_relevance, content_quality, recency
    Value weights;     // the thirteen-entry map that replaces the processor's weights
};

// Throws when a threshold or weight does not read as a number.
ScoreSetup score_setup(const Value &rag_settings);
// The four-line block of thresholds and weights.
void log_score_setup(const ScoreSetup &setup);

struct QueryKeywords {
    std::vector<std::string> keywords;
    bool is_phrase_search = false;
};

// Logs the phrase line when the query holds a delimited phrase.
QueryKeywords query_keywords(const std::string &query);

}  // namespace docmill::search
