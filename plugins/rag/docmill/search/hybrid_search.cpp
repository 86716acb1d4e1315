/*
 * Runs one search from request to final list and records it on the way. The phases run in a fixed
 * order because each feeds the next: keyword and substring candidates, vector and question
 * matches, the merge, scoring, ranking, allocation, the final cut and the graph contexts. The host
 * supplies model, database, settings and log records, and can replace the relevance or similarity
 * calculation. Early stops and errors both give an empty list, while a cancellation is passed on
 * to the caller. Only a search that completes its phases writes the timing report and the
 * performance record.
 */
#include "plugins/rag/docmill/search/hybrid_search.hpp"

#include <chrono>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/pg/call_scope.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/search/final_cut.hpp"
#include "plugins/rag/docmill/search/hit_scoring.hpp"
#include "plugins/rag/docmill/search/relevance.hpp"
#include "plugins/rag/docmill/search/result_ranking.hpp"
#include "plugins/rag/docmill/search/search_injection.hpp"
#include "plugins/rag/docmill/search/substring_fallback.hpp"
#include "plugins/rag/docmill/search/text_scores.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::search {

namespace {

namespace text = common::text;
using Clock = std::chrono::steady_clock;

struct Timer {
    const char *key;
    const char *label;
    double seconds = 0;
};

struct Timings {
    Timer entries[10] = {{"model_init", "1. 모델 초기화: "},      {"settings", "2. 설정 로딩: "},
                         {"keyword_search", "3. 키워드 검색: "},  {"like_query", "4. LIKE 쿼리: "},
                         {"query_embedding", "5. 쿼리 임베딩: "}, {"vector_search", "6. 벡터 검색: "},
                         {"question_search", "7. 질문 검색: "},   {"result_integration", "8. 결과 통합: "},
                         {"scoring", "9. 점수 계산: "},           {"final_sorting", "10. 최종 정렬: "}};
    // These values index entries, so both must keep the same order. A timer that is never set
    // stays at 0 and is still printed.
    enum Key { MODEL_INIT, SETTINGS, KEYWORD, LIKE, EMBEDDING, VECTOR, QUESTION, INTEGRATION, SCORING, FINAL };
    void set(Key k, double s) { entries[k].seconds = s; }
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Value user_or_null(const HybridRequest &r) { return r.user_id ? Value(*r.user_id) : Value(nullptr); }

void write_report(const Timings &t, double total) {
    const Logger &log = logger();
    const std::string rule(60, '=');
    log.info(rule);
    log.info("⏱️  RAG 검색 성능 분석 (총 " + text::format_fixed(total, 2) + "s)");
    log.info(rule);
    for (const Timer &e : t.entries) {
        // A total of zero would be a division by zero, so the shares then print as 0.0%.
        double share = total > 0 ? e.seconds / total * 100 : 0.0;
        log.info(std::string(e.label) + text::format_fixed(e.seconds, 3) + "s (" + text::format_fixed(share, 1) + "%)");
    }
    log.info(rule + "\n");
}

// Written before any search work, so a search that stops early or fails still leaves a record of
// the request. When the write itself fails, a debug line is all that follows and the search goes
// on.
void start_record(SearchHost &host, const HybridRequest &r) {
    Value details = Value::object();
    details["query"] = query_cut(r.query);
    details["rag_search_scope"] = r.rag_search_scope;
    const std::optional<Value> &opt = r.optimization_settings;
    // The mode as the request states it, because the settings are not built yet. The completion
    // record uses the resolved one instead.
    details["optimization_mode"] =
        opt && opt->is_object() && !opt->empty() ? value_or(*opt, "optimization_mode", false) : Value(false);
    Value record = Value::object();
    record["service"] = "rag-server";
    record["user_id"] = r.user_given() ? *r.user_id : std::string("anonymous");
    record["username"] = nullptr;
    record["action"] = "rag_search";
    record["details"] = std::move(details);
    try {
        host.log_user_action(record);
    } catch (const common::CancelledError &) {
        // Rethrown here because the next handler would treat a cancellation as a mere logging
        // failure.
        throw;
    } catch (const std::exception &e) {
        logger().debug(std::string("Failed to log to database: ") + e.what());
    }
}

// Entry steps 5 and 6; false when the search cannot go on.
bool ready(SearchHost &host) {
    const Logger &log = logger();
    // The model is loaded only when none is present, and only a failed load ends the search at
    // this point.
    if (!host.model_present() && !host.load_model()) {
        log.error("임베딩 모델 초기화 실패");
        return false;
    }
    if (!host.collection_present()) {
        log.info("collection not found on instance, fetching globally.");
        try {
            host.fetch_collection();
        } catch (const common::CancelledError &) {
            throw;
        } catch (const std::exception &e) {
            log.error(std::string("Failed to initialize self.collection: ") + e.what());
            // A failed fetch does not return by itself. Clearing the collection lets the test
            // below decide, so this failure and an unusable collection share one exit.
            host.clear_collection();
        }
    }
    if (!host.collection_truthy()) {
        log.error("Failed to get collection.");
        return false;
    }
    return true;
}

// calculate_relevance_score(query, text) for every candidate of one search,
// with this search's weights. The similarity embeddings of the query and of
// every candidate come from one pass over them all, made before the loop.
std::function<double(const std::string &, const PreparedDocument &)> search_relevance(
    SearchHost &host, const std::string &query, const Value &weights, double chunk_size,
    const std::vector<MergedCandidate> &candidates) {
    // A replacement takes over the whole calculation: the weights, the prepared scores and the
    // embedding pass go unused. The query is captured by value, as the returned function outlives
    // this call.
    if (SearchHost::TextPairScore replaced = host.replaced_relevance())
        return [replaced, query](const std::string &document, const PreparedDocument &) {
            return replaced(query, document);
        };
    RelevanceContext ctx;
    ctx.chunk_size = chunk_size;
    // A key without a weight gives nullopt rather than 0, which keeps a missing weight apart from
    // one set to zero.
    ctx.weight = [weights](std::string_view key) -> std::optional<double> {
        auto it = weights.find(std::string(key));
        if (it == weights.end()) return std::nullopt;
        return py_float(*it);
    };
    // Tokenised once and shared by the copies of the returned function, instead of once per
    // candidate.
    auto query_keywords = std::make_shared<Tokens>(tokenize_views(query));
    if (SearchHost::TextPairScore replaced = host.replaced_similarity()) {
        ctx.similarity = [replaced](std::string_view q, std::string_view document) {
            return replaced(std::string(q), std::string(document));
        };
    } else if (!query_keywords->empty() && !text::strip(query).empty()) {
        // Only a query with keywords reaches the similarity (the others score
        // without it), so only then are the texts embedded.
        std::vector<std::string> texts;
        texts.reserve(candidates.size() + 1);
        // The query comes first, so text i belongs to candidate i - 1. The default
        // similarity_embeddings relies on this position to stop early when the query has no
        // vector.
        texts.push_back(query);
        for (const MergedCandidate &c : candidates) texts.push_back(c.document);
        std::vector<std::optional<std::vector<double>>> vectors = host.similarity_embeddings(texts);
        // Keyed by views of the candidates' texts, which outlive the scoring.
        auto by_text = std::make_shared<std::unordered_map<std::string_view, std::optional<std::vector<double>>>>();
        // Starts at 1 to pass over the query. Should fewer vectors than texts come back, the
        // candidates left out get no entry and are embedded singly when they are looked up.
        for (size_t i = 1; i < texts.size() && i < vectors.size(); ++i)
            by_text->emplace(candidates[i - 1].document, std::move(vectors[i]));
        auto query_vector = std::make_shared<std::optional<std::vector<double>>>(
            vectors.empty() ? std::nullopt : std::move(vectors[0]));
        // The host is captured by reference, so the function built here must not outlive it.
        ctx.similarity = [&host, query_vector, by_text](std::string_view q, std::string_view document) {
            return query_vector_similarity(q, *query_vector, document,
                                           [&host, by_text](std::string_view d) -> std::optional<std::vector<double>> {
                                               auto it = by_text->find(d);
                                               // A stored nullopt is returned as it is: that text
                                               // was already tried without giving a vector, so it
                                               // is not embedded again.
                                               if (it != by_text->end()) return it->second;
                                               return host.similarity_embedding(std::string(d));
                                           });
        };
    } else {
        // Needs no vectors, so a query that is blank or has no keywords costs no embedding call.
        ctx.similarity = [](std::string_view q, std::string_view document) {
            return word_count_similarity(q, document);
        };
    }
    return [ctx, query, query_keywords](const std::string &document, const PreparedDocument &prepared) {
        return relevance_score(query, *query_keywords, document, prepared, ctx);
    };
}

// nullopt when a stage ended the search early (no report, no completion record).
std::optional<std::vector<SearchResult>> run_phases(SearchHost &host, const HybridRequest &r, Clock::time_point start,
                                                    Timings &timings, Value &optimization_mode) {
    const Logger &log = logger();
    if (!ready(host)) return std::nullopt;
    timings.set(Timings::MODEL_INIT, since(start));
    // Cancellation is tested at points between phases such as this one, so a new long phase needs
    // a check of its own after it.
    host.check_cancelled();

    SearchSettings settings = build_search_settings(r, host.fresh_settings());
    // Handed out through the reference because the settings end with this function, while
    // hybrid_search needs the value for its completion record.
    optimization_mode = settings.optimization.is_optimization_mode;
    ScoreSetup scores = score_setup(settings.rag_settings);
    host.set_weights(scores.weights);
    log_score_setup(scores);
    timings.set(Timings::SETTINGS, since(start));
    auto t_keyword = Clock::now();

    QueryKeywords keywords = query_keywords(r.query);
    // A blank query ends here, before any candidates are retrieved.
    if (text::strip(r.query).empty()) {
        log.info("[RAG 검색] 빈 쿼리로 인한 검색 건너뛰기");
        return std::nullopt;
    }
    log.info("[DocumentProcessor] 검색 수행 - 쿼리: '" + std::string(text::strip(r.query)) + "'");

    SearchScope scope = resolve_scope(r);
    if (scope.personal_without_user) {
        // Without an owner a personal search would read every owner's chunks.
        log.info("[RAG 검색] 사용자 ID 없는 개인 범위 검색 건너뛰기");
        return std::nullopt;
    }
    DbAccess db = host.db();
    std::vector<KeywordCandidate> keyword_results = keyword_presearch(db, scope, r, keywords, host.pool());
    host.check_cancelled();

    log.info("Keyword pre-search found " + std::to_string(keyword_results.size()) + " candidates.");
    timings.set(Timings::KEYWORD, since(t_keyword));
    auto t_like = Clock::now();
    // Receives the pre-search's candidates, so it cannot run before keyword_presearch.
    substring_fallback(db, scope, r, keywords, keyword_results);
    timings.set(Timings::LIKE, since(t_like));
    host.check_cancelled();

    // Embedding and vector search happen inside this one call, which measures them separately;
    // their times are therefore taken from its result instead of a clock here.
    VectorRetrieval vr = vector_retrieval(host.vector_sources(), r.query, settings, scope, r);
    timings.set(Timings::EMBEDDING, vr.query_embedding_seconds);
    timings.set(Timings::VECTOR, vr.vector_search_seconds);
    host.check_cancelled();

    auto t_question = Clock::now();
    // Works on the vector results, so it has to follow the vector retrieval. The host's similarity
    // function is called through a lambda that borrows the host for this call only.
    std::vector<QuestionMatch> questions =
        question_retrieval(r.query, settings, vr.vector_results,
                           [&](const std::string &q, const std::string &k) { return host.question_similarity(q, k); });
    timings.set(Timings::QUESTION, since(t_question));

    auto t_integration = Clock::now();
    // The keyword candidates are moved into the merge, so nothing may read keyword_results after
    // this.
    std::optional<MergeResult> merged =
        merge_candidates(std::move(keyword_results), questions, vr.vector_results, keywords, settings.rag_settings);
    if (!merged) return std::nullopt;
    timings.set(Timings::INTEGRATION, since(t_integration));

    auto t_scoring = Clock::now();
    // One fresh settings record serves the gate, the weights and the category
    // thresholds of every candidate: the call's temporary settings never reach them.
    const Value fresh = host.fresh_settings();
    ScoringInput input;
    input.query = r.query;
    input.keywords = keywords;
    input.scoring_keywords = merged->scoring_keywords;
    // These thresholds are carried along in each result and come from the settings of this call.
    // The ones that decide what passes are set on the next line, from the fresh record.
    input.thresholds = scores.thresholds;
    input.gate = gate_thresholds(fresh);
    input.weights = final_weights(fresh);
    ScoringServices services;
    services.chunk_size = host.chunk_size();
    // Unless a replacement is in place, the query and all candidates are embedded here, ahead of
    // the scoring loop, so that time counts as scoring. The merged candidates must stay unchanged
    // until scoring is done, because the lookup keys point into their texts.
    services.relevance = search_relevance(host, r.query, scores.weights, services.chunk_size, merged->results_to_score);
    services.clock = host.clock();
    std::vector<SearchResult> processed = score_candidates(*merged, input, services);
    timings.set(Timings::SCORING, since(t_scoring));
    host.check_cancelled();

    auto t_final = Clock::now();
    rank_results(processed, r.query, merged->seen_count);
    // Every candidate failed the gate, which is an ordinary outcome: the search ends early with an
    // empty list.
    if (processed.empty()) {
        log.info("검색 결과: 임계값을 통과한 문서가 없습니다.");
        return std::nullopt;
    }
    // top_k follows the settings of this call, while the allocation on the next line also gets the
    // fresh record.
    const int64_t top_k = py_int(value_or(settings.rag_settings, "top_k", 5));
    std::vector<SearchResult> allocated = allocate_results(processed, top_k, fresh);
    // The allocated list is given away, but processed is only lent: the summary reads its score
    // range from all results that passed, not just those kept.
    std::vector<SearchResult> results = finish_results(
        std::move(allocated), top_k, processed, settings.rag_settings,
        [&host](const std::string &source, const std::string &owner) { return host.file_chunks(source, owner); });
    // Last step: graph-artifact contexts in front of the final list, then the optimisation cut.
    results =
        graph::inject_into_results(std::move(results),
                                   {r.query, r.user_id, settings.modes.search_mode, settings.modes.enable_rerirova,
                                    settings.optimization.is_optimization_mode, settings.optimization.max_results},
                                   graph::default_graph_lookups());
    // Covers everything since ranking began: allocation, the final cut, any fetch of whole files
    // and the graph contexts.
    timings.set(Timings::FINAL, since(t_final));
    return results;
}

}  // namespace

std::vector<std::optional<std::vector<double>>> SearchHost::similarity_embeddings(
    const std::vector<std::string> &texts) {
    // One slot per text from the start, so positions still match after an early stop and the slots
    // not reached read as nullopt.
    std::vector<std::optional<std::vector<double>>> out(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        out[i] = similarity_embedding(texts[i]);
        if (i == 0 && !out[0]) break;  // without the query's embedding no other is compared
    }
    return out;
}

std::string query_cut(const std::string &query) {
    // Counted in code points, so the cut never splits a multi-byte character. A query of 200 is
    // returned whole; one of 201 becomes 200 plus three dots.
    if (text::cp_len(query) <= 200) return query;
    return text::cp_slice(query, 0, 200) + "...";
}

std::vector<SearchResult> hybrid_search(SearchHost &host, const HybridRequest &r) {
    // The search's database work under one budget: a stalled server costs it one wait.
    common::pg::CallScope database_call;
    auto start = Clock::now();
    Timings timings;
    Value optimization_mode = nullptr;
    try {
        start_record(host, r);
        std::optional<std::vector<SearchResult>> phases = run_phases(host, r, start, timings, optimization_mode);
        if (!phases) return {};
        std::vector<SearchResult> results = std::move(*phases);
        double total = since(start);
        write_report(timings, total);
        // Has its own handler because the results are ready by now: a failed write reaching the
        // outer one would replace them with an empty list.
        try {
            Value details = Value::object();
            details["query"] = query_cut(r.query);
            details["user_id"] = user_or_null(r);
            details["rag_search_scope"] = r.rag_search_scope;
            details["results_count"] = results.size();
            details["optimization_mode"] = optimization_mode;
            Value record = Value::object();
            record["service"] = "rag-server";
            record["operation"] = "rag_search";
            // The cast drops fractions: 1.2349 seconds are recorded as 1234.
            record["duration_ms"] = static_cast<int64_t>(total * 1000);
            record["details"] = std::move(details);
            host.log_performance(record);
        } catch (const common::CancelledError &) {
            throw;
        } catch (const std::exception &e) {
            logger().debug(std::string("Failed to log search completion: ") + e.what());
        }
        return results;
    } catch (const common::CancelledError &) {
        throw;
    } catch (const std::exception &e) {
        const Logger &log = logger();
        log.error(std::string("검색 중 오류 발생: ") + e.what());
        // The C++ side keeps no stack; the phase that failed names itself in its message.
        log.error(std::string("Traceback (most recent call last): DocumentProcessor.search: ") + e.what());
        Value context = Value::object();
        context["query"] = query_cut(r.query);
        context["user_id"] = user_or_null(r);
        context["rag_search_scope"] = r.rag_search_scope;
        context["function"] = "RAGProcessor.search";
        try {
            // Still inside the outer handler, so current_exception is the error that ended the
            // search. A failure to record it is only logged and does not escape.
            host.log_error(context, std::current_exception());
        } catch (const common::CancelledError &) {
            throw;
        } catch (const std::exception &le) {
            log.warning(std::string("Failed to log error to database: ") + le.what());
        }
        // By the return value alone an error looks the same as a search that found nothing; the
        // difference is in the log lines and the error record.
        return {};
    }
}

}  // namespace docmill::search
