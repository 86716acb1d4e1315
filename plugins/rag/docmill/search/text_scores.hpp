// Query-free quality scores of a text (structure, clean content, length near
// the chunk size) and the two similarity measures of two texts.
#pragma once

#include <string_view>
#include <vector>

namespace docmill::search {

// Headings at the very start, paragraph breaks ("\n\n") and sentence ends.
double structure_score(std::string_view text);
// Control characters, stray scripts, loose jamo and the share of symbols.
// The empty text has no character that could cost a credit and scores 1.0.
double content_score(std::string_view text);
// 1.0 inside [chunk_size * 0.15, chunk_size * 3.5], falling off outside it.
double length_score(double length, double chunk_size);

// Cosine of two word-count vectors after lower-casing and deleting [^\w\s].
double word_count_similarity(std::string_view text1, std::string_view text2);
// Cosine of two embeddings clamped to [0, 1]; 0.0 when either norm is 0.
double embedding_similarity(const std::vector<double> &a, const std::vector<double> &b);

}  // namespace docmill::search
