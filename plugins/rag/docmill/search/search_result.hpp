// One hit of the hybrid search as the caller receives it: the chunk text and a
// metadata map holding where the chunk comes from, every score that ranked it
// (rounded to two decimals), the keyword matches that explain it and the
// thresholds of the search's settings. There is no top-level source or score:
// the source is metadata "source", the score metadata "final_score".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugins/rag/docmill/search/hybrid_types.hpp"

namespace docmill::search {

// The scores of one candidate, unrounded, as the scoring computes them.
struct CandidateScores {
    double similarity_score = 0;
    double exact_match_score = 0;
    double partial_match_score = 0;
    double relevance_score = 0;
    double date_score = 0;
    double structure_score = 0;
    double content_score = 0;
    double length_score = 0;
    double keyword_quality = 0;
    double keyword_precision = 0;
    double semantic_relevance = 0;
    double content_quality = 0;
    double recency = 0;
    double final_score = 0;
};

// A (query keyword, content keyword, score) triple that explains a hit.
struct HitMatch {
    std::string query;
    std::string content;
    double score = 0;
};

struct SearchResult {
    std::string content;
    Value metadata = Value::object();
    // Top-level keys that items added after the ranking (graph-artifact
    // context) carry between "content" and "metadata"; empty for every hit of the scoring and
    // for the expanded chunks of a whole-file search.
    Value extra = Value::object();
    // The stored path of the chunk's rows (see stored_path), which the
    // record's metadata does not carry; empty for items added after the ranking.
    std::string stored_path;

    // metadata "final_score" when it is a number (bool counts as Python's int), else nullopt.
    std::optional<double> final_score() const;
    // metadata "source" when present (its str() when not text), else `fallback`.
    std::string source_or(const std::string &fallback) const;
    // {"content", the extra keys, "metadata"}.
    Value to_value() const;
};

// round(value, 2) as Python gives it: half to even on the binary value (0.125 -> 0.12).
double round2(double value);

// The record of a candidate that passed the gate. `chunk_metadata` is the
// merged candidate's metadata (a map); the keys copied from it and their
// defaults are fixed, nothing else of it is kept.
SearchResult make_search_result(const std::string &text, const Value &chunk_metadata, const CandidateScores &scores,
                                const std::vector<HitMatch> &exact_matches,
                                const std::vector<HitMatch> &partial_matches, const Value &thresholds);

}  // namespace docmill::search
