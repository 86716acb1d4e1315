/*
 * Cuts a text into chunks where neighbouring sentences differ most in their embeddings. split_text
 * breaks the text with the sentence regex, embeds each sentence together with its neighbours and
 * measures the cosine distance between consecutive vectors. The distances, or their gradient, are
 * compared with a threshold derived from their own distribution, so the cuts are relative to the
 * text at hand. Distance i belongs to the gap between sentences i and i + 1, and the final loop
 * relies on that.
 */
#include "plugins/rag/docmill/chunking/semantic_chunker.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace docmill::chunking {

namespace {

// The amounts are on different scales: a percentile for PERCENTILE and GRADIENT, a multiple of the
// standard deviation or of the interquartile range for the other two.
double default_amount(BreakpointThreshold type) {
    switch (type) {
        case BreakpointThreshold::PERCENTILE:
            return 95;
        case BreakpointThreshold::STANDARD_DEVIATION:
            return 3;
        case BreakpointThreshold::INTERQUARTILE:
            return 1.5;
        case BreakpointThreshold::GRADIENT:
            return 95;
    }
    return 95;
}

double mean(const std::vector<double> &v) {
    return v.empty() ? std::nan("") : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// 1 - cosine similarity; a zero vector has similarity 0 (NaN and inf count as 0).
double cosine_distance(const std::vector<float> &a, const std::vector<float> &b) {
    if (a.size() != b.size())
        throw common::ValueError("embedding vectors differ in size: " + std::to_string(a.size()) + " and " +
                                 std::to_string(b.size()));
    // Example: {3, 4} and {4, 3} give dot 24 and lengths 5 and 5, so similarity 0.96 and distance
    // 0.04.
    double dot = 0, na = 0, nb = 0;
    for (size_t k = 0; k < a.size(); ++k) {
        dot += static_cast<double>(a[k]) * b[k];
        na += static_cast<double>(a[k]) * a[k];
        nb += static_cast<double>(b[k]) * b[k];
    }
    double sim = dot / (std::sqrt(na) * std::sqrt(nb));
    if (!std::isfinite(sim)) sim = 0.0;
    return 1.0 - sim;
}

// Each sentence with buffer_size neighbours on either side, joined by blanks.
std::vector<std::string> combine_sentences(const std::vector<std::string> &sentences, int buffer_size) {
    // With a buffer of 1, the sentences A, B, C become "A B", "A B C" and "B C"; signed indices
    // let j fall below 0 at the start.
    std::vector<std::string> out(sentences.size());
    const auto n = static_cast<long>(sentences.size());
    for (long i = 0; i < n; ++i) {
        std::string combined;
        for (long j = i - buffer_size; j < i; ++j)
            if (j >= 0) combined += sentences[static_cast<size_t>(j)] + " ";
        combined += sentences[static_cast<size_t>(i)];
        for (long j = i + 1; j < i + 1 + buffer_size; ++j)
            if (j < n) combined += " " + sentences[static_cast<size_t>(j)];
        out[static_cast<size_t>(i)] = std::move(combined);
    }
    return out;
}

// The white space matched by the sentence regex is gone by now, so a line break between sentences
// comes back as one blank.
std::string join_range(const std::vector<std::string> &sentences, size_t from, size_t to) {
    std::string out;
    for (size_t k = from; k < to; ++k) {
        if (k > from) out += ' ';
        out += sentences[k];
    }
    return out;
}

}  // namespace

double percentile(std::vector<double> values, double q) {
    if (values.empty()) throw common::ValueError("percentile of an empty sequence");
    std::sort(values.begin(), values.end());
    // Example: for 0.1, 0.2, 0.3, 0.4, 0.5 and q 95, rank is 0.95 * 4 = 3.8, so the result lies
    // 0.8 of the way from 0.4 to 0.5, at 0.48. q must stay within 0 to 100, as lo indexes the
    // values unchecked.
    double rank = q / 100.0 * static_cast<double>(values.size() - 1);
    auto lo = static_cast<size_t>(std::floor(rank));
    size_t hi = std::min(lo + 1, values.size() - 1);
    double frac = rank - static_cast<double>(lo);
    return values[lo] + (values[hi] - values[lo]) * frac;
}

SemanticChunker::SemanticChunker(std::shared_ptr<const Embeddings> embeddings, SemanticChunkerParams params)
    : embeddings_(std::move(embeddings)), params_(std::move(params)), sentence_split_(params_.sentence_split_regex) {
    if (!embeddings_) throw common::ValueError("SemanticChunker needs an embedding model");
    // Filled in once here, so split_text can read the optional without a check.
    if (!params_.threshold_amount) params_.threshold_amount = default_amount(params_.threshold_type);
}

std::vector<std::string> SemanticChunker::split_text(std::string_view text) const {
    std::vector<std::string> sentences;
    for (auto &part : sentence_split_.split(text)) sentences.push_back(part.value_or(""));
    // A lone sentence has no neighbour to compare with, so it is returned as it stands without
    // calling the model.
    if (sentences.size() == 1) return sentences;
    if (params_.threshold_type == BreakpointThreshold::GRADIENT && sentences.size() == 2) return sentences;

    std::vector<std::vector<float>> vectors =
        embeddings_->embed_documents(combine_sentences(sentences, params_.buffer_size));
    if (vectors.size() != sentences.size())
        throw common::ValueError("the embedding model returned " + std::to_string(vectors.size()) + " vectors for " +
                                 std::to_string(sentences.size()) + " texts");
    std::vector<double> distances;
    for (size_t i = 0; i + 1 < vectors.size(); ++i) distances.push_back(cosine_distance(vectors[i], vectors[i + 1]));

    const double amount = *params_.threshold_amount;
    double threshold = 0;
    std::vector<double> breakpoints = distances;
    // A wanted chunk count overrides the threshold type, GRADIENT included, and works on the raw
    // distances.
    if (params_.number_of_chunks) {
        // Percentile from the wanted number of chunks, interpolated between 1 chunk (100) and one per distance (0).
        double x1 = static_cast<double>(distances.size()), y1 = 0.0, x2 = 1.0, y2 = 100.0;
        double x = std::max(std::min(static_cast<double>(*params_.number_of_chunks), x1), x2);
        // Example: 11 distances and 3 wanted chunks give y = -10 * (3 - 11) = 80. That picks the
        // ninth smallest distance and, if all differ, leaves two above it: two cuts, three chunks.
        // With a single distance x1 equals x2, and the test avoids dividing by zero.
        double y = x2 == x1 ? y2 : y1 + ((y2 - y1) / (x2 - x1)) * (x - x1);
        threshold = percentile(distances, std::min(std::max(y, 0.0), 100.0));
    } else {
        switch (params_.threshold_type) {
            case BreakpointThreshold::PERCENTILE:
                threshold = percentile(distances, amount);
                break;
            case BreakpointThreshold::STANDARD_DEVIATION: {
                double m = mean(distances), var = 0;
                // The variance divides by n, so a value lies at most sqrt(n - 1) deviations above
                // the mean: the default amount 3 cannot cut with fewer than 11 distances.
                for (double d : distances) var += (d - m) * (d - m);
                threshold = m + amount * std::sqrt(var / static_cast<double>(distances.size()));
                break;
            }
            case BreakpointThreshold::INTERQUARTILE: {
                double iqr = percentile(distances, 75) - percentile(distances, 25);
                threshold = mean(distances) + amount * iqr;
                break;
            }
            case BreakpointThreshold::GRADIENT: {
                // numpy.gradient with unit spacing: one-sided at the ends, central inside.
                size_t n = distances.size();
                if (n < 2) throw common::ValueError("gradient needs at least two distances");
                breakpoints.assign(n, 0.0);
                // Example: distances 0.1, 0.5, 0.2 give gradients 0.4, 0.05, -0.3; the 95th
                // percentile is 0.365, so the cut falls after the first sentence.
                breakpoints[0] = distances[1] - distances[0];
                breakpoints[n - 1] = distances[n - 1] - distances[n - 2];
                for (size_t i = 1; i + 1 < n; ++i) breakpoints[i] = (distances[i + 1] - distances[i - 1]) / 2.0;
                threshold = percentile(breakpoints, amount);
                break;
            }
        }
    }

    std::vector<std::string> chunks;
    size_t start = 0;
    for (size_t index = 0; index < breakpoints.size(); ++index) {
        // Strictly above: a single distance equals its own percentile, so two sentences stay
        // together under the defaults. The negated test also passes over NaN.
        if (!(breakpoints[index] > threshold)) continue;
        std::string combined = join_range(sentences, start, index + 1);
        // start stays put, so the short chunk grows up to a later breakpoint; the last chunk is
        // added whatever its length.
        if (params_.min_chunk_size && common::text::cp_len(combined) < *params_.min_chunk_size) continue;
        chunks.push_back(std::move(combined));
        start = index + 1;
    }
    if (start < sentences.size()) chunks.push_back(join_range(sentences, start, sentences.size()));
    return chunks;
}

}  // namespace docmill::chunking
