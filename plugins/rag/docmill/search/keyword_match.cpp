/*
 * Pairs keywords by equality or containment and finds shared text, measuring lengths in code
 * points, not bytes. The pairing is greedy: query keywords choose in turn from the content
 * keywords still free, and no choice is undone for a later keyword. The substring search shares no
 * state with it.
 */
#include "plugins/rag/docmill/search/keyword_match.hpp"

#include "common/text.hpp"

namespace docmill::search {

std::vector<KeywordMatch> find_keyword_matches(const std::vector<std::string_view> &query_keywords,
                                               const std::vector<std::string_view> &content_keywords) {
    std::vector<KeywordMatch> matches;
    if (query_keywords.empty() || content_keywords.empty()) return matches;

    std::vector<size_t> content_len(content_keywords.size());
    for (size_t k = 0; k < content_keywords.size(); ++k) content_len[k] = common::text::cp_len(content_keywords[k]);
    // A taken keyword is skipped rather than erased: same order, no shifting.
    std::vector<bool> taken(content_keywords.size(), false);

    for (size_t qi = 0; qi < query_keywords.size(); ++qi) {
        std::string_view q = query_keywords[qi];
        const size_t q_len = common::text::cp_len(q);
        size_t best = content_keywords.size();
        double best_score = 0.0;
        for (size_t k = 0; k < content_keywords.size(); ++k) {
            if (taken[k]) continue;
            std::string_view c = content_keywords[k];
            if (q == c) {
                best = k;
                best_score = 1.0;
                break;
            }
            double score;
            // Equal keywords were handled above, so the contained one is shorter and the ratio
            // stays below 1. It needs at least three code points. Query "port" in content
            // "transport" scores 4 / 9 * 0.8, about 0.36; with the roles swapped it is 4 / 9 *
            // 0.6, about 0.27.
            if (q_len > 2 && c.find(q) != std::string_view::npos)
                score = static_cast<double>(q_len) / static_cast<double>(content_len[k]) * 0.8;
            else if (content_len[k] > 2 && q.find(c) != std::string_view::npos)
                score = static_cast<double>(content_len[k]) / static_cast<double>(q_len) * 0.6;
            else
                continue;
            // Strictly greater, so the first of equal scores wins.
            if (score > best_score) {
                best = k;
                best_score = score;
            }
        }
        if (best == content_keywords.size()) continue;
        taken[best] = true;
        matches.push_back({q, content_keywords[best], best_score, qi, best});
    }
    return matches;
}

std::string longest_common_substring(std::string_view s1, std::string_view s2) {
    if (s1.empty() || s2.empty()) return {};
    const std::u32string a = common::text::to_u32(s1);
    const std::u32string b = common::text::to_u32(s2);
    // Two rows of the (len1+1) x (len2+1) table are enough: each cell reads only its diagonal.
    std::vector<size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    size_t longest = 0, end_in_a = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        for (size_t j = 0; j < b.size(); ++j) {
            if (a[i] == b[j]) {
                cur[j + 1] = prev[j] + 1;
                if (cur[j + 1] > longest) {
                    longest = cur[j + 1];
                    end_in_a = i + 1;
                }
            } else {
                // After the swap `cur` still holds an older row, so a mismatch must write its
                // zero.
                cur[j + 1] = 0;
            }
        }
        std::swap(prev, cur);
    }
    // `end_in_a` is exclusive: "abcd" and "xbcy" give length 2 ending at 3, so "bc" starts at 1.
    // With nothing in common both are 0 and the result is empty.
    return common::text::from_u32(std::u32string_view(a).substr(end_in_a - longest, longest));
}

}  // namespace docmill::search
