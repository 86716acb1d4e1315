/*
 * Builds the text of one subsection's prompt from values the caller supplies, and sends no search
 * or model request itself. The caller turns template keywords into search terms here, runs the
 * searches, and hands the hits back to be de-duplicated and laid out as a block. That block and
 * the block of earlier subsections become the context part of the prompt, which section_prompt
 * places between the time facts and the writing rules. Filling keywords, summarising and warning
 * go through callbacks, and only time_info_now reads the clock. Values of the wrong kind raise
 * errors worded as Python words them.
 */
#include "services/report/plancraft/content/section_prompt.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/content/section_values.hpp"

namespace plancraft::content {

std::vector<std::string> search_terms(const std::vector<std::string> &keywords, const BusinessTerms &business,
                                      const std::function<std::string(const std::string &)> &format_keyword) {
    std::vector<std::string> terms;
    std::unordered_set<std::string> seen;
    // `insert` copies the term into `seen`, so moving it into `terms` afterwards leaves the stored
    // key intact. The order of `terms` is the order in which searches are later sent.
    auto add = [&](std::string term) {
        if (seen.insert(term).second) terms.push_back(std::move(term));
    };
    for (const std::string &keyword : keywords) {
        // The empty test has to come first, because keyword[0] is read right after it. A "!"
        // keyword never reaches format_keyword, so braces or placeholders in it stay as written.
        if (!keyword.empty() && keyword[0] == '!') {
            add(keyword.substr(1));
            continue;
        }
        std::string formatted = format_keyword(keyword);
        // With service_name "A", industry "B" and no market value, the keyword "k" gives "A k" and
        // "B k". When all three values are empty, a plain keyword gives no term.
        for (const std::string *value : {&business.service_name, &business.industry, &business.market_characteristic})
            if (!value->empty()) add(*value + " " + formatted);
    }
    return terms;
}

namespace {

// A missing value or one that is not text simply compares unequal, so callers need no check of
// their own before asking for a type.
bool is_text_equal(const std::optional<common::Value> &v, const char *text) {
    return v && v->is_string() && v->get_ref<const std::string &>() == text;
}

// The set key of a value as Python's set would tell values apart (text and
// numbers; what cannot be hashed raises as Python does).
std::optional<std::string> set_key(const common::Value &v) {
    // Falsy values leave before the kind is tested, so they mean "no key" and raise nothing; only
    // a truthy list or map reaches the error below.
    if (!common::truthy(v)) return std::nullopt;
    // The "s" and "n" prefixes keep the text "1" and the number 1 apart, as both live in one set
    // of strings.
    if (v.is_string()) return "s" + v.get<std::string>();
    if (v.is_array() || v.is_object()) throw common::TypeError("unhashable type: '" + kind_name(v) + "'");
    return "n" + common::py_str(v);
}

// Returns nullopt for a hit that must be dropped. Web addresses and document texts share the "s"
// prefix, so a document whose first 200 code points equal an earlier hit's URL counts as its
// duplicate.
std::optional<std::string> dedup_key(const HitFields &hit) {
    // A web hit without a URL is dropped even if it has content; the content is not consulted as a
    // substitute.
    if (is_text_equal(hit.type, "web")) return hit.url ? set_key(*hit.url) : std::nullopt;
    if (!hit.content) return std::nullopt;
    const common::Value &content = *hit.content;
    if (content.is_string()) {
        if (content.get_ref<const std::string &>().empty()) return std::nullopt;
        // The cut counts code points, not bytes, so a Korean character is never split. Two texts
        // that agree in their first 200 code points and differ later count as one hit.
        return "s" + common::text::cp_slice(content.get_ref<const std::string &>(), 0, 200);
    }
    // Slicing an empty list gives an empty, falsy list, so the hit is dropped; a slice of a filled
    // list is still a list, which a set cannot hold.
    if (content.is_array()) {
        if (content.empty()) return std::nullopt;
        throw common::TypeError("unhashable type: 'list'");
    }
    // Python takes content[:200] on a dict as a lookup with a slice object for its key, which is
    // why the message names 'slice' and not 'dict'.
    if (content.is_object()) throw common::TypeError("unhashable type: 'slice'");
    // Null, booleans and numbers end here. A content that is present but null therefore raises,
    // while a missing content key only drops the hit.
    throw common::TypeError("'" + kind_name(content) + "' object is not subscriptable");
}

// format(score, ".2f")
std::string two_decimals(const common::Value &v) {
    // Python's bool is an int, so true formats as 1.00. Integers of every size get ".00" appended
    // to their digits instead of passing through a double, which would round large ones. Unsigned
    // is tested before integer so that values above the int64_t range are not read as signed.
    if (v.is_boolean()) return v.get<bool>() ? "1.00" : "0.00";
    if (common::is_big_integer(v)) return common::big_integer_digits(v) + ".00";
    if (v.is_number_float()) return common::text::format_fixed(v.get<double>(), 2);
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>()) + ".00";
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>()) + ".00";
    if (v.is_string()) throw common::ValueError("Unknown format code 'f' for object of type 'str'");
    throw common::TypeError("unsupported format string passed to " + kind_name(v) + ".__format__");
}

// A missing or falsy value leaves out the whole line, label included, so the model never sees an
// empty field.
void line_if(std::string &out, const char *label, const std::optional<common::Value> &v) {
    if (v && common::truthy(*v)) out += label + plain(*v) + "\n";
}

}  // namespace

SearchBlock search_results_block(const std::vector<HitFields> &hits) {
    SearchBlock block;
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < hits.size(); ++i) {
        std::optional<std::string> key = dedup_key(hits[i]);
        // The first hit with a key wins, so the order of `hits` decides which duplicate survives.
        // A hit of a type other than "web" or "rag" can stay in `kept`, yet it raises neither
        // count and prints no entry.
        if (!key || !seen.insert(*key).second) continue;
        block.kept.push_back(i);
        if (is_text_equal(hits[i].type, "web")) ++block.web;
        if (is_text_equal(hits[i].type, "rag")) ++block.rag;
    }
    if (block.kept.empty()) return block;

    std::string &out = block.text;
    // section_prompt quotes this heading word for word when it tells the model how to use the
    // results, so the two texts must change together.
    out += "## 관련 검색 결과:\n\n";
    if (block.web) {
        out += "### 웹 검색 결과:\n\n";
        // A separate pass for each type groups the web hits before the document hits, whatever
        // their order in `kept`, and keeps the input order within each group.
        for (size_t i : block.kept) {
            const HitFields &hit = hits[i];
            if (!is_text_equal(hit.type, "web")) continue;
            line_if(out, "제목: ", hit.title);
            line_if(out, "URL: ", hit.url);
            line_if(out, "설명: ", hit.description);
            line_if(out, "검색엔진: ", hit.engine);
            out += "\n";
        }
    }
    if (block.rag) {
        out += "### 문서 검색 결과:\n\n";
        for (size_t i : block.kept) {
            const HitFields &hit = hits[i];
            if (!is_text_equal(hit.type, "rag")) continue;
            line_if(out, "출처: ", hit.source);
            line_if(out, "내용: ", hit.content);
            // The truth test shields two_decimals from null and empty scores, which it would
            // reject. A score of 0.874 prints as 0.87, and a score of 0 prints no line.
            if (hit.score && common::truthy(*hit.score)) out += "관련도: " + two_decimals(*hit.score) + "\n";
            out += "\n";
        }
    }
    out +=
        "### 검색 결과 활용 지침:\n"
        "- 검색 결과의 정보를 우선적으로 활용하세요.\n"
        "- 검색 결과에 없는 정보는 생성하지 말고 '정보 부족'이라고 명시하세요.\n"
        "- 투입인력, 사업추진체계, 업무분장 등은 검색 결과의 실제 정보만 사용하세요.\n\n";
    return block;
}

std::string earlier_entries(const std::vector<std::pair<std::string, std::string>> &sections) {
    std::string out;
    for (const auto &[key, text] : sections) out += "=== " + key + " ===\n" + text + "\n\n";
    return out;
}

std::string earlier_sections_block(const std::vector<std::pair<std::string, std::string>> &sections,
                                   const std::function<std::string(const std::string &)> &summarize,
                                   const std::function<void(const std::string &)> &warn) {
    if (sections.empty()) return "";
    std::string previous = earlier_entries(sections);
    // Each code point is counted as two tokens, headings included, since the joined text is
    // measured. A text exactly at the threshold still goes in whole.
    if (2 * common::text::cp_len(previous) <= static_cast<size_t>(SUMMARY_THRESHOLD))
        return "## 이전 섹션들의 내용:\n\n" + previous;
    try {
        return "## 이전 섹션들의 요약:\n\n" + summarize(previous) + "\n\n";
    } catch (const common::CancelledError &) {
        // This handler stands before the general one so that a cancellation ends the run and is
        // not treated as a failed summary.
        throw;
    } catch (const std::exception &e) {
        warn(std::string("이전 섹션 요약 실패: ") + e.what());
    }
    // The min keeps the start iterator inside the vector when there is only one entry. Five
    // entries give the fourth and fifth.
    std::vector<std::pair<std::string, std::string>> recent(sections.end() - std::min<size_t>(2, sections.size()),
                                                            sections.end());
    return "## 최근 작성된 섹션들:\n\n" + earlier_entries(recent);
}

TimeInfo time_info_at(const common::datetime::DateTime &local) {
    TimeInfo t;
    t.year = local.year;
    t.month = local.month;
    // Integer division groups the months by three: for August, (8 - 1) / 3 is 2, so the quarter is
    // 3. The half changes between June and July.
    t.quarter = (local.month - 1) / 3 + 1;
    t.half = local.month <= 6 ? 1 : 2;
    t.next_year = local.year + 1;
    char start[32];
    // The start pads the month to two digits and the period does not: August 2025 gives "2025년
    // 08월" and "2025년 8월 ~ 2030년 12월".
    std::snprintf(start, sizeof start, "%04d년 %02d월", local.year, local.month);
    t.planning_start = start;
    t.planning_period = std::to_string(local.year) + "년 " + std::to_string(local.month) + "월 ~ " +
                        std::to_string(local.year + 5) + "년 12월";
    return t;
}

TimeInfo time_info_now() { return time_info_at(common::datetime::from_timestamp_local(common::clock::now())); }

common::Value time_info_record(const TimeInfo &t) {
    common::Value v = common::Value::object();
    v["current_year"] = t.year;
    v["current_month"] = t.month;
    v["current_quarter"] = t.quarter;
    v["current_half"] = t.half;
    v["next_year"] = t.next_year;
    v["planning_start"] = t.planning_start;
    v["planning_period"] = t.planning_period;
    return v;
}

std::string section_prompt(const SectionPromptParts &p) {
    // The pieces are joined as they stand, with no escaping, and a heading stays even when the
    // text under it is empty.
    const std::string year = std::to_string(p.time.year);
    std::string out = "\n# 시간 정보\n";
    out += "- 현재 시점: " + p.time.planning_start + "\n";
    out += "- 계획 기간: " + p.time.planning_period + "\n";
    out += "- 기준 연도: " + year + "년\n";
    out += "- 현재 분기: " + year + "년 " + std::to_string(p.time.quarter) + "분기\n";
    out += "- 모든 계획과 일정은 반드시 " + p.time.planning_start + " 이후부터 시작하도록 작성\n";
    out += "- 과거 시점이 아닌 현재(" + p.time.planning_start + ") 시점을 기준으로 작성\n\n";
    out += "# 주어진 필수 정보\n" + p.executive_summary + "\n\n";
    out += "# 지금까지 작성한 내용:\n" + p.context_prompt + "\n\n";
    out += "이전 섹션들의 내용을 참고하여 일관된 문체로 다음 섹션을 작성해주세요.\n\n";
    out += "# 현재 작성할 섹션:\n" + p.section + "/" + p.subsection + "\n\n";
    out += p.formatted_prompt + "\n\n";
    out +=
        "# 작성 지침 :\n"
        "1. 논리적 완성도를 중시하여 작성해주세요.\n"
        "   - 주장의 명확성\n"
        "   - 근거의 충실성\n"
        "   - 논리 전개의 자연스러움\n\n"
        "2. 전문성을 중시하여 작성해주세요.\n"
        "   - 전문 용어의 적절한 사용\n"
        "   - 업계 표준 반영\n"
        "   - 최신 트렌드 반영\n\n"
        "3. 실용성을 중시하여 작성해주세요.\n"
        "   - 실행 가능한 제안\n"
        "   - 구체적인 방안 제시\n"
        "   - 현실적인 고려사항 반영\n"
        "   \n"
        "# 검색 결과 활용 방법:\n"
        "- 만약 위에 '## 관련 검색 결과:' 섹션이 있다면, 이 정보는 신뢰할 수 있는 실제 데이터입니다.\n"
        "- 반드시 이 검색 결과를 우선적으로 활용하여 응답을 작성하세요.\n"
        "- 검색 결과에 있는 정보는 임의로 변경하거나 무시하지 말고 그대로 사용하세요.\n"
        "- 검색 결과에 없는 정보는 임의로 생성하지 마세요.\n"
        "- 특히 투입인력, 사업추진체계, 업무분장 등의 정보는 검색 결과에 있는 실제 정보만 사용하세요.\n"
        "- 실제 기업이나 기관명이 아닌 가상의 기업명(A사, B사 등) 사용 금지\n";
    // The user's rules replace the style message; the two never appear together.
    if (!p.user_rules.empty())
        out += "\n# 사용자 지정 작성 규칙\n" + p.user_rules + "\n";
    else
        out += "\n# 작성 스타일 규칙\n" + p.style_message + "\n";
    // The staffing rules come last and repeat the project name, so that staffing data of other
    // projects found by the searches is not mixed in.
    if (p.manpower) {
        out += "\n\n\n[인력/조직 구성 작성 필수 지침]\n";
        out += "1. 반드시 \"" + p.project_name + "\" 사업의 인력/조직 정보만 사용하십시오.\n";
        out += "2. 다른 사업의 인력/조직 정보는 절대 참고하거나 혼용하지 마십시오.\n";
        out += "3. 검색 결과에서 \"" + p.project_name + "\" 사업의 관련 정보를 찾을 수 없는 경우:\n";
        out +=
            "    - \"정보 없음\"이라고 명시하십시오.\n"
            "    - 임의로 다른 사업의 구성을 차용하지 마십시오.\n"
            "4. 정보 작성 시 다음 순서로 작성하십시오:\n"
            "    - 총 인력 규모 (제공된 경우)\n"
            "    - 조직/직무별 구성\n"
            "    - 세부 역할 및 책임\n"
            "    - 조직 간 업무분장 (해당되는 경우)\n\n"
            "※ 주의사항:\n"
            "- 검색 결과에서 확인된 실제 정보만 사용하십시오.\n"
            "- 불확실한 정보는 기재하지 마십시오.\n"
            "- 추측성 정보는 포함하지 마십시오.               \n";
    }
    return out;
}

}  // namespace plancraft::content
