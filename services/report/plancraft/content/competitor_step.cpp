/*
 * Rewrites a subsection's current text around the competitors stored for the job.
 * run_competitor_step reads the record file from the cache folder, has competitor_prompt build the
 * instruction text, and puts the host's answer in both the step state and the result. Each entry
 * first passes through competitor_detail, which fills missing keys, so the two prompt forms can
 * read the same fixed set of fields. A missing file, an empty record or a record without
 * "competitors" ends the step with nothing changed.
 */
#include "services/report/plancraft/content/competitor_step.hpp"

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/content/section_values.hpp"

namespace plancraft::content {

using common::Value;

namespace {

const char *const NO_INFO = "정보 없음";

// entry["company"] as Python finds it.
const Value &company_of(const Value &entry) {
    // The result refers into the entry itself, so the entry must outlive it. Each kind of wrong
    // entry fails with the message Python gives for that kind, and a missing key names itself in
    // quotes.
    if (entry.is_object()) {
        auto it = entry.find("company");
        if (it == entry.end()) throw common::KeyError("'company'");
        return *it;
    }
    if (entry.is_array()) throw common::TypeError("list indices must be integers or slices, not str");
    if (entry.is_string()) throw common::TypeError("string indices must be integers, not 'str'");
    throw common::TypeError("'" + kind_name(entry) + "' object is not subscriptable");
}

// The first three items of a strengths or weaknesses list; any other value
// is shown as one item.
std::vector<Value> first_three(const Value &items) {
    // A plain text is kept whole as a single bullet, not split up. A list of five gives its first
    // three items, and a list of two gives both.
    if (!items.is_array()) return {items};
    std::vector<Value> out;
    for (const Value &item : items) {
        if (out.size() == 3) break;
        out.push_back(item);
    }
    return out;
}

std::string short_prompt(const Value &details, const std::string &names, const std::string &current) {
    std::string out = "\n# 경쟁사 분석\n\n분석 대상 경쟁사: " + names + "\n\n## 경쟁사 정보\n";
    for (const Value &d : details) {
        // The details are const here and cannot gain a key on reading, so these reads rely on
        // competitor_detail having set each field.
        out += "\n### " + plain(d["company"]) + "\n";
        out += "- 주요 제품/서비스: " + plain(d["main_products"]) + "\n";
        out += "- 강점:\n";
        for (const Value &item : first_three(d["strengths"])) out += "  * " + plain(item) + "\n";
        out += "- 약점:\n";
        for (const Value &item : first_three(d["weaknesses"])) out += "  * " + plain(item) + "\n";
        // Unknown share and revenue lines are left out, including those whose key was missing,
        // because the default is this same text. Products, strengths and weaknesses are printed
        // even when they say "정보 없음".
        if (d["market_share"] != NO_INFO) out += "- 시장 점유율: " + plain(d["market_share"]) + "\n";
        if (d["revenue"] != NO_INFO) out += "- 매출: " + plain(d["revenue"]) + "\n";
    }
    out +=
        "\n## 분석 요구사항\n1. 위 경쟁사들의 특징을 비교 분석해주세요.\n2. 실제 기업명만 사용하세요.\n3. 각 "
        "기업의 강점과 약점을 중심으로 분석하세요.\n\n" +
        current + "\n";
    return out;
}

// Unlike the short form, this one gives the complete records as JSON, with sources and uncut
// strength and weakness lists.
std::string guideline_prompt(const Value &details, const std::string &names) {
    return "\n# 경쟁사 분석 지침\n\n다음은 실제 시장 조사를 통해 확인된 경쟁사들입니다. \n분석 대상 경쟁사: " + names +
           "\n\n## 경쟁사 상세 정보\n" + json_text(details) +
           "\n\n## 분석 요구사항\n\n1. 기업명 사용 규칙:\n- 위에 명시된 실제 기업명만 사용할 것\n- \"경쟁사A\", "
           "\"B사\" 등 가상의 기업명 사용 시 분석이 무효화됨\n- 각 기업의 공식 명칭을 정확히 사용할 것\n\n2. 분석 "
           "항목:\n□ 개별 기업 분석\n- 기업별 핵심 제품/서비스 특징\n- 기술력 및 시장 영향력\n- 확인된 강점과 "
           "약점\n\n□ 경쟁사 간 비교\n- 제품/서비스 차별점\n- 기술적 특징 비교\n- 시장 포지셔닝\n\n□ 시사점 "
           "도출\n- 각 기업의 전략적 방향\n- 시장 내 경쟁 구도\n- 우리 기업의 차별화 포인트\n\n3. 정보 표기 "
           "규칙:\n- 확인된 정보만 포함\n- 불확실한 정보는 \"정보 없음\"으로 표시\n- 추측성 내용 배제\n- "
           "참고URL은 반드시 출처로 별도의 행에 포함해서 표기할 것\n- 개별 기업의 내용을 각각의 행으로 구조화하여 "
           "표기할 것\n\n4. 분석 형식:\n□ 시장 현황\n- 경쟁사 구성: " +
           names +
           "\n- 시장 특성 및 주요 동향\n\n□ 기업별 상세 분석\n(각 기업별로 위 분석 항목을 상세히 기술)\n\n□ 종합 "
           "분석 및 전략적 시사점\n(전체 경쟁 구도와 우리 기업의 차별화 방향)\n\n위 지침에 따라 경쟁사 분석을 "
           "작성해주세요.\n특히 실제 기업명을 정확히 사용하는 것이 매우 중요합니다.\n";
}

}  // namespace

Value competitor_detail(const Value &entry) {
    // The first key present wins, even if its value is null or empty; the fallback serves only
    // when none of the keys exists. An entry with only company and description "앱" gets
    // main_products "앱" and strengths ["정보 없음"].
    auto pick = [&](std::initializer_list<const char *> keys, Value fallback) {
        for (const char *key : keys) {
            auto it = entry.find(key);
            if (it != entry.end()) return *it;
        }
        return fallback;
    };
    Value d = Value::object();
    // Taken first, so an entry that is no map or has no company throws before any default is
    // filled in.
    d["company"] = company_of(entry);
    d["main_products"] = pick({"main_products", "description"}, NO_INFO);
    d["strengths"] = pick({"strengths"}, Value::array({NO_INFO}));
    d["weaknesses"] = pick({"weaknesses"}, Value::array({NO_INFO}));
    d["market_share"] = pick({"market_share"}, NO_INFO);
    d["revenue"] = pick({"revenue"}, NO_INFO);
    d["source"] = pick({"url", "source"}, NO_INFO);
    return d;
}

std::string competitor_prompt(const Value &competitors, bool short_form, const std::string &current) {
    std::vector<Value> entries = py_iter(competitors);
    // All names are checked and joined before any detail is built, so an error gives the position
    // of the first bad entry. Companies "가" and "나" become "가, 나".
    std::string names;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Value &company = company_of(entries[i]);
        if (!company.is_string())
            throw common::TypeError("sequence item " + std::to_string(i) + ": expected str instance, " +
                                    kind_name(company) + " found");
        if (i) names += ", ";
        names += company.get<std::string>();
    }
    Value details = Value::array();
    for (const Value &entry : entries) details.push_back(competitor_detail(entry));
    std::string prompt = short_form ? short_prompt(details, names, current) : guideline_prompt(details, names);
    return prompt + "\n\n" + current;
}

void run_competitor_step(StepState &s) {
    log_and_go_on(s.host, {"경쟁사 정보 처리 중 오류: ", false}, [&] {
        SectionHost &host = s.host;
        const std::string path = common::paths::join(host.cache_folder(s.args.cache_paths), COMPETITORS_FILE);
        if (!common::paths::exists(path)) return;
        Value data = read_json_file(path);
        if (!common::truthy(data)) return;
        if (!data.is_object()) throw common::TypeError("경쟁사 정보가 JSON 객체가 아닙니다: " + kind_name(data));
        auto competitors = data.find("competitors");
        if (competitors == data.end()) return;

        // The provider name is lowercased first, so "Ollama" picks the short form too.
        const bool short_form = common::text::lower(host.llm_provider()) == "ollama";
        std::string prompt = competitor_prompt(*competitors, short_form, host.text_of(s.current));
        HostRef rewritten = host.get_section_content(prompt, s.args.context);
        // State and result change only after the host has answered, so a failure in reading,
        // prompting or rewriting leaves the earlier text in place. Both must get the same
        // reference, or later steps and the result would hold different texts.
        s.current = rewritten;
        s.result.set("content", rewritten);
    });
}

}  // namespace plancraft::content
