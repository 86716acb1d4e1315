/*
 * Builds the record of a hit and reads it back. make_search_result copies a fixed set of chunk
 * keys into the metadata map and adds the rounded scores, the matches and the thresholds; the
 * ranking later reads final_score and core_scores from that map, so a renamed key must change in
 * both places. The accessors tolerate records whose metadata is incomplete or no map at all.
 */
#include "plugins/rag/docmill/search/search_result.hpp"

#include "common/text.hpp"
#include "plugins/rag/docmill/search/search_scope.hpp"

namespace docmill::search {

namespace {

// Keeps the order of the matches; no matches give an empty array, so the key is still present in
// the record.
Value matches_value(const std::vector<HitMatch> &matches) {
    Value out = Value::array();
    for (const HitMatch &m : matches) {
        Value entry = Value::object();
        entry["query"] = m.query;
        entry["content"] = m.content;
        entry["score"] = m.score;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

double round2(double value) { return common::text::py_round(value, 2); }

std::optional<double> SearchResult::final_score() const {
    if (!metadata.is_object()) return std::nullopt;
    auto it = metadata.find("final_score");
    if (it == metadata.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
    if (it->is_number()) return it->get<double>();
    // A score held as text is not parsed and counts as missing.
    return std::nullopt;
}

// Only a missing key brings the fallback; an empty source text is returned as it is.
std::string SearchResult::source_or(const std::string &fallback) const {
    if (!metadata.is_object()) return fallback;
    auto it = metadata.find("source");
    if (it == metadata.end()) return fallback;
    return it->is_string() ? it->get<std::string>() : common::py_str(*it);
}

Value SearchResult::to_value() const {
    Value out = Value::object();
    out["content"] = content;
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
    // Written after the extra keys, so an extra key of the same name cannot replace the metadata.
    out["metadata"] = metadata;
    return out;
}

SearchResult make_search_result(const std::string &text, const Value &chunk_metadata, const CandidateScores &s,
                                const std::vector<HitMatch> &exact_matches,
                                const std::vector<HitMatch> &partial_matches, const Value &thresholds) {
    auto stored = [&](const char *key, const Value &fallback) { return value_or(chunk_metadata, key, fallback); };
    SearchResult r;
    r.content = text;
    // Worked out now because full_path, its first choice, is not copied into the record's
    // metadata.
    r.stored_path = search::stored_path(chunk_metadata);
    Value &m = r.metadata;
    m["source"] = stored("source", "");
    m["filename"] = stored("source", "");
    // The null fallback keeps the key in the record even when the chunk has no such value.
    m["chunk_index"] = stored("chunk_index", nullptr);
    m["total_chunks"] = stored("total_chunks", nullptr);
    m["page_number"] = stored("page_number", 1);
    m["timestamp"] = stored("timestamp", nullptr);
    m["modification_date"] = stored("modification_date", nullptr);
    m["user_id"] = stored("user_id", "all");
    m["rag_mode"] = stored("rag_mode", "normal");
    m["extraction_engine"] = stored("extraction_engine", "");
    m["is_keyword_result"] = stored("is_keyword_result", false);
    // The ranking sorts by this rounded value: 0.834 and 0.831 both become 0.83 and tie.
    m["final_score"] = round2(s.final_score);

    Value core = Value::object();
    core["keyword_precision"] = round2(s.keyword_precision);
    core["semantic_relevance"] = round2(s.semantic_relevance);
    core["content_quality"] = round2(s.content_quality);
    core["recency"] = round2(s.recency);
    m["core_scores"] = std::move(core);

    Value main = Value::object();
    main["similarity_score"] = round2(s.similarity_score);
    main["exact_match_score"] = round2(s.exact_match_score);
    main["relevance_score"] = round2(s.relevance_score);
    main["date_score"] = round2(s.date_score);
    m["main_scores"] = std::move(main);

    Value sub = Value::object();
    sub["structure_score"] = round2(s.structure_score);
    sub["content_score"] = round2(s.content_score);
    sub["length_score"] = round2(s.length_score);
    sub["keyword_quality"] = round2(s.keyword_quality);
    sub["partial_match_score"] = round2(s.partial_match_score);
    m["sub_scores"] = std::move(sub);

    Value matches = Value::object();
    matches["exact_matches"] = matches_value(exact_matches);
    matches["partial_matches"] = matches_value(partial_matches);
    m["matches"] = std::move(matches);
    m["thresholds"] = thresholds;
    return r;
}

}  // namespace docmill::search
