/*
 * Finds competitors for a report by turning the business information into web searches and asking
 * the model to extract records from the hits. analyze_competitors reads the configured provider,
 * then hands the work to ca_run, which validates the input, builds and deduplicates queries,
 * searches, sends prompt and schema, and filters the answer. Bad input is thrown as an exception
 * and becomes an error result in the handler, while an answer with no usable entry is returned
 * directly as one. Both kinds of error result hold `competitors` and `error`; a good result holds
 * `competitors` alone.
 */
#include "services/report/plancraft/content/competitor_analysis.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "services/report/plancraft/content/section_values.hpp"

namespace plancraft::content {

using common::Value;

namespace {

const char *const ca_NO_INFO = "정보 없음";

// business_info.get(key, "") as the text a query takes.
HostRef ca_field(WriterHost &w, const HostRef &info, const char *key) {
    // Only a missing key gets the empty text; a value that is present is handed back as it is,
    // whatever its kind.
    std::optional<HostRef> v = w.find(info, key);
    return v ? *v : w.text("");
}

// The market characteristic of a target-market value.
HostRef ca_characteristic(WriterHost &w, const HostRef &market) {
    // A text is the characteristic itself, and a map supplies it under its own key. Any other kind
    // gives an empty text, which adds no query later.
    if (w.is_text(market)) return market;
    if (w.is_map(market)) return ca_field(w, market, "market_characteristics");
    return w.text("");
}

bool ca_is_list(WriterHost &w, const HostRef &v) { return w.kind_of(v) == "list"; }

// The known competitors: a list of maps that each hold `company`; an empty
// list, map or text adds nothing.
std::vector<HostRef> ca_known_competitors(WriterHost &w, const HostRef &value) {
    // A missing key never gets here, since ca_run takes that as an empty list. A present value
    // must be a list, apart from an empty map or text; a number, for example, throws even when it
    // is 0.
    if (!ca_is_list(w, value)) {
        if ((w.is_map(value) || w.is_text(value)) && !w.truthy(value)) return {};
        throw common::TypeError("competitors는 'company' 키를 가진 딕셔너리의 리스트여야 합니다: " + w.kind_of(value));
    }
    std::vector<HostRef> entries = w.elements(value);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!w.is_map(entries[i]))
            throw common::TypeError("competitors 항목 " + std::to_string(i) +
                                    "이(가) 딕셔너리가 아닙니다: " + w.kind_of(entries[i]));
        // Only the presence of the key is checked. An entry with an empty company passes and is
        // skipped when the queries are built.
        if (!w.contains(entries[i], "company"))
            throw common::ValueError("competitors 항목 " + std::to_string(i) + "에 'company' 키가 없습니다");
    }
    return entries;
}

// Whether a value is empty or the exact text "정보 없음".
bool ca_unusable(WriterHost &w, const std::optional<HostRef> &v) {
    return !v || !w.truthy(*v) || (w.is_text(*v) && w.text_of(*v) == ca_NO_INFO);
}

// The message is stored as given, so a caller that wants a prefix has to put it on first.
HostRef ca_error_result(WriterHost &w, const HostRef &competitors, const std::string &error) {
    HostRef result = w.from_value(Value::object());
    w.set_item(result, "competitors", competitors);
    w.set_item(result, "error", w.text(error));
    return result;
}

// The value a failure result carries: SectionConfig records as their field maps.
HostRef ca_carried_competitors(WriterHost &w, const HostRef &value) {
    // A single SectionConfig is wrapped in a one-item list, so the result still carries a list.
    // Other values that are no list go back unchanged.
    if (w.is_section_config(value)) {
        HostRef list = w.from_value(Value::array());
        w.call(list, "append", {w.call(value, "to_dict", {})});
        return list;
    }
    if (!ca_is_list(w, value)) return value;
    HostRef list = w.from_value(Value::array());
    for (const HostRef &e : w.elements(value))
        w.call(list, "append", {w.is_section_config(e) ? w.call(e, "to_dict", {}) : e});
    return list;
}

// The known competitors are checked before the product name, so a badly shaped list is reported
// first, and both are checked before any search runs. A failure leaves as an exception for
// analyze_competitors to turn into a result.
HostRef ca_run(WriterHost &w, AnalysisHost &x, const HostRef &info, bool ollama) {
    x.print("  └ 경쟁사 정보 수집 중...");
    std::optional<HostRef> given = w.find(info, "competitors");
    std::vector<HostRef> known = given ? ca_known_competitors(w, *given) : std::vector<HostRef>{};
    HostRef name = ca_field(w, info, "product_name");
    if (!w.truthy(name)) throw common::ValueError("서비스/제품명이 없습니다");
    std::string service_name = w.text_of(name);
    HostRef industry = ca_field(w, info, "industry");
    HostRef business_type = ca_field(w, info, "business_type");
    std::optional<HostRef> market = w.find(info, "target_market");
    HostRef market_characteristic = market ? ca_characteristic(w, *market) : w.text("");

    // Queries run from the product outwards to the known companies. A product name, an industry
    // and one known competitor, with no market or business type, give 3 + 3 + 3 = 9 texts before
    // duplicates go.
    std::vector<std::string> queries;
    auto add = [&](const HostRef &base, std::initializer_list<const char *> suffixes) {
        std::string text = w.text_of(base);
        for (const char *suffix : suffixes) queries.push_back(text + suffix);
    };
    add(name, {" 경쟁사", " 유사 서비스", " 대체 서비스"});
    if (w.truthy(industry)) add(industry, {" 주요 기업", " 시장 점유율", " 경쟁 현황"});
    if (w.truthy(market_characteristic)) add(market_characteristic, {" 경쟁사 분석", " 시장 경쟁 현황"});
    if (w.truthy(business_type)) add(business_type, {" 주요 기업", " 경쟁 현황"});
    for (const HostRef &entry : known) {
        HostRef company = w.item(entry, "company");
        if (!w.truthy(company)) continue;
        std::string text = w.text_of(company);
        queries.push_back(text + " 기업 정보");
        queries.push_back(text + " 사업 현황");
        queries.push_back(text + " " + service_name);
    }
    // Groups share suffixes, so equal base texts collide: industry and business type both "교육"
    // would each give "교육 주요 기업" and "교육 경쟁 현황". Dropping repeats here saves a search for each.
    queries = distinct_queries(queries);
    x.print("  └ 웹 검색 수행 중...");

    Value web = Value::array();
    for (const std::string &query : queries) {
        if (ollama) {
            // On this path the whole answer to a query becomes one record, and an empty answer
            // adds none. On the other path each hit is a record of its own.
            HostRef answer = w.ollama_web_results({w.text(query)}, {{"max_results", w.integer(2)}});
            if (w.truthy(answer)) web.push_back({{"source", "Web 검색 결과"}, {"content", w.value_of(answer)}});
            continue;
        }
        HostRef hits = w.search_web(query, 5, false);
        for (const HostRef &hit : w.elements(hits)) web.push_back(w.value_of(hit));
    }
    // Finding nothing does not end the run. The placeholder record tells the model that the search
    // was empty, and the request is still sent.
    if (web.empty()) {
        w.log(LogLevel::warning, "웹 검색 결과가 없습니다. AI가 일반적인 경쟁사 정보를 생성합니다.");
        web.push_back({{"source", "웹 검색 없음"}, {"content", "검색 결과 없음"}});
    }

    x.print("  └ 경쟁사 정보 분석 중...");
    HostRef loaded = w.load_system_message("competitors");
    if (!w.truthy(loaded)) throw common::ValueError("경쟁사 분석을 위한 시스템 메시지를 로드할 수 없습니다.");
    // The second result list is empty on this path, so the prompt shows only the web records and
    // an empty list after them.
    std::string prompt = competitor_prompt_text(service_name, web, Value::array());
    HostRef data = w.call_ai_api({}, {{"prompt", w.text(prompt)},
                                      {"require_json", w.flag(true)},
                                      {"json_schema", w.from_value(competitor_schema())},
                                      {"system_message", loaded}});
    std::optional<HostRef> listed = w.truthy(data) ? w.find(data, "competitors") : std::nullopt;
    // This is a plain return, not an exception, so the text reaches the caller without the "경쟁사 분석
    // 실패: " prefix.
    if (!listed || !w.truthy(*listed))
        return ca_error_result(w, w.from_value(Value::array()), "검색 결과에서 실제 경쟁사 정보를 찾을 수 없습니다.");
    if (!ca_is_list(w, *listed)) throw common::TypeError("competitors는 리스트여야 합니다: " + w.kind_of(*listed));
    std::vector<HostRef> valid;
    for (const HostRef &entry : w.elements(*listed)) {
        if (!w.is_map(entry)) throw common::TypeError("경쟁사 항목이 딕셔너리가 아닙니다: " + w.kind_of(entry));
        // The schema's minimum length of 1 lets "정보 없음" through, so it is caught here. Only
        // company and main_products decide; an entry with an unknown revenue stays. One entry that
        // is no map fails the whole run instead of being skipped.
        if (ca_unusable(w, w.find(entry, "company")) || ca_unusable(w, w.find(entry, "main_products"))) continue;
        valid.push_back(entry);
    }
    if (valid.empty())
        return ca_error_result(w, w.from_value(Value::array()), "유효한 경쟁사 정보를 찾을 수 없습니다.");
    x.print("  └ " + std::to_string(valid.size()) + "개의 경쟁사 정보 수집 완료");
    HostRef list = w.from_value(Value::array());
    for (const HostRef &entry : valid) w.call(list, "append", {entry});
    HostRef result = w.from_value(Value::object());
    w.set_item(result, "competitors", list);
    return result;
}

}  // namespace

// The keys shown here are repeated in competitor_schema, and ca_run filters on two of them, so a
// renamed key has to change in all three places.
Value competitor_example() {
    return {{"competitors",
             {{{"company", "기업명 (실제 기업명만 사용)"},
               {"main_products", "주요 제품/서비스 설명"},
               {"strengths",
                {"강점1 (구체적 수치/사실 포함)", "강점2 (구체적 수치/사실 포함)", "강점3 (구체적 수치/사실 포함)"}},
               {"weaknesses",
                {"약점1 (구체적 수치/사실 포함)", "약점2 (구체적 수치/사실 포함)", "약점3 (구체적 수치/사실 포함)"}},
               {"market_share", "시장 점유율 (가능한 경우 구체적 수치)"},
               {"revenue", "매출액 (최근 연도 기준)"},
               {"source", "정보 출처 URL"}}}}};
}

Value competitor_schema() {
    // Texts built from min_text need at least one character. market_share and revenue are required
    // too but may be empty, so a record can leave an unknown figure blank without failing the
    // schema.
    Value min_text = {{"type", "string"}, {"minLength", 1}};
    Value text_list = {{"type", "array"}, {"minItems", 1}, {"items", min_text}};
    Value item = {
        {"type", "object"},
        {"required", {"company", "main_products", "strengths", "weaknesses", "market_share", "revenue", "source"}},
        {"properties",
         {{"company", min_text},
          {"main_products", min_text},
          {"strengths", text_list},
          {"weaknesses", text_list},
          {"market_share", {{"type", "string"}}},
          {"revenue", {{"type", "string"}}},
          {"source", min_text}}}};
    return {{"type", "object"},
            {"required", {"competitors"}},
            {"properties", {{"competitors", {{"type", "array"}, {"minItems", 1}, {"items", item}}}}}};
}

std::string competitor_prompt_text(const std::string &service_name, const Value &web_results,
                                   const Value &rag_results) {
    return "\n다음 검색 결과에서 " + service_name +
           "와 관련된 실제 경쟁사 정보를 추출해주세요.\n가상의 기업명(예: A사, B사 등)은 절대 사용하지 말고, 반드시 "
           "실제 "
           "기업명을 사용해야 합니다.\n\n검색 결과:\n" +
           json_text(web_results) + "\n\n" + json_text(rag_results) +
           "\n\n응답은 반드시 다음 JSON 스키마를 따라야 합니다:\n" + json_text(competitor_example()) +
           "\n\n응답에는 실제로 확인된 경쟁사 정보만 포함하고, 불확실한 정보는 제외하세요.\n";
}

// Comparison is exact, so case or spacing differences keep both texts: {"A", "B", "A"} gives {"A",
// "B"}. Each text is looked up in the whole output so far, which suits short lists like the one
// ca_run builds.
std::vector<std::string> distinct_queries(const std::vector<std::string> &texts) {
    std::vector<std::string> out;
    for (const std::string &t : texts)
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    return out;
}

HostRef analyze_competitors(WriterHost &w, AnalysisHost &x, const HostRef &info) {
    // Read outside log_and_go_on, so a failure to get the provider leaves to the caller and does
    // not become an error result.
    bool ollama = is_exact_ollama(w, x.configured_llm());
    const std::string prefix = "경쟁사 분석 실패: ";
    return log_and_go_on(
        w, {prefix, true}, [&] { return ca_run(w, x, info, ollama); },
        [&](const std::string &message) {
            // A business_info that is no map fails here again, and that error leaves.
            std::optional<HostRef> held = w.find(info, "competitors");
            // The failure result keeps the competitors the caller supplied, so they are not lost
            // with the analysis. Without the key it carries an empty list.
            HostRef competitors = held ? ca_carried_competitors(w, *held) : w.from_value(Value::array());
            return ca_error_result(w, competitors, prefix + message);
        });
}

}  // namespace plancraft::content
