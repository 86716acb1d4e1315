// Fuzzy pairing of query keywords with content keywords, and the classic
// longest common substring the module also offers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace docmill::search {

// One pair: views into the caller's keyword lists, valid while those live.
struct KeywordMatch {
    std::string_view query;
    std::string_view content;
    double score;            // 1.0 equal; below 0.8 query inside content; below 0.6 content inside query
    size_t query_index = 0;  // positions in the two lists
    size_t content_index = 0;
};

// At most one match per query keyword, in query order; each content keyword
// (each copy of a repeated one) pairs with at most one query keyword.
std::vector<KeywordMatch> find_keyword_matches(const std::vector<std::string_view> &query_keywords,
                                               const std::vector<std::string_view> &content_keywords);

// The longest text occurring in both (code points); among equals the one that
// ends earliest in `s1`. Empty when either is empty.
std::string longest_common_substring(std::string_view s1, std::string_view s2);

}  // namespace docmill::search
