// Search-side text helpers of the processor: the cache key of a query, the
// score of a query against a stored expected question, and the trimming rule
// of the processor's embedding caches.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace docmill {

// Lower-cased, white space collapsed, nine punctuation marks and the Korean
// particle syllables dropped; long keys shortened to 10 words or 100 characters.
std::string normalize_query_for_cache(std::string_view query);

// The cleaning step of the similarity (lower case, symbols to blanks, white
// space collapsed).
std::string preprocess_question_text(std::string_view text);

// 0.0 to 1.0 from shared and contained words (Hangul syllables and ASCII letters).
double calculate_question_similarity(std::string_view query, std::string_view question);

// One embedding cache as the trimming sees it: entry count, keys oldest first,
// deletion of one key.
template <class Cache>
concept TrimmableCache = requires(Cache &c, const typename Cache::Key &k) {
    { c.size() } -> std::convertible_to<size_t>;
    { c.keys() } -> std::convertible_to<std::vector<typename Cache::Key>>;
    c.erase(k);
};

// Trims one cache to its newer half when it holds more than `limit` entries.
// Returns whether it trimmed; the caller logs the new size.
template <TrimmableCache Cache, class Over>
bool trim_cache(Cache &cache, Over &&over_limit) {
    size_t n = cache.size();
    if (!over_limit(n)) return false;
    auto keys = cache.keys();
    size_t drop = n / 2;
    for (size_t i = 0; i < drop && i < keys.size(); ++i) cache.erase(keys[i]);
    return true;
}

}  // namespace docmill
