/*
 * Turns the questions stored in the metadata of vector hits into ranked matches for the query.
 * Documents and metadata are walked in parallel by index, the caller's similarity function rates
 * each question that is a string, and those above the bar are sorted, cut and logged. Candidates
 * come only from the vector results passed in, and an ordinary error during the scan is logged and
 * gives an empty list.
 */
#include "plugins/rag/docmill/search/question_retrieval.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::search {

namespace {

constexpr double SIMILARITY_MIN = 0.3;  // strictly above

// The lists are nested, as in {"documents": [[d0, d1]]}, and only the first inner one is read.
// Null means a missing or malformed list, which the caller tells apart from an empty inner one.
// The pointer refers into results and must not outlive it.
const Value *first_inner(const Value &results, const char *key) {
    if (!results.is_object()) return nullptr;
    auto it = results.find(key);
    if (it == results.end() || !it->is_array() || it->empty()) return nullptr;
    const Value &inner = (*it)[0];
    return inner.is_array() ? &inner : nullptr;
}

}  // namespace

// The text ["a", "b"] gives two questions. Text that is not JSON gives one, and so does text that
// parses to something other than a list, such as 5, which falls through to the last line.
std::optional<std::vector<Value>> stored_questions(const Value &raw) {
    if (raw.is_array()) return std::vector<Value>(raw.begin(), raw.end());
    if (!raw.is_string()) return std::nullopt;
    try {
        Value parsed = common::loads(raw.get<std::string>());
        if (parsed.is_array()) return std::vector<Value>(parsed.begin(), parsed.end());
    } catch (const std::exception &) {
        // Not JSON: the whole text is the question.
    }
    return std::vector<Value>{raw};
}

std::vector<QuestionMatch> question_retrieval(const std::string &query, const SearchSettings &settings,
                                              const Value &vector_results, const QuestionSimilarity &similarity) {
    const Logger &log = logger();
    const Value &rs = settings.rag_settings;
    bool use_enhanced = common::truthy(value_or(rs, "use_enhanced_embedding", true));
    // Optimization mode overrides the setting, and both skip messages are then logged.
    if (settings.optimization.on()) {
        log.info("🚀 최적화 모드: 질문 기반 검색 건너뛰기 (성능 향상)");
        use_enhanced = false;
    }
    if (!use_enhanced) {
        log.info("[질문검색] 향상된 임베딩 비활성화됨 - 질문 기반 검색 건너뛰기");
        return {};
    }
    try {
        log.info("[질문검색] 예상 질문 기반 검색 시작...");
        std::vector<QuestionMatch> matches;
        const Value *docs = first_inner(vector_results, "documents");
        const Value *metas = first_inner(vector_results, "metadatas");
        if (docs && !docs->empty()) {
            // Documents without a metadata list count as an error, which the handler below logs
            // before returning nothing.
            if (!metas) throw common::TypeError("vector results carry no metadata list");
            // The shorter list sets the bound, so the index is valid in both.
            size_t n = std::min(docs->size(), metas->size());
            for (size_t i = 0; i < n; ++i) {
                const Value &meta = (*metas)[i];
                if (!meta.is_object() || meta.empty()) continue;
                auto q = meta.find("extracted_questions");
                if (q == meta.end() || !common::truthy(*q)) continue;
                std::optional<std::vector<Value>> questions = stored_questions(*q);
                if (!questions) continue;
                for (const Value &question : *questions) {
                    if (!question.is_string()) continue;  // similarity 0.0: never a match
                    const std::string &text = question.get_ref<const std::string &>();
                    double sim = similarity(query, text);
                    if (sim > SIMILARITY_MIN) {
                        const Value &doc = (*docs)[i];
                        // Each question above the bar adds its own entry, so a chunk with three
                        // similar questions appears three times. The last field is the similarity
                        // as a distance: 0.8 gives 0.2.
                        matches.push_back({doc.is_string() ? doc.get<std::string>() : common::py_str(doc), meta, sim,
                                           text, 1.0 - sim});
                    }
                }
            }
        }
        if (matches.empty()) {
            log.info("[질문검색] 질문 매칭 결과 없음");
            return {};
        }
        // The stable sort keeps questions of equal similarity in the order of the vector hits.
        std::stable_sort(matches.begin(), matches.end(),
                         [](const QuestionMatch &a, const QuestionMatch &b) { return a.similarity > b.similarity; });
        // A top_k of 5 keeps 10 matches. A negative one cuts from the end: -1 becomes -2, so 7
        // matches leave 5. The clamp to 0 matters because a negative value cast to size_t would be
        // huge and nothing would be cut.
        int64_t keep = py_int(value_or(rs, "top_k", 5)) * 2;
        if (keep < 0) keep = std::max<int64_t>(0, static_cast<int64_t>(matches.size()) + keep);
        if (static_cast<size_t>(keep) < matches.size()) matches.resize(static_cast<size_t>(keep));
        log.info("[질문검색] " + std::to_string(matches.size()) + "개 질문 매칭 결과 발견 (벡터 검색 결과만 검색)");
        for (size_t i = 0; i < matches.size() && i < 3; ++i)
            log.info("  - [" + std::to_string(i) + "] 질문: '" +
                     common::text::cp_slice(matches[i].matched_question, 0, 50) +
                     "...' 유사도: " + common::text::format_fixed(matches[i].similarity, 2));
        return matches;
    } catch (const std::exception &e) {
        log.error(std::string("[질문검색] 질문 기반 검색 실패: ") + e.what());
        return {};
    }
}

}  // namespace docmill::search
