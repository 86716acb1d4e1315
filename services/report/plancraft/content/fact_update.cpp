/*
 * Supplies the texts and rules for refreshing dated facts in a report, without searching or
 * calling the model itself. The plan prompt asks for search items, sort_by_priority orders them,
 * and fact_queries turns each into search texts. update_prompt then asks for a new wording,
 * confidence_passes decides whether the answer is good enough, and replacement_text formats it
 * with its source; the review prompt and schema cover a final pass over the whole text. The
 * functions share no state. Model answers are read with Python's rules for indexing and comparing,
 * so a wrong shape throws instead of being guessed at.
 */
#include "services/report/plancraft/content/fact_update.hpp"

#include <algorithm>
#include <optional>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/content/section_values.hpp"

namespace plancraft::content {

namespace {

// Marked noreturn because py_less ends with this call and has no value to return after it.
[[noreturn]] void not_comparable(const char *op, const common::Value &a, const common::Value &b) {
    throw common::TypeError(std::string("'") + op + "' not supported between instances of '" + kind_name(a) +
                            "' and '" + kind_name(b) + "'");
}

// Booleans count as numbers, as in Python, so a priority of true can be compared with 2.
bool fact_is_number(const common::Value &v) { return v.is_number() || v.is_boolean() || common::is_big_integer(v); }

// One wide type lets integers, floats and booleans be compared with each other. Unsigned values
// are read before the signed fallback because the upper half of their range has no int64_t form.
long double fact_number(const common::Value &v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (common::is_big_integer(v)) return std::stold(common::big_integer_digits(v));
    if (v.is_number_float()) return v.get<double>();
    if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
    return static_cast<long double>(v.get<int64_t>());
}

// Numbers are equal by value across kinds, so true equals 1 and 1 equals 1.0. Everything else uses
// the JSON value's own equality.
bool py_equal(const common::Value &a, const common::Value &b) {
    if (fact_is_number(a) && fact_is_number(b)) return fact_number(a) == fact_number(b);
    return a == b;
}

bool py_less(const common::Value &a, const common::Value &b, int depth = 0) {
    // Nested lists recurse one level at a time, so the depth limit turns extreme nesting into an
    // ordinary error before the stack runs out.
    if (depth > common::NESTING_DEPTH_MAX) throw common::RecursionError("maximum recursion depth exceeded");
    if (fact_is_number(a) && fact_is_number(b)) return fact_number(a) < fact_number(b);
    // Strings compare byte by byte, which for UTF-8 is the same order as by code point.
    if (a.is_string() && b.is_string()) return a.get_ref<const std::string &>() < b.get_ref<const std::string &>();
    if (a.is_array() && b.is_array()) {
        // The first unequal pair decides, and if there is none the shorter list is smaller: [1, 2]
        // < [1, 3, 0] because 2 < 3, and [1] < [1, 0] because of the length.
        size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i)
            if (!py_equal(a[i], b[i])) return py_less(a[i], b[i], depth + 1);
        return a.size() < b.size();
    }
    not_comparable("<", a, b);
}

// x["priority"] as Python indexes the element.
const common::Value &priority_of(const common::Value &x) {
    // The key has no default, so one item without a priority fails the sort of the whole list.
    if (x.is_object()) {
        auto it = x.find("priority");
        if (it == x.end()) throw common::KeyError("'priority'");
        return *it;
    }
    if (x.is_string()) throw common::TypeError("string indices must be integers, not 'str'");
    if (x.is_array()) throw common::TypeError("list indices must be integers or slices, not str");
    throw common::TypeError("'" + kind_name(x) + "' object is not subscriptable");
}

// The result refers into the map passed in and is valid only as long as that map is.
const common::Value &key_of(const common::Value &map, const char *key) {
    if (!map.is_object()) {
        if (map.is_array()) throw common::TypeError("list indices must be integers or slices, not str");
        if (map.is_string()) throw common::TypeError("string indices must be integers, not 'str'");
        throw common::TypeError("'" + kind_name(map) + "' object is not subscriptable");
    }
    auto it = map.find(key);
    if (it == map.end()) throw common::KeyError(std::string("'") + key + "'");
    return *it;
}

std::vector<std::string> keyword_list(const common::Value &v) {
    // A single text counts as one keyword, spaces included. In a list every element must be text,
    // and the error gives the position of the first that is not.
    if (v.is_string()) return {v.get<std::string>()};
    if (!v.is_array()) throw common::TypeError("can only join an iterable");
    std::vector<std::string> out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string())
            throw common::TypeError("sequence item " + std::to_string(i) + ": expected str instance, " +
                                    kind_name(v[i]) + " found");
        out.push_back(v[i].get<std::string>());
    }
    return out;
}

std::string join_spaced(const std::vector<std::string> &parts) { return common::text::join(parts, " "); }

}  // namespace

// The sample's keys are a contract: priority_of, fact_queries and update_prompt read priority,
// search_keywords, original_text, context and info_type by these names and throw when one is
// missing. Changing a name here means changing its reader.
std::string search_plan_prompt(const std::string &content) {
    return "\n다음 내용에서 업데이트가 필요한 데이터를 찾고, 각각에 대한 최적의 검색 키워드를 생성해주세요.\n\n"
           "분석할 내용:\n" +
           content +
           "\n\n검색이 필요한 정보 유형:\n"
           "1. 시장/산업 데이터 (시장규모, 성장률, 트렌드)\n"
           "2. 기업/경쟁사 정보 (매출, 점유율, 성과)\n"
           "3. 기술/특허 현황\n"
           "4. 정책/규제 동향\n"
           "5. 소비자/시장 트렌드\n\n"
           "응답 형식:\n"
           "{\n"
           "    \"search_items\": [\n"
           "        {\n"
           "            \"original_text\": \"원본 텍스트\",\n"
           "            \"current_year\": \"언급된 연도\",\n"
           "            \"info_type\": \"market|company|tech|policy|trend\",\n"
           "            \"search_keywords\": {\n"
           "                \"primary\": [\"핵심 키워드 1\", \"핵심 키워드 2\"],\n"
           "                \"secondary\": [\"보조 키워드 1\", \"보조 키워드 2\"],\n"
           "                \"english\": [\"english keyword 1\", \"english keyword 2\"]\n"
           "            },\n"
           "            \"priority\": 1,\n"
           "            \"context\": \"해당 정보가 사용된 맥락\"\n"
           "        }\n"
           "    ]\n"
           "}\n"
           "            ";
}

void sort_by_priority(std::vector<common::Value> &items) {
    // The keys first, as sort(key=...) computes every key before comparing.
    std::vector<std::pair<common::Value, size_t>> keyed;
    keyed.reserve(items.size());
    // Each key is copied and paired with its item's index, so the sort moves small pairs and
    // leaves the items alone.
    for (size_t i = 0; i < items.size(); ++i) keyed.emplace_back(priority_of(items[i]), i);
    // Lower priority values come first, and the stable sort keeps equal ones in the model's order:
    // priorities 2, 1, 1 give items 1, 2, 0. Kinds that cannot be compared, such as 1 and "2",
    // throw here.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto &a, const auto &b) { return py_less(a.first, b.first); });
    std::vector<common::Value> sorted;
    sorted.reserve(items.size());
    // Items are moved only now, after every key was found and every comparison succeeded, so an
    // error before this leaves the caller's list as it was. Each index occurs once, so no item is
    // moved twice.
    for (const auto &k : keyed) sorted.push_back(std::move(items[k.second]));
    items = std::move(sorted);
}

// Gives one to three queries, in the order primary, english, secondary. For 2025 with primary
// ["전기차", "시장"], english ["EV market"] and secondary ["보급률"] they are "전기차 시장 2025 현황 통계", "EV
// market 2025 statistics report" and "전기차 보급률 2025".
std::vector<std::string> fact_queries(const common::Value &item, int year) {
    const common::Value &keywords = key_of(item, "search_keywords");
    // primary is required, unlike the other two groups. This lookup also proves that keywords is a
    // map before the optional members are read below.
    std::vector<std::string> primary = keyword_list(key_of(keywords, "primary"));
    const std::string y = std::to_string(year);
    std::vector<std::string> queries;

    std::vector<std::string> base = primary;
    base.insert(base.end(), {y, "현황", "통계"});
    queries.push_back(join_spaced(base));

    const common::Value *english = common::member(keywords, "english");
    // A missing, null or empty group simply gives no query; a filled one must still be a text or a
    // list of texts.
    if (english && common::truthy(*english)) {
        std::vector<std::string> parts = keyword_list(*english);
        parts.insert(parts.end(), {y, "statistics", "report"});
        queries.push_back(join_spaced(parts));
    }
    const common::Value *secondary = common::member(keywords, "secondary");
    if (secondary && common::truthy(*secondary)) {
        std::vector<std::string> parts;
        // Only the first primary keyword is added, which ties the secondary words to the topic
        // while keeping the query short.
        if (!primary.empty()) parts.push_back(primary.front());
        std::vector<std::string> more = keyword_list(*secondary);
        parts.insert(parts.end(), more.begin(), more.end());
        parts.push_back(y);
        queries.push_back(join_spaced(parts));
    }
    return queries;
}

std::string item_text(const common::Value &item, const char *key) { return plain(key_of(item, key)); }

std::string update_prompt(const common::Value &item, const std::string &latest_data) {
    // All three fields are read before the prompt is put together, so an item lacking one throws
    // and no partial prompt is made.
    std::string original = item_text(item, "original_text");
    std::string context = item_text(item, "context");
    std::string info_type = item_text(item, "info_type");
    return "\n다음 원본 텍스트를 최신 정보로 업데이트해주세요.\n\n원본 텍스트:\n" + original +
           "\n\n컨텍스트 (해당 정보가 사용된 맥락):\n" + context + "\n\n최신 검색 결과:\n" + latest_data +
           "\n\n정보 유형: " + info_type +
           "\n\n요구사항:\n"
           "1. 검색된 최신 데이터를 맥락에 맞게 자연스럽게 통합\n"
           "2. 원본의 논리적 흐름과 스타일 유지\n"
           "3. 수치는 구체적으로 명시\n"
           "4. 출처와 시점을 반드시 포함\n"
           "5. 원본 맥락과의 일관성 유지\n\n"
           "응답 형식:\n"
           "{\n"
           "    \"updated_text\": \"업데이트된 텍스트\",\n"
           "    \"source\": \"구체적인 출처 정보\",\n"
           "    \"date\": \"데이터 기준 시점\",\n"
           "    \"confidence\": \"데이터 신뢰도 (0-1)\"\n"
           "}\n"
           "                    ";
}

// An empty answer or one without a confidence is turned down quietly, while a confidence of the
// wrong kind throws. A text such as "0.9" is not parsed as a number.
bool confidence_passes(const common::Value &answer) {
    if (!common::truthy(answer)) return false;
    if (!answer.is_object()) no_get(answer);
    const common::Value *confidence = common::member(answer, "confidence");
    if (!confidence) return false;  // the default 0
    if (!fact_is_number(*confidence))
        throw common::TypeError("'>' not supported between instances of '" + kind_name(*confidence) + "' and 'float'");
    // The comparison is strict. The cast keeps the double value of 0.7, the same one a parsed 0.7
    // holds, so exactly 0.7 is refused and 0.71 passes.
    return fact_number(*confidence) > static_cast<long double>(0.7);
}

std::string replacement_text(const common::Value &answer) {
    // All three keys must be present. Text "시장 규모 5조원", source "협회 보고서" and date "2024" give "시장
    // 규모 5조원 (출처: 협회 보고서, 2024)". Confidence is not looked at here, so confidence_passes has to be
    // asked first.
    std::string updated = plain(key_of(answer, "updated_text"));
    std::string source = plain(key_of(answer, "source"));
    std::string date = plain(key_of(answer, "date"));
    return updated + " (출처: " + source + ", " + date + ")";
}

std::string review_prompt(const std::string &style_rules, const std::string &text) {
    // The style rules and the text go in unchanged. The requested answer has the single key
    // "content", the one review_schema demands.
    return "\n다음 내용을 검토하고 개선하되, 개선된 최종 본문만 JSON 형식으로 응답해주세요.\n\n"
           "검토 기준:\n"
           "1. 논리적 완결성과 구조\n"
           "- 주장과 근거가 명확하고 논리적 흐름이 자연스러운가?\n"
           "- 각 섹션이 적절히 연결되어 있는가?\n"
           "- 핵심 메시지가 명확히 전달되는가?\n\n"
           "2. 데이터와 정보의 신뢰성\n"
           "- 모든 수치와 통계에 출처가 명시되어 있는가?\n"
           "- 시장 규모, 성장률 등 주요 수치의 근거가 명확한가?\n"
           "- 경쟁사 정보가 객관적인가?\n\n"
           "3. 전문성과 현실성\n"
           "- 업계 용어와 최신 트렌드가 적절히 반영되었는가?\n"
           "- 제안된 전략과 계획이 실현 가능한가?\n"
           "- 위험 요소와 대응 방안이 구체적인가?\n\n"
           "4. 문서 스타일 및 형식\n"
           "- 전문적이고 객관적인 어조를 유지\n"
           "- 명확하고 간결한 문장 구조 사용\n"
           "- 적절한 단락 구분과 논리적 흐름 유지\n"
           "- 일관된 용어와 표현 사용\n"
           "           \n"
           "# [중요] 작성 스타일 규칙\n" +
           style_rules + "\n\n검토할 내용:\n" + text +
           "\n\n응답 형식:\n"
           "{\n"
           "\"content\": \"개선된 본문 내용\"\n"
           "}\n"
           "            ";
}

common::Value review_schema() {
    common::Value schema = common::Value::object();
    schema["type"] = "object";
    schema["properties"] = common::Value::object();
    schema["properties"]["content"] = common::Value::object({{"type", "string"}});
    // Only "content" is required, and extra keys are not forbidden, so a reader should take that
    // key and ignore others.
    schema["required"] = common::Value::array({"content"});
    return schema;
}

}  // namespace plancraft::content
