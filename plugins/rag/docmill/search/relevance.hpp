// Query-dependent scores: the exact-match score of two keyword lists and the
// relevance score blending keyword pairs, text similarity and text quality.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "plugins/rag/docmill/search/keyword_match.hpp"
#include "plugins/rag/docmill/search/tokenizer.hpp"

namespace docmill::search {

// Weights that add up to zero: Python's ZeroDivisionError at the binding edge.
using ZeroDivisionError = common::ZeroDivisionError;

// Share of query keywords with an exact partner (score >= threshold); any
// exact hit on a non-empty keyword lifts the score to at least 0.7.
double exact_match_score(const std::vector<KeywordMatch> &matches, size_t query_count, double exact_threshold);

// An entry of the processor's weight map as a number, nullopt when absent.
// Lookups may throw (a value of the wrong kind).
using WeightLookup = std::function<std::optional<double>(std::string_view key)>;
// calculate_text_similarity of the processor.
using SimilarityFn = std::function<double(std::string_view, std::string_view)>;

struct RelevanceContext {
    WeightLookup weight;
    SimilarityFn similarity;
    double chunk_size = 0;
};

// Steps after the keyword pairing: exact/partial split by the weight map's
// threshold, the six weighted components over their total, plus the pair bonus.
double blend_relevance(const std::vector<KeywordMatch> &matches, size_t query_count, double similarity,
                       double structure, double content, double length, const WeightLookup &weight);

// The relevance of `document` to `query`, in [0, 1]. A blank query gives the
// weighted quality sum (its three weights must be present: KeyError otherwise).
double relevance_score(std::string_view query, std::string_view document, const RelevanceContext &ctx);

// What a caller scoring many documents against one query already holds: the
// query's tokens, and per document its tokens and three quality scores (the
// length score at the context's chunk size).
struct PreparedDocument {
    const Tokens &keywords;
    double structure = 0;
    double content = 0;
    double length = 0;
};

// relevance_score with those pieces reused; the same value.
double relevance_score(std::string_view query, const Tokens &query_keywords, std::string_view document,
                       const PreparedDocument &prepared, const RelevanceContext &ctx);

// An embedding of a text, nullopt when none can be had (no model, or its call failed).
using EmbedFn = std::function<std::optional<std::vector<double>>(std::string_view)>;

// calculate_text_similarity(query, document) when the query's embedding was
// computed once for many documents: the cosine with the document's embedding,
// or the word-count cosine when either embedding is missing (no document
// embedding is asked for when the query has none).
double query_vector_similarity(std::string_view query, const std::optional<std::vector<double>> &query_vector,
                               std::string_view document, const EmbedFn &embed_document);

}  // namespace docmill::search
