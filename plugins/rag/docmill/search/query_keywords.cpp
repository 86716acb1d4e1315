/*
 * Prepares the numbers and the keywords a search works with. Four thresholds and four base weights
 * are read from the settings with fallbacks, and the rest of the weight map is derived from the
 * base weights. A query is first scanned for a bracketed or quoted phrase, and only without one
 * does it go to the tokenizer.
 */
#include "plugins/rag/docmill/search/query_keywords.hpp"

#include "common/regex.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/search/tokenizer.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::search {

namespace {

namespace text = common::text;

// The fallback goes through py_float too, so a default may be a number or a text such as "0.35".
double number_of(const Value &settings, const char *key, const Value &fallback) {
    return py_float(value_or(settings, key, fallback));
}

const common::regex::Regex &delimiter_pattern() {
    // The lazy groups stop at the nearest closing mark: "red fox" or "owl" gives red fox, where a
    // greedy group would run on to the last quote.
    static const common::regex::Regex re(R"re(\[(.*?)\]|"(.*?)"|\'(.*?)\')re");
    return re;
}

}  // namespace

ScoreSetup score_setup(const Value &rs) {
    ScoreSetup s;
    s.thresholds = Value::object();
    s.thresholds["keyword_precision"] = number_of(rs, "keyword_precision_threshold", 0.7);
    s.thresholds["semantic_relevance"] = number_of(rs, "semantic_relevance_threshold", 0.6);
    s.thresholds["content_quality"] = number_of(rs, "content_quality_threshold", 0.6);
    s.thresholds["recency"] = number_of(rs, "recency_threshold", 0);
    double kw = number_of(rs, "keyword_precision_weight", "0.35");
    double sw = number_of(rs, "semantic_relevance_weight", "0.35");
    double qw = number_of(rs, "content_quality_weight", "0.2");
    double rw = number_of(rs, "recency_weight", "0.1");
    Value &w = s.weights = Value::object();
    w["keyword_precision"] = kw;
    w["semantic_relevance"] = sw;
    w["content_quality"] = qw;
    w["recency"] = rw;
    // These entries follow the base weights. With the defaults, partial_match is 0.35 * 0.5 =
    // 0.175, structure is 0.2 * 0.5 = 0.1 and length is 0.2 * 0.3 = 0.06.
    w["exact_match"] = kw;
    w["similarity"] = sw;
    w["relevance"] = sw;
    w["date"] = rw;
    w["structure"] = qw * 0.5;
    w["content"] = qw * 0.5;
    w["length"] = qw * 0.3;
    w["keyword_quality"] = kw * 0.5;
    w["partial_match"] = kw * 0.5;
    return s;
}

// The maps must hold each key read here as a number, as score_setup leaves them; a const lookup
// cannot add a missing one.
void log_score_setup(const ScoreSetup &s) {
    auto f = [](const Value &v, int d) { return text::format_fixed(v.get<double>(), d); };
    const Value &t = s.thresholds;
    const Value &w = s.weights;
    const Logger &log = logger();
    log.info("\n=== RAG 4점수 필터링 설정 ===");
    log.info("• 임계값: 키워드≥" + f(t["keyword_precision"], 1) + " | 의미≥" + f(t["semantic_relevance"], 1) +
             " | 품질≥" + f(t["content_quality"], 1) + " | 최신성≥" + f(t["recency"], 1));
    log.info("• 가중치: 키워드=" + f(w["keyword_precision"], 2) + " | 의미=" + f(w["semantic_relevance"], 2) +
             " | 품질=" + f(w["content_quality"], 2) + " | 최신성=" + f(w["recency"], 2));
    log.info("• 통과조건: (키워드≥임계값 OR 의미≥임계값) AND 품질≥임계값 AND 최신성≥임계값");
}

QueryKeywords query_keywords(const std::string &query) {
    QueryKeywords out;
    if (auto m = delimiter_pattern().search(query)) {
        out.is_phrase_search = true;
        std::string phrase;
        for (size_t g = 1; g <= 3; ++g)
            if (m->matched(g)) {
                phrase = std::string(m->view(g));
                break;
            }
        // Brackets are put back and quotes are dropped: [abc] stays [abc], while "abc" becomes
        // abc.
        std::string keyword = m->matched(1) ? "[" + phrase + "]" : phrase;
        logger().info("Found delimiter pattern. Using '" + keyword + "' as a single keyword.");
        out.keywords.push_back(std::move(keyword));
        return out;
    }
    for (const std::string &k : tokenize(query)) {
        size_t n = text::cp_len(k);
        // A single character counts only when it is a digit, so "3" stays and "a" goes. The length
        // is in code points, so one Korean syllable is a single character despite its three UTF-8
        // bytes.
        if (n > 1 || (n == 1 && text::isdigit(k))) out.keywords.push_back(k);
    }
    return out;
}

}  // namespace docmill::search
