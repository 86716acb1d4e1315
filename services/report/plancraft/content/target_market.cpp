/*
 * Produces a target-market record from business information. A market that is already a map is
 * returned as it stands; otherwise the product name and a market characteristic become search
 * queries, the hits become one context text, and a model request bound to a JSON schema turns that
 * into a map. The provider's name fixes a mode at the start, and that mode then selects the search
 * calls, the shape of the hits, the context format, the prompt and the schema, so these must
 * agree. Errors in the run are logged and answered from another entry of the same business
 * information.
 */
#include "services/report/plancraft/content/target_market.hpp"

#include <functional>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/content/competitor_analysis.hpp"
#include "services/report/plancraft/content/section_values.hpp"

namespace plancraft::content {

using common::Value;

namespace {

// The two flags differ on purpose in letter case. "ollama" gives web search alone in Ollama form,
// "Ollama" gives document and web search in Ollama form, and another provider gives both in plain
// form.
struct TmMode {
    bool documents = true;  // off only for exactly "ollama"
    bool ollama = false;    // any letter case of "ollama"
};

// The fallback stands in for an absent key only; an entry that is present but null or empty comes
// back as it is, so callers still test it with truthy().
HostRef tm_field(WriterHost &w, const HostRef &info, const char *key, const Value &fallback) {
    std::optional<HostRef> v = w.find(info, key);
    return v ? *v : w.from_value(fallback);
}

HostRef tm_entry(WriterHost &w, const char *source, const HostRef &content) {
    HostRef map = w.from_value(Value{{"source", source}});
    w.set_item(map, "content", content);
    return map;
}

// One kind of search over every query: the line that announces it, the
// warning prefix of its failure, and its two forms.
struct TmSearch {
    // The initializers below fill these members by position, so their order matters. The member
    // pointer is called on the host passed to tm_hits, whereas the plain form captures its own
    // reference to the host.
    const char *announce, *failure, *ollama_source;
    HostRef (WriterHost::*ollama_search)(const std::vector<HostRef> &, const Kwargs &);
    std::function<HostRef(const std::string &)> plain_search;
};

// The hits of every query; an error drops them all.
std::vector<HostRef> tm_hits(WriterHost &w, AnalysisHost &x, const std::vector<std::string> &queries, bool ollama,
                             const TmSearch &how) {
    std::vector<HostRef> hits;
    x.print(how.announce);
    // The guard spans the whole loop, not one query: if the third of six queries fails, the hits
    // of the first two are cleared as well. The other kind of search keeps its own hits.
    log_and_go_on(
        w, {how.failure, false, LogLevel::warning},
        [&] {
            for (const std::string &query : queries) {
                if (ollama) {
                    // The Ollama form gives at most one hit per query, the whole answer wrapped
                    // with its source label, and skips an empty answer. The plain form below
                    // spreads an answer into its elements.
                    HostRef answer = (w.*how.ollama_search)({w.text(query)}, {{"max_results", w.integer(2)}});
                    if (w.truthy(answer)) hits.push_back(tm_entry(w, how.ollama_source, answer));
                    continue;
                }
                for (const HostRef &hit : w.elements(how.plain_search(query))) hits.push_back(hit);
            }
        },
        [&](const std::string &) { hits.clear(); });
    return hits;
}

std::vector<HostRef> tm_document_hits(WriterHost &w, AnalysisHost &x, const std::vector<std::string> &queries,
                                      bool ollama) {
    return tm_hits(
        w, x, queries, ollama,
        {"  └ RAG 검색 수행 중...", "RAG 검색 중 오류 발생: ", "RAG 검색 결과", &WriterHost::ollama_rag_results,
         [&](const std::string &query) { return w.search_documents(query); }});
}

std::vector<HostRef> tm_web_hits(WriterHost &w, AnalysisHost &x, const std::vector<std::string> &queries, bool ollama) {
    return tm_hits(
        w, x, queries, ollama,
        {"  └ 웹 검색 수행 중...", "웹 검색 중 오류 발생: ", "Web 검색 결과", &WriterHost::ollama_web_results,
         [&](const std::string &query) { return w.search_web(query, 5, false); }});
}

// `ollama` must be the flag the hits were gathered with, because "source" and "content" are read
// from the maps that tm_entry builds. Plain hits become one JSON array instead, and the Ollama
// pieces are separated by a blank line.
std::string tm_search_context(WriterHost &w, const std::vector<HostRef> &results, bool ollama) {
    if (!ollama) {
        Value all = Value::array();
        for (const HostRef &hit : results) all.push_back(w.value_of(hit));
        return json_text(all);
    }
    std::vector<std::string> pieces;
    for (const HostRef &hit : results)
        pieces.push_back("=== " + w.text_of(w.item(hit, "source")) + " ===\n" + w.text_of(w.item(hit, "content")));
    return common::text::join(pieces, "\n\n");
}

HostRef tm_run(WriterHost &w, AnalysisHost &x, const HostRef &info, TmMode mode) {
    std::optional<HostRef> market = w.find(info, "target_market");
    // Even an empty map ends the run here, before the product name is checked and without a
    // search.
    if (market && w.is_map(*market)) return *market;

    HostRef name = tm_field(w, info, "product_name", "");
    if (!w.truthy(name)) throw common::ValueError("서비스/제품명이 없습니다");
    // A map has already returned above, so an empty map here means the key is absent. It leaves
    // the characteristic empty and leads to the ValueError below.
    HostRef target = tm_field(w, info, "target_market", Value::object());
    HostRef characteristic = w.from_value("");
    if (w.is_text(target)) {
        characteristic = target;
    } else if (w.kind_of(target) == "list" && w.truthy(target)) {
        // Of a list, the first element alone describes the market. The truthy test keeps front()
        // from being called on an empty list.
        characteristic = w.elements(target).front();
    }
    if (!w.truthy(characteristic)) throw common::ValueError("목표 시장 정보가 없습니다");
    HostRef industry = tm_field(w, info, "industry", "");
    HostRef business_type = tm_field(w, info, "business_type", "");
    HostRef customer = tm_field(w, info, "target_customer", "");

    std::vector<std::string> queries;
    auto add = [&](const HostRef &base, std::initializer_list<const char *> suffixes) {
        std::string text = w.text_of(base);
        for (const char *suffix : suffixes) queries.push_back(text + suffix);
    };
    // The name and the characteristic are known to be filled, so at least six queries are built;
    // the optional fields raise that to 13 at most.
    add(name, {" 시장 규모", " 시장 전망", " 산업 동향"});
    if (w.truthy(industry)) add(industry, {" 시장 동향", " 산업 현황", " 시장 성장률"});
    add(characteristic, {" 시장 동향", " 시장 현황", " 시장 규모"});
    if (w.truthy(business_type)) add(business_type, {" 시장 동향", " 산업 현황"});
    if (w.truthy(customer)) add(customer, {" 소비 트렌드", " 시장 특성"});
    // Sources can coincide: when industry and business_type hold the same word, " 시장 동향" and " 산업
    // 현황" give the same two queries twice.
    queries = distinct_queries(queries);

    std::vector<HostRef> results;
    if (mode.documents) results = tm_document_hits(w, x, queries, mode.ollama);
    std::vector<HostRef> web = tm_web_hits(w, x, queries, mode.ollama);
    // Document hits stay ahead of web hits, and the context given to the model keeps that order.
    results.insert(results.end(), web.begin(), web.end());
    if (results.empty()) {
        w.log(LogLevel::warning, "검색 결과가 없습니다. 기본 목표 시장 정보를 반환합니다.");
        // No model request is made without hits. The result is then the text or list the caller
        // supplied, not a map.
        return target;
    }
    std::string context = tm_search_context(w, results, mode.ollama);

    HostRef loaded = w.load_system_message("target_market");
    if (!w.truthy(loaded)) throw common::ValueError("목표 시장 분석을 위한 시스템 메시지를 로드할 수 없습니다.");
    std::string prompt = target_market_prompt(mode.ollama, w.text_of(name), w.text_of(characteristic), context);
    x.print("  └ 목표 시장 정보 분석 중...");
    HostRef response = w.call_ai_api({}, {{"prompt", w.text(prompt)},
                                          {"require_json", w.flag(true)},
                                          {"json_schema", w.from_value(target_market_schema(mode.ollama))},
                                          {"system_message", loaded}});
    // An answer that is not text skips the parsing and goes straight to the map check.
    if (w.is_text(response)) {
        try {
            response = w.from_value(common::loads(w.text_of(response)));
        } catch (const common::RecursionError &) {
            // A RecursionError passes through to the guard in analyze_target_market instead of
            // being replaced by the default record, as a ValueError is.
            throw;
        } catch (const common::ValueError &e) {
            w.log(LogLevel::error, std::string("JSON 파싱 실패: ") + e.what());
            w.log(LogLevel::warning, "JSON 파싱 실패로 기본 목표 시장 정보 반환");
            response = w.from_value(target_market_default(true));
        }
    }
    // Valid JSON can still be a list or a number: "[1]" parses and is replaced here. The parse
    // default is a map and passes unchanged.
    if (!w.is_map(response)) {
        w.log(LogLevel::warning, "예상치 못한 응답 타입: " + w.kind_of(response));
        response = w.from_value(target_market_default(false));
    }
    x.print("  └ 목표 시장 정보 분석 완료");
    return response;
}

}  // namespace

// In both variants the "required" lists name every property, so a new field has to be added in two
// places. The reduced variant asks for four fields and for segments without "size".
Value target_market_schema(bool reduced) {
    Value text = {{"type", "string"}};
    if (reduced) {
        return {{"type", "object"},
                {"required", {"market_characteristics", "market_size", "growth_rate", "customer_segments"}},
                {"properties",
                 {{"market_characteristics", text},
                  {"market_size", text},
                  {"growth_rate", text},
                  {"customer_segments",
                   {{"type", "array"},
                    {"items",
                     {{"type", "object"},
                      {"required", {"segment_name", "characteristics"}},
                      {"properties", {{"segment_name", text}, {"characteristics", text}}}}}}}}}};
    }
    return {{"type", "object"},
            {"required",
             {"market_characteristics", "market_size", "growth_rate", "customer_segments", "region",
              "competition_intensity", "entry_barriers", "market_trends"}},
            {"properties",
             {{"market_characteristics", text},
              {"market_size", text},
              {"growth_rate", text},
              {"customer_segments",
               {{"type", "array"},
                {"items",
                 {{"type", "object"},
                  {"required", {"segment_name", "characteristics", "size"}},
                  {"properties", {{"segment_name", text}, {"characteristics", text}, {"size", text}}}}}}},
              {"region", text},
              {"competition_intensity", text},
              {"entry_barriers", text},
              {"market_trends", text}}}};
}

// The flag changes the first text alone, which tells the two failures apart. The record is smaller
// than the schemas ask for: segments are plain texts and there is no growth_rate, so a reader has
// to accept both shapes.
Value target_market_default(bool parse_failure) {
    return {{"market_characteristics", parse_failure ? "정보 파싱 오류" : "정보 분석 오류"},
            {"market_size", "분석 필요"},
            {"customer_segments", {"일반 고객"}},
            {"region", "국내"}};
}

// The Ollama wording puts the characteristic before the search text; the other puts the search
// text first and repeats the known facts under a heading after it.
std::string target_market_prompt(bool ollama_mode, const std::string &service_name,
                                 const std::string &market_characteristic, const std::string &search_context) {
    if (ollama_mode)
        return "\n" + service_name +
               "의 목표 시장에 대한 분석 정보를 추출해주세요.\n시장특성: " + market_characteristic + "\n\n" +
               search_context + "\n";
    return "\n다음 검색 결과를 바탕으로 " + service_name + "의 목표 시장에 대한 분석 정보를 추출해주세요.\n\n" +
           search_context + "\n\n=== 기존 정보 ===\n서비스/제품명: " + service_name +
           "\n시장특성: " + market_characteristic + "\n";
}

HostRef analyze_target_market(WriterHost &w, AnalysisHost &x, const HostRef &info) {
    HostRef provider = x.configured_llm();
    TmMode mode;
    mode.documents = !is_exact_ollama(w, provider);
    // These provider lookups run outside the guard below, so an error from them reaches the caller
    // directly.
    HostRef lowered = w.call(provider, "lower", {});
    mode.ollama = w.is_text(lowered) && w.text_of(lowered) == "ollama";
    return log_and_go_on(
        w, {"목표 시장 분석 실패: ", true}, [&] { return tm_run(w, x, info, mode); },
        [&](const std::string &) {
            // A business_info that is no map fails here again, and that error leaves.
            std::optional<HostRef> kept = w.find(info, "목표 시장");
            // This is the "목표 시장" entry, a different key from the "target_market" that tm_run
            // reads. If it is absent the result is an empty map; a section config is turned into a
            // plain map, and any other value is returned as found.
            if (!kept) return w.from_value(Value::object());
            return w.is_section_config(*kept) ? w.call(*kept, "to_dict", {}) : *kept;
        });
}

}  // namespace plancraft::content
