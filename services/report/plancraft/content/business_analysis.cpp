/*
 * Extracts structured business information from an executive summary with a language model and
 * returns it as a host value. Each attempt searches for guidelines, sends them with the summary
 * and a JSON Schema, checks the answer and tries to write a cache file. analyze_business_info runs
 * the attempts in a loop and turns the last failure into a default record. The answer exists twice
 * during an attempt, as the host object that is returned and as a JSON value that is checked, so a
 * change made by the checks has to be copied back.
 */
#include "services/report/plancraft/content/business_analysis.hpp"

#include <vector>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/content/section_values.hpp"

namespace plancraft::content {

using common::Value;

namespace {

// Counts all attempts including the first, so 3 means at most two repeats.
constexpr int ba_MAX_RETRIES = 3;
// The schema states the same limit as a literal 50, so the two must be changed together.
constexpr size_t ba_PRODUCT_NAME_MAX = 50;
constexpr size_t ba_SUMMARY_VALUE_MAX = 100;
const char *const ba_SEARCH_KEYWORDS[] = {"사업계획서 평가기준", "사업계획서 작성지침", "제안서 평가항목"};

Value ba_text_type() { return Value{{"type", "string"}}; }

std::string ba_value_text(const Value &v) { return plain(v); }

Value ba_keys_of(const Value &map) {
    Value keys = Value::array();
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Keys of `required` that `map` lacks, in that order.
Value ba_missing_keys(const Value &map, std::initializer_list<const char *> required) {
    // Only presence counts: a key that holds null or an empty string is not reported as missing.
    Value missing = Value::array();
    for (const char *key : required)
        if (!map.contains(key)) missing.push_back(key);
    return missing;
}

std::string ba_joined(const Value &keys) {
    std::vector<std::string> parts;
    for (const Value &k : keys) parts.push_back(k.get<std::string>());
    return common::text::join(parts, ", ");
}

[[noreturn]] void ba_fail(const std::string &message) { throw common::ValueError(message); }

// One progress report with its ProgressDetail, when a callback was given.
void ba_report(WriterHost &w, AnalysisHost &x, const std::optional<HostRef> &callback, const char *message, int percent,
               const char *key, const char *title, const std::string &content, const char *status) {
    // Callers may report unconditionally, since without a callback this does nothing.
    if (!callback) return;
    Value detail = {{"section_name", key}, {"title", title}, {"content", content}, {"status", status}};
    x.report(*callback, {w.text(message), w.integer(percent), w.text(key), w.from_value(detail)});
}

// One guideline block per item: "=== source ===\ncontent".
std::string ba_guideline_block(WriterHost &w, const HostRef &item) {
    // An item without a source is headed "문서", and one without content keeps its heading over an
    // empty body.
    std::optional<HostRef> source = w.find(item, "source");
    std::optional<HostRef> content = w.find(item, "content");
    return "=== " + (source ? w.text_of(*source) : std::string("문서")) + " ===\n" +
           (content ? w.text_of(*content) : std::string());
}

// The document-search step of one attempt: the guideline context.
std::string ba_guideline_context(WriterHost &w, AnalysisHost &x, bool ollama, const std::optional<HostRef> &callback) {
    w.log(LogLevel::debug, "----------------- RAG 검색 단계 콜백-------------------");
    ba_report(w, x, callback, "RAG 검색 수행 중...", 8, "rag_search", "지식베이스 검색 수행",
              "📚 내부 문서에서 작성 지침과 평가기준을 검색하고 있습니다...", "processing");
    w.log(LogLevel::debug, "RAG 검색으로 평가기준/작성지침 수집 중...");
    std::vector<std::string> blocks;
    for (const char *query : ba_SEARCH_KEYWORDS) {
        // This branch gets one answer per query and adds it as a single block, skipping an empty
        // one. The other branch adds one block for each document found.
        if (ollama) {
            HostRef answer = w.ollama_rag_results({w.text(query)}, {});
            if (w.truthy(answer)) blocks.push_back("=== 검색 결과 ===\n" + w.text_of(answer));
            continue;
        }
        for (const HostRef &hit : w.elements(w.search_documents(query))) blocks.push_back(ba_guideline_block(w, hit));
    }
    // The heading is there even when no search found anything, so the context is never empty.
    return "=== 작성 지침 및 평가기준 ===\n\n" + common::text::join(blocks, "\n\n");
}

// The request of one attempt: the model's answer.
HostRef ba_request(WriterHost &w, AnalysisHost &x, const std::string &summary, const std::string &context,
                   const std::optional<HostRef> &callback) {
    HostRef loaded = w.load_system_message("business_info");
    // A missing system message fails the attempt before the model is called, and it is retried
    // like other errors.
    if (!w.truthy(loaded)) ba_fail("사업 정보 분석을 위한 시스템 메시지를 로드할 수 없습니다.");
    Value schema = business_info_schema();
    std::string system_message = w.text_of(loaded) + "\n\n" + context;
    std::string prompt =
        "\n다음 사업계획서 내용을 분석하여 구조화된 정보를 추출해주세요.\n\n=== 사업 개요 ===\n" + summary + "\n";
    ba_report(w, x, callback, "AI 메타데이터 분석 중...", 9, "ai_analysis", "AI 사업정보 분석",
              "🤖 AI가 내용을 분석하여 핵심 정보를 추출하고 있습니다...", "processing");
    w.log(LogLevel::debug, "사업 정보 분석 중...");
    HostRef params = w.ai_params();
    std::vector<std::string> names;
    std::vector<HostRef> values;
    // Iterating the parameters yields their keys, as with a Python dict; each value is then
    // fetched by its key.
    for (const HostRef &key : w.elements(params)) {
        names.push_back(w.text_of(key));
        values.push_back(w.item(params, names.back().c_str()));
    }
    Kwargs kwargs = {{"prompt", w.text(prompt)},
                     {"require_json", w.flag(true)},
                     {"json_schema", w.from_value(schema)},
                     {"system_message", w.text(system_message)}};
    // names is complete before its c_str pointers are taken and lives until the call returns.
    // Taking them while it still grew could leave dangling pointers after a reallocation.
    for (size_t i = 0; i < names.size(); ++i) kwargs.emplace_back(names[i].c_str(), values[i]);
    return w.call_ai_api({}, kwargs);
}

// The optional writer: only when the generator was given a cache layout.
void ba_write_cache(WriterHost &w, AnalysisHost &x, const Value &record) {
    std::optional<HostRef> paths = x.cache_paths();
    // Both an absent attribute and a value that counts as false mean that no file is written.
    if (!paths || !w.truthy(*paths)) return;
    w.log(LogLevel::debug, "캐시 저장 중...");
    // The write has its own guard, so a full disk or a bad path is only logged. Without it the
    // error would fail the attempt and cost another model request for an answer that was already
    // good.
    log_and_go_on(
        w, {"캐시 저장 실패: "},
        [&] {
            std::string path = w.text_of(w.item(*paths, "business_info"));
            common::atomic_file::write(path, business_info_file_text(record, common::clock::local_isoformat()));
            w.log(LogLevel::debug, "캐시 저장 완료");
        },
        [&](const std::string &message) { w.log(LogLevel::error, "사업 정보 캐시 저장 실패: " + message); });
}

// One attempt from its searches to its result.
HostRef ba_attempt_once(WriterHost &w, AnalysisHost &x, bool ollama, const std::string &summary,
                        const std::optional<HostRef> &callback) {
    std::string context = ba_guideline_context(w, x, ollama, callback);
    HostRef response = ba_request(w, x, summary, context, callback);
    Value answer = w.value_of(response);
    w.log(LogLevel::debug, "=== AI 응답 내용 ===");
    w.log(LogLevel::debug, json_text(answer));
    w.log(LogLevel::debug, "==================");
    // Taken before the checks because they may shorten the name in place. An answer that is not an
    // object leaves this null, and the checks then throw.
    Value before = answer.is_object() && answer.contains("product_name") ? answer["product_name"] : Value();
    validate_business_info(answer, [&](LogLevel level, const std::string &line) { w.log(level, line); });
    // The product name is the only field the checks change, so it alone is copied back to the host
    // object that is returned. A 60-character name would otherwise be cut in the cache file but
    // not in the result.
    if (answer["product_name"] != before) w.set_item(response, "product_name", w.from_value(answer["product_name"]));
    ba_write_cache(w, x, answer);
    // ba_report tests the callback too, but its arguments are built before the call, so this test
    // saves composing the summary for nobody.
    if (callback)
        ba_report(w, x, callback, "메타데이터 분석 완료", 10, "metadata_complete", "메타데이터 분석 완료",
                  completion_summary(answer), "completed");
    w.log(LogLevel::debug, "사업 정보 분석 완료");
    return response;
}

}  // namespace

// The nested schemas are built first and placed in the root at the end. Its required lists are
// repeated in validate_business_info, so a field added or removed here must be changed there too.
Value business_info_schema() {
    Value features_item = {{"type", "object"},
                           {"required", {"feature", "description"}},
                           {"properties", {{"feature", ba_text_type()}, {"description", ba_text_type()}}}};
    Value market = {{"type", "object"},
                    {"required", {"market_characteristics", "market_size", "customer_segments", "region"}},
                    {"properties",
                     {{"market_characteristics", ba_text_type()},
                      {"market_size", ba_text_type()},
                      {"customer_segments", {{"type", "array"}, {"items", ba_text_type()}}},
                      {"region", ba_text_type()}}}};
    // maxLength asks the model for a short name, but a longer one is cut by the checks rather than
    // refused.
    return {{"type", "object"},
            {"required", {"product_name", "problem_to_solve", "value_proposition", "key_features", "target_market"}},
            {"properties",
             {{"product_name",
               {{"type", "string"},
                {"maxLength", 50},
                {"description", "제품/서비스의 공식 명칭 (50자 이내)"},
                {"examples", {"AI 기반 스마트 공정 최적화 시스템", "지능형 물류 관리 플랫폼"}}}},
              {"problem_to_solve", {{"type", "string"}, {"description", "해결하고자 하는 핵심 문제/니즈"}}},
              {"value_proposition", {{"type", "string"}, {"description", "제품/서비스가 제공하는 핵심 가치"}}},
              {"key_features", {{"type", "array"}, {"description", "핵심 기능과 특징 목록"}, {"items", features_item}}},
              {"target_market", market}}}};
}

// Has the same fields as a good answer, so a reader can access them without testing for each. It
// is returned without passing the checks, which would refuse its empty product name.
Value default_business_info(const std::string &error_text) {
    return {
        {"product_name", ""},
        {"problem_to_solve", ""},
        {"value_proposition", ""},
        {"key_features", Value::array()},
        {"target_market",
         {{"market_characteristics", ""}, {"market_size", ""}, {"customer_segments", Value::array()}, {"region", ""}}},
        {"error", "사업 정보 분석 실패: " + error_text}};
}

// Each check relies on the ones before it: the type is tested before the keys, and the keys before
// their values are read. Reordering them could read fields from something that is not an object.
void validate_business_info(Value &response, const CheckLineSink &log) {
    log(LogLevel::debug, "---------------------------응답 검증 시작...");
    if (!response.is_object()) {
        log(LogLevel::error, "응답 타입 오류: " + kind_name(response));
        ba_fail("응답이 JSON 형식이 아닙니다");
    }
    Value missing = ba_missing_keys(
        response, {"product_name", "problem_to_solve", "value_proposition", "key_features", "target_market"});
    if (!missing.empty()) {
        log(LogLevel::error, "필수 필드 누락: " + common::py_repr(missing));
        log(LogLevel::error, "현재 필드: " + common::py_repr(ba_keys_of(response)));
        ba_fail("필수 필드 누락: " + ba_joined(missing));
    }
    // A reference into the caller's record, so the cut below changes `response` itself.
    Value &name = response["product_name"];
    log(LogLevel::debug, "서비스/제품명 검증: " + ba_value_text(name));
    // A key that is present but holds null or an empty string passes the missing-field test and is
    // stopped here.
    if (!common::truthy(name)) {
        log(LogLevel::error, "서비스/제품명이 비어있음");
        ba_fail("서비스/제품명이 비어있습니다");
    }
    // Slices by code points, so a Korean character is never split between its UTF-8 bytes. A value
    // that is not a string but counts as true stays as it is.
    if (name.is_string()) name = common::text::cp_slice(name.get<std::string>(), 0, ba_PRODUCT_NAME_MAX);

    log(LogLevel::debug, "목표 시장 정보 검증:");
    const Value &market = response["target_market"];
    log(LogLevel::debug, "목표 시장 데이터: " + json_text(market));
    if (!market.is_object()) {
        log(LogLevel::error, "목표 시장 타입 오류: " + kind_name(market));
        ba_fail("목표 시장 정보가 올바른 형식이 아닙니다");
    }
    Value market_missing =
        ba_missing_keys(market, {"market_characteristics", "market_size", "customer_segments", "region"});
    if (!market_missing.empty()) {
        log(LogLevel::error, "목표 시장 필수 필드 누락: " + common::py_repr(market_missing));
        log(LogLevel::error, "현재 필드: " + common::py_repr(ba_keys_of(market)));
        ba_fail("목표 시장 정보 필수 필드 누락: " + ba_joined(market_missing));
    }
    const Value &segments = market["customer_segments"];
    // Only the list itself is checked: it may be empty, and its items are not looked at.
    if (!segments.is_array()) {
        log(LogLevel::error, "고객 세그먼트 타입 오류: " + kind_name(segments));
        ba_fail("고객 세그먼트는 배열 형식이어야 합니다");
    }

    log(LogLevel::debug, "주요 기능 및 특징 검증:");
    const Value &features = response["key_features"];
    log(LogLevel::debug, "기능 목록: " + json_text(features));
    if (!features.is_array()) {
        log(LogLevel::error, "기능 목록 타입 오류: " + kind_name(features));
        ba_fail("주요 기능 및 특징은 배열 형식이어야 합니다");
    }
    // An empty list passes. Each item needs both keys, whatever their values, and the index in the
    // error line counts from zero.
    for (size_t i = 0; i < features.size(); ++i) {
        const Value &item = features[i];
        if (item.is_object() && item.contains("feature") && item.contains("description")) continue;
        log(LogLevel::error, "기능 항목 " + std::to_string(i) +
                                 " 형식 오류: " + (item.is_string() ? item.get<std::string>() : common::py_repr(item)));
        ba_fail("주요 기능 및 특징의 형식이 올바르지 않습니다");
    }
    log(LogLevel::debug, "모든 검증 통과");
}

std::string completion_summary(const Value &record) {
    // Absent members come back as null pointers, so the summary also works for an incomplete
    // record and shows "정보없음" in their place.
    const Value *name = common::member(record, "product_name");
    const Value *market = common::member(record, "target_market");
    const Value *characteristics = market ? common::member(*market, "market_characteristics") : nullptr;
    const Value *value = common::member(record, "value_proposition");
    std::string proposition = value ? ba_value_text(*value) : std::string();
    std::string shown = value ? common::text::cp_slice(proposition, 0, ba_SUMMARY_VALUE_MAX) : std::string("정보없음");
    // The dots depend on the full length: 120 code points show the first 100 and "...", while
    // exactly 100 show no dots. A missing value leaves the proposition empty, so the placeholder
    // gets none either.
    return "✅ 기본정보 분석이 완료되었습니다!\n\n📋 주제: " + (name ? ba_value_text(*name) : std::string("정보없음")) +
           "\n🎯 목표시장: " + (characteristics ? ba_value_text(*characteristics) : std::string("정보없음")) +
           "\n💡 핵심가치: " + shown + (common::text::cp_len(proposition) > ba_SUMMARY_VALUE_MAX ? "..." : "");
}

std::string business_info_file_text(const Value &record, const std::string &created_at) {
    return json_text(Value{{"business_info", record}, {"created_at", created_at}});
}

HostRef analyze_business_info(WriterHost &w, AnalysisHost &x, const std::string &executive_summary,
                              const std::optional<HostRef> &given) {
    // A host None is turned into nullopt here, so the code below has a single test for "no
    // callback".
    std::optional<HostRef> callback = given && !w.is_none(*given) ? given : std::nullopt;
    if (callback) {
        // The pause and the first report happen only with a callback. They stand outside the retry
        // guard, so an error raised here leaves the whole analysis instead of using up an attempt.
        x.pause(6);
        ba_report(w, x, callback, "메타데이터 분석 준비 중...", 5, "metadata_init", "메타데이터 분석 준비",
                  "📊 문서 작성을 위한 설정을 초기화하고 있습니다...", "processing");
    }
    // Read once before the loop, so all attempts search through the same provider branch.
    bool ollama = is_exact_ollama(w, x.configured_llm());
    // The loop needs no end condition: the failure handler of the third attempt returns the
    // default record, which sets `done`. Indexes 0, 1 and 2 are logged as 1/3, 2/3 and 3/3.
    for (int attempt = 0;; ++attempt) {
        std::optional<HostRef> done = log_and_go_on(
            w, {"시도 " + std::to_string(attempt + 1) + "/" + std::to_string(ba_MAX_RETRIES) + " 실패: "},
            [&]() -> std::optional<HostRef> { return ba_attempt_once(w, x, ollama, executive_summary, callback); },
            [&](const std::string &what) -> std::optional<HostRef> {
                if (attempt == ba_MAX_RETRIES - 1) {
                    w.log(LogLevel::error, "모든 재시도 실패");
                    return w.from_value(default_business_info(what));
                }
                // Names the attempt to come: after index 0 fails, the line says 2/3.
                w.log(LogLevel::debug,
                      "재시도 중... (" + std::to_string(attempt + 2) + "/" + std::to_string(ba_MAX_RETRIES) + ")");
                return std::nullopt;
            });
        // An empty optional means "try again". The pause below therefore comes only between
        // attempts, not after the last one.
        if (done) return *done;
        x.pause(1);
    }
}

// Tests for text first, so a None or other non-text setting gives false. The comparison is
// case-sensitive: "Ollama" does not match.
bool is_exact_ollama(WriterHost &w, const HostRef &provider) {
    return w.is_text(provider) && w.text_of(provider) == "ollama";
}

}  // namespace plancraft::content
