/*
 * Blends keyword matches, query similarity and three text scores into one relevance number. One
 * relevance_score overload works everything out from raw text, the other takes query keywords and
 * document scores prepared beforehand, and both take the same branches. A blank query or one
 * without keywords returns early; any other ends in blend_relevance. The context supplies the
 * weights, the similarity function and the chunk size.
 */
#include "plugins/rag/docmill/search/relevance.hpp"

#include <algorithm>
#include <string>

#include "common/text.hpp"
#include "plugins/rag/docmill/search/text_scores.hpp"
#include "plugins/rag/docmill/search/tokenizer.hpp"

namespace docmill::search {

// Works out the share of query keywords matched exactly, lifted to at least 0.7 once any exact
// match carries a non-empty query. With 4 keywords and 2 exact matches the share is 0.5, and the
// lifted score is 0.7 + 0.3 * 0.5 = 0.85. The cap covers more matches than keywords.
double exact_match_score(const std::vector<KeywordMatch> &matches, size_t query_count, double exact_threshold) {
    if (matches.empty() || query_count == 0) return 0.0;
    size_t exact = 0;
    bool named_exact = false;
    for (const auto &m : matches) {
        if (m.score < exact_threshold) continue;
        ++exact;
        named_exact = named_exact || !m.query.empty();
    }
    double basic = static_cast<double>(exact) / static_cast<double>(query_count);
    double score = named_exact ? 0.7 + 0.3 * basic : basic;
    return std::min(score, 1.0);
}

namespace {

// The blank-query branch has no default weights, so a missing key throws here, whereas
// blend_relevance falls back to its own values.
double required_weight(const RelevanceContext &ctx, const char *key) {
    std::optional<double> w = ctx.weight(key);
    if (!w) throw common::KeyError(key);
    return *w;
}

}  // namespace

double relevance_score(std::string_view query, std::string_view document, const RelevanceContext &ctx) {
    // Length is counted in code points, so Korean text is not measured as longer for its
    // multi-byte encoding.
    const double doc_length = static_cast<double>(common::text::cp_len(document));
    // With nothing to compare against, the document is judged on its own text. This sum is neither
    // divided by the total weight nor capped.
    if (common::text::strip(query).empty()) {
        double sum = required_weight(ctx, "structure") * structure_score(document);
        sum += required_weight(ctx, "content") * content_score(document);
        sum += required_weight(ctx, "length") * length_score(doc_length, ctx.chunk_size);
        return sum;
    }

    Tokens query_keywords = tokenize_views(query);
    // Returning here also keeps the keyword count above zero, which blend_relevance divides by.
    if (query_keywords.empty()) return structure_score(document) * 0.5;
    Tokens content_keywords = tokenize_views(document);
    std::vector<KeywordMatch> matches = find_keyword_matches(query_keywords.items(), content_keywords.items());

    const double structure = structure_score(document);
    const double content = content_score(document);
    const double length = length_score(doc_length, ctx.chunk_size);
    const double similarity = ctx.similarity(query, document);
    return blend_relevance(matches, query_keywords.size(), similarity, structure, content, length, ctx.weight);
}

double relevance_score(std::string_view query, const Tokens &query_keywords, std::string_view document,
                       const PreparedDocument &prepared, const RelevanceContext &ctx) {
    // The branches and formulas must stay in step with the overload above, or the same query and
    // document would score differently depending on whether the document was prepared.
    if (common::text::strip(query).empty()) {
        double sum = required_weight(ctx, "structure") * prepared.structure;
        sum += required_weight(ctx, "content") * prepared.content;
        sum += required_weight(ctx, "length") * prepared.length;
        return sum;
    }
    if (query_keywords.empty()) return prepared.structure * 0.5;
    std::vector<KeywordMatch> matches = find_keyword_matches(query_keywords.items(), prepared.keywords.items());
    // The document text is still needed here, because similarity is the one part computed per
    // query rather than prepared.
    const double similarity = ctx.similarity(query, document);
    return blend_relevance(matches, query_keywords.size(), similarity, prepared.structure, prepared.content,
                           prepared.length, ctx.weight);
}

// Requires query_count above zero, which both callers above ensure by returning early. With the
// default weights the total is 0.8, so one keyword matched exactly gives 0.2 / 0.8 = 0.25, a
// similarity of 0.8 gives 0.5, and the bonus adds 0.1, making 0.85 before the text scores.
double blend_relevance(const std::vector<KeywordMatch> &matches, size_t query_count, double similarity,
                       double structure, double content, double length, const WeightLookup &weight) {
    auto weight_or = [&](const char *key, double fallback) { return weight(key).value_or(fallback); };
    // The threshold comes through the same lookup as the weights, and a score equal to it counts
    // as exact.
    const double exact_threshold = weight_or("keyword_precision_threshold", 0.9);
    const double n = static_cast<double>(query_count);
    size_t exact_count = 0, partial_count = 0;
    double partial_sum = 0.0;
    for (const auto &m : matches) {
        if (m.score >= exact_threshold) {
            ++exact_count;
        } else {
            ++partial_count;
            partial_sum += m.score;
        }
    }
    const double exact_component = static_cast<double>(exact_count) / n;
    const double partial_component = partial_sum / n;

    const double w_exact = weight_or("exact_match", 0.2);
    const double w_partial = weight_or("partial_match", 0.07);
    const double w_similarity = weight_or("similarity", 0.5);
    const double w_structure = weight_or("structure", 0.01);
    const double w_content = weight_or("content", 0.01);
    const double w_length = weight_or("length", 0.01);
    const double total = w_exact + w_partial + w_similarity + w_structure + w_content + w_length;
    // Dividing doubles by zero would give infinity or NaN instead of an error, so the case is
    // thrown explicitly.
    if (total == 0) throw ZeroDivisionError("float division by zero");

    // Summed in this order so the result is the same double as the reference arithmetic.
    double final_relevance = exact_component * w_exact / total;
    // Each term is divided on its own; dividing the finished sum once could round differently in
    // the last bits.
    final_relevance += partial_component * w_partial / total;
    final_relevance += similarity * w_similarity / total;
    final_relevance += structure * w_structure / total;
    final_relevance += content * w_content / total;
    final_relevance += length * w_length / total;

    // The bonus grows with the number of matches and is not divided by the keyword count or the
    // total weight. Three exact matches at weight 0.2 add 0.3, and a partial match adds half its
    // weight whatever its score, which is why the result is clamped to 0 through 1.
    const double bonus =
        static_cast<double>(exact_count) * (w_exact * 0.5) + static_cast<double>(partial_count) * (w_partial * 0.5);
    return std::max(std::min(final_relevance + bonus, 1.0), 0.0);
}

double query_vector_similarity(std::string_view query, const std::optional<std::vector<double>> &query_vector,
                               std::string_view document, const EmbedFn &embed_document) {
    if (query_vector) {
        // The document is embedded only when the query has a vector. If no document vector comes
        // back, the word-count comparison below takes over.
        if (std::optional<std::vector<double>> doc = embed_document(document))
            return embedding_similarity(*query_vector, *doc);
    }
    return word_count_similarity(query, document);
}

}  // namespace docmill::search
