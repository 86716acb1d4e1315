// The section writer's text rules without Python: answer text, header
// removal, clean-up, outline formatting, placeholder filling, the search
// block, the earlier-sections block, the time context and the fact-update
// pass's data rules.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/errors.hpp"
#include "services/report/plancraft/content/fact_update.hpp"
#include "services/report/plancraft/content/outline_format.hpp"
#include "services/report/plancraft/content/prompt_format.hpp"
#include "services/report/plancraft/content/section_cleanup.hpp"
#include "services/report/plancraft/content/section_prompt.hpp"

namespace writer_text {

using common::Value;
namespace pc = plancraft::content;

TEST(ExtractTextContent, DepthFirstNonEmptyTexts) {
    // Texts are taken in document order, going into each list or record before moving on, and are
    // joined by a blank line. Keys, numbers, booleans, null and empty strings add nothing, not
    // even a separator.
    Value answer = Value::parse(R"({"title": "A", "items": [{"heading": "B", "body": "C"}, 3, ""],
                                    "count": 5, "done": true, "note": null})");
    EXPECT_EQ(pc::extract_text_content(answer), "A\n\nB\n\nC");
    EXPECT_EQ(pc::extract_text_content(Value::parse(R"(["", "a", 0, ["b"]])")), "a\n\nb");
    EXPECT_EQ(pc::extract_text_content(Value("")), "");
    // Only the empty string is dropped; text made of spaces alone is kept and not trimmed.
    EXPECT_EQ(pc::extract_text_content(Value("  ")), "  ");
    EXPECT_EQ(pc::extract_text_content(Value::parse(R"({"x": " "})")), " ");
    for (const char *empty : {"{}", "[]", R"({"a": 1, "b": false})", "7"})
        EXPECT_EQ(pc::extract_text_content(Value::parse(empty)), "") << empty;
    Value deep = Value("x");
    // Wraps one string in five more lists than the limit, so that the walk must stop with
    // RecursionError and not run out of stack.
    for (int i = 0; i < common::NESTING_DEPTH_MAX + 5; ++i) deep = Value::array({deep});
    EXPECT_THROW(pc::extract_text_content(deep), common::RecursionError);
}

// After the name, which is printed on failure, come the four arguments in call order and then the
// expected text.
struct HeaderCase {
    const char *name, *content, *section, *subsection, *product, *expected;
};

TEST(RemoveSectionHeaders, Patterns) {
    // A header match runs through its line feed, so a heading on an unfinished last line stays and
    // a match in mid-line joins the next line on. The product pattern also takes the line feed
    // before it: "A\n제품X 설명\nB" gives "AB". With two product lines in a row the first match uses
    // up the line feed the second would need, so the second stays. Names are matched literally,
    // whatever their punctuation, and without regard to case. An empty subsection must switch its
    // patterns off, or it would match at any colon.
    const HeaderCase cases[] = {
        {"p1 heading", "### 1. 개요/1.1 소개 더보기\n본문\n", "1. 개요", "1.1 소개", "", "본문\n"},
        {"p2 heading", "## 1. 개요/1.1 소개\n본문", "1. 개요", "1.1 소개", "", "본문"},
        {"p1 over a line feed", "###\n1. 개요/1.1 소개 x\n본문", "1. 개요", "1.1 소개", "", "본문"},
        {"last line kept", "본문\n### 1. 개요/1.1 소개", "1. 개요", "1.1 소개", "", "본문\n### 1. 개요/1.1 소개"},
        {"p3 mid-line", "앞 S/U: 뒤\n다음", "S", "U", "", "앞 다음"},
        {"p5 mid-line", "앞말 소개: 뒤\n다음", "개요", "소개", "", "앞말 다음"},
        {"p6 runs on", "끝이 소개\n다음", "개요", "소개", "", "끝이 다음"},
        {"p6 only", "### 소개\n다음", "개요", "소개", "", "### 다음"},
        {"latin any case", "## OVERVIEW/Intro\nbody", "Overview", "INTRO", "", "body"},
        {"unicode caseless", "## ÄRGER/Éclair\nx", "ärger", "éclair", "", "x"},
        {"p10 first line", "제품X 소개합니다\nA\nB", "S", "U", "제품X", "A\nB"},
        {"p11 with its line feed", "A\n제품X 설명\nB", "S", "U", "제품X", "AB"},
        {"p11 blank line kept", "A\n\n제품X 설명\n\nB", "S", "U", "제품X", "A\n\nB"},
        {"p11 two in a row", "A\n제품X 하나\n제품X 둘\n", "S", "U", "제품X", "A제품X 둘\n"},
        {"product literal", "A+ (B).\nxyz\nA+ (B)x\n", "S", "U", "A+ (B).", "xyz\nA+ (B)x\n"},
        {"names literal", "## 개요 (요약)/[1] a.b+\n본문", "개요 (요약)", "[1] a.b+", "", "본문"},
        {"dot is literal", "1x 개요/a\n본문 aXb\n", "1.", "a.b", "", "1x 개요/a\n본문 aXb\n"},
        {"empty subsection keeps colons", "가: 나\n다\n", "S", "", "", "가: 나\n다\n"},
        {"empty content", "", "S", "U", "P", ""},
    };
    for (const HeaderCase &c : cases)
        EXPECT_EQ(pc::remove_section_headers(c.content, c.section, c.subsection, c.product), c.expected) << c.name;
}

TEST(CleanAnswer, Steps) {
    // Square brackets and braces are removed but what they enclose stays; round brackets are left
    // alone.
    EXPECT_EQ(pc::clean_answer("[링크](http://x) 참고[1] {a}"), "링크(http://x) 참고1 a");
    // A quoted key goes together with its colon, while the space after the colon and the quoted
    // value stay. The key may run over a line feed and may have white space before its colon, as
    // the next case shows.
    EXPECT_EQ(pc::clean_answer("\"content\": \"본문\""), " \"본문\"");
    EXPECT_EQ(pc::clean_answer("\"여러\n줄\" \n : 끝"), " 끝");
    // Empty quotes are not a key, and quoted text without a colon after it is kept. In the next
    // case only "c", which stands right before the colon, is removed.
    EXPECT_EQ(pc::clean_answer("\"\": x \"a\" b"), "\"\": x \"a\" b");
    EXPECT_EQ(pc::clean_answer("a\"b\" \"c\":d"), "a\"b\" d");
    // Three or more line feeds with nothing but white space between them shrink to two. The space
    // before the first and the indent after the last survive, and the ideographic space U+3000
    // counts as white space. Two line feeds with a space between them stay as they are.
    EXPECT_EQ(pc::clean_answer("a\n\n\n\n\nb"), "a\n\nb");
    EXPECT_EQ(pc::clean_answer("a \n  \n \t\n  \n  b"), "a \n\n  b");
    EXPECT_EQ(pc::clean_answer("a\n\u3000\n\nb"), "a\n\nb");
    EXPECT_EQ(pc::clean_answer("a\n \nb\n\nc"), "a\n \nb\n\nc");
    // The spaces around and inside the removed brackets remain, so the result is white space and
    // not an empty string.
    EXPECT_EQ(pc::clean_answer("\"k\": [ ]\n\"j\" :{ }"), "  \n ");
}

TEST(CleanAnswer, LongHostileAnswer) {
    // Quoted text without a colon, lines of spaces, empty quotes and an open quote before fifty
    // spaces: each begins like something to be removed and then mostly is not. Repeated up to one
    // mebibyte, this makes matching that rescans the rest of the text very slow. No time limit is
    // asserted, only the result.
    std::string unit = "\"a\" [b] {c} \n \n \n\"\" \"" + std::string(50, ' ') + "\n";
    std::string text;
    while (text.size() < (1u << 20)) text += unit;
    std::string out = pc::clean_answer(text);
    EXPECT_EQ(out.find_first_of("[]{}"), std::string::npos);
    EXPECT_EQ(out.find("\n \n \n"), std::string::npos);
}

// The rules text comes second, in call order; the cases use it merely as a switch.
struct OutlineCase {
    const char *name, *content, *rules, *expected;
};

TEST(EnforceFormatting, Lines) {
    // Empty rules return the text untouched, even its line endings, while a single space is enough
    // to format it. No indent gives □, two spaces or a tab ❍, and five of either a dash, each with
    // its own output indent. On indented items a full stop follows a digit, "?" or ")" but not a
    // Hangul syllable, and 。 becomes ".". Lines with their own marker, or starting with Latin
    // letters, only take the current level's indent; a blank line does not reset that level, and
    // before the first item they stay unchanged.
    const OutlineCase cases[] = {
        {"no rules", "  가나.\r\n", "", "  가나.\r\n"},
        {"empty content", "", "규칙", ""},
        {"one space switches it on", "가나다", " ", "□ 가나다"},
        {"final line feed kept", "가나\n", "r", "□ 가나\n"},
        {"level 1 with 。", "  가나다。", "r", "    ❍ 가나다."},
        {"tab is level 1", "\t가나1", "r", "    ❍ 가나1."},
        {"five spaces level 2", "     가나?", "r", "        - 가나?."},
        {"five tabs level 2", "\t\t\t\t\t가나)", "r", "        - 가나)."},
        {"three dots", "가나...", "r", "□ 가나..."},
        {"blank keeps level", "  가나\n  \nabc", "r", "    ❍ 가나\n\n    abc"},
        {"marker lines", "  가나\n- 이미.\n가. 목록\n-붙음", "r", "    ❍ 가나\n    - 이미.\n    가. 목록\n    -붙음"},
        {"before first item", "abc\n\u3131가\n1. x", "r", "abc\n\u3131가\n1. x"},
        {"trailing space dot", "가나. ", "r", "□ 가나."},
    };
    for (const OutlineCase &c : cases) EXPECT_EQ(pc::enforce_formatting(c.content, c.rules), c.expected) << c.name;
}

TEST(FillPlaceholders, OrderAndFailures) {
    // Values are filled in list order, one pass each. The text for a brings in {b}, which is
    // filled next, giving <B>. The text for c brings in {a}, which stays because a has had its
    // turn. A value that failed leaves nothing in its place, and {A} and { b} are not exact
    // matches.
    std::vector<pc::PromptValue> values = {{"a", std::string("<{b}>"), ""},
                                           {"b", std::string("B"), ""},
                                           {"bad", std::nullopt, "boom"},
                                           {"c", std::string("{a}"), ""}};
    EXPECT_EQ(pc::fill_placeholders("{a}{b}{{b}}{bad}{c}{A}{ b}", values), "<B>B{B}{a}{A}{ b}");
    EXPECT_EQ(pc::prompt_value_warning(values[2]), "컨텍스트 키 'bad' 처리 실패: boom");
    // A placeholder without a value stays in the text.
    EXPECT_EQ(pc::fill_placeholders("{x}", {}), "{x}");
}

TEST(SearchTerms, LiteralsBusinessAndDuplicates) {
    // Marks each text it is applied to with angle brackets, so the results show which terms went
    // through it.
    auto upper = [](const std::string &k) { return "<" + k + ">"; };
    // A leading "!" makes a term literal: the mark is cut off and the rest bypasses the callback,
    // even when nothing remains. The keyword k gives no term here because there is no business
    // text to put before it.
    EXPECT_EQ(pc::search_terms({"!{그대로}", "!", "k"}, {}, upper), (std::vector<std::string>{"{그대로}", ""}));
    // The keyword is combined with each of the three business texts, and the literal, which equals
    // the first combination, is not added twice. Blank business texts are skipped in the next
    // case.
    EXPECT_EQ(pc::search_terms({"k", "!P <k>"}, {"P", "I", "M"}, upper),
              (std::vector<std::string>{"P <k>", "I <k>", "M <k>"}));
    EXPECT_EQ(pc::search_terms({"k"}, {"", "I", ""}, upper), (std::vector<std::string>{"I <k>"}));
}

// A null argument leaves the field unset, which differs from an empty string stored in it; the
// deduplication test uses both.
pc::HitFields web_hit(const char *url, const char *title = nullptr) {
    pc::HitFields h;
    h.type = Value("web");
    if (url) h.url = Value(url);
    if (title) h.title = Value(title);
    return h;
}

// The type can be changed to make a hit that is neither web nor document.
pc::HitFields rag_hit(const std::string &content, std::optional<Value> score = std::nullopt, const char *type = "rag") {
    pc::HitFields h;
    h.type = Value(type);
    h.content = Value(content);
    h.score = std::move(score);
    return h;
}

TEST(SearchBlock, Deduplication) {
    // These differ only at character 201, so they count as the same text if just the first 200 are
    // compared.
    std::string long_a = std::string(200, 'x') + "a", long_b = std::string(200, 'x') + "b";
    std::vector<pc::HitFields> hits = {web_hit("u1", "first"),
                                       web_hit("u1", "second"),
                                       web_hit(""),
                                       web_hit(nullptr, "no url"),
                                       rag_hit(long_a),
                                       rag_hit(long_b),
                                       rag_hit("u1"),
                                       rag_hit(""),
                                       rag_hit("other kind", std::nullopt, "misc")};
    pc::SearchBlock b = pc::search_results_block(hits);
    // Indexes into the input. Hit 1 repeats a URL, hits 2 and 3 have none to go by, and hit 5
    // equals hit 4 in its first 200 characters. Hit 6 is dropped although it is a document,
    // because its content "u1" equals a URL already seen: both kinds share one set of keys. Hit 7
    // is empty.
    EXPECT_EQ(b.kept, (std::vector<size_t>{0, 4, 8}));
    // The hit of the other kind is kept but counted in neither total, so the two need not add up
    // to the size of kept.
    EXPECT_EQ(b.web, 1u);
    EXPECT_EQ(b.rag, 1u);
    EXPECT_EQ(b.text.find("second"), std::string::npos);
    EXPECT_EQ(pc::search_results_block({}).text, "");
}

TEST(SearchBlock, ScoresAndLines) {
    // 0.125 is an exact tie in binary and rounds to the even digit, 0.12; 0.675 is stored slightly
    // above the tie and gives 0.68. True prints as 1.00, and a score of 0 prints no line at all.
    std::vector<pc::HitFields> hits = {rag_hit("a", Value(0.125)), rag_hit("b", Value(0.675)), rag_hit("c", Value(1)),
                                       rag_hit("d", Value(true)), rag_hit("e", Value(0))};
    // Only this hit has a source, so only it gets a source line.
    hits[0].source = Value("f.pdf");
    EXPECT_EQ(
        pc::search_results_block(hits).text,
        "## 관련 검색 결과:\n\n### 문서 검색 결과:\n\n출처: f.pdf\n내용: a\n관련도: 0.12\n\n내용: b\n관련도: 0.68\n\n"
        "내용: c\n관련도: 1.00\n\n내용: d\n관련도: 1.00\n\n내용: e\n\n"
        "### 검색 결과 활용 지침:\n- 검색 결과의 정보를 우선적으로 활용하세요.\n"
        "- 검색 결과에 없는 정보는 생성하지 말고 '정보 부족'이라고 명시하세요.\n"
        "- 투입인력, 사업추진체계, 업무분장 등은 검색 결과의 실제 정보만 사용하세요.\n\n");
    pc::HitFields odd = web_hit("u");
    // Finding the text at position 0 means that the block starts with it. A web hit with nothing
    // but a URL prints that one line.
    EXPECT_EQ(pc::search_results_block({odd}).text.rfind(
                  "## 관련 검색 결과:\n\n### 웹 검색 결과:\n\nURL: u\n\n### 검색 결과 활용 지침:\n", 0),
              0u);
    // A score given as text is an error even if it looks like a number, and so is content that is
    // present but null.
    EXPECT_THROW(pc::search_results_block({rag_hit("x", Value("0.5"))}), common::ValueError);
    pc::HitFields null_content;
    null_content.type = Value("rag");
    null_content.content = Value();
    EXPECT_THROW(pc::search_results_block({null_content}), common::TypeError);
}

// Builds n code points, which take 3n bytes, so a limit counted in bytes would fail the threshold
// cases below.
std::string hangul(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "가";
    return s;
}

TEST(EarlierSections, ThresholdSummaryAndFallback) {
    // Throws if it is called, which shows that short input is not summarised.
    auto never = [](const std::string &) -> std::string { throw std::logic_error("not summarised"); };
    std::vector<std::string> warnings;
    auto warn = [&](const std::string &line) { warnings.push_back(line); };
    // "=== k ===\n" is 10 code points and "\n\n" 2 more around the text.
    std::vector<std::pair<std::string, std::string>> fits = {{"k", hangul(53808 - 12)}};
    EXPECT_EQ(pc::earlier_sections_block(fits, never, warn).rfind("## 이전 섹션들의 내용:\n\n=== k ===\n", 0), 0u);
    std::vector<std::pair<std::string, std::string>> over = {{"k", hangul(53809 - 12)}};
    // An empty summary is used as it stands and does not lead to the fallback.
    EXPECT_EQ(pc::earlier_sections_block(
                  over, [](const std::string &) { return std::string(); }, warn),
              "## 이전 섹션들의 요약:\n\n\n\n");
    std::vector<std::pair<std::string, std::string>> five;
    // The first section alone exceeds the limit. When the summary then fails, the last two
    // sections, k4 and k5, are given in full and the long one is left out.
    for (int i = 1; i <= 5; ++i) five.emplace_back("k" + std::to_string(i), i == 1 ? hangul(60000) : "t");
    auto fails = [](const std::string &) -> std::string { throw common::RuntimeError("요약기 없음"); };
    EXPECT_EQ(pc::earlier_sections_block(five, fails, warn),
              "## 최근 작성된 섹션들:\n\n=== k4 ===\nt\n\n=== k5 ===\nt\n\n");
    // The list is shared by all the calls so far, so this also proves that the earlier ones warned
    // of nothing.
    EXPECT_EQ(warnings, (std::vector<std::string>{"이전 섹션 요약 실패: 요약기 없음"}));
    // A section with empty text keeps its heading; only an empty list gives an empty block.
    EXPECT_EQ(pc::earlier_sections_block({{"k", ""}}, never, warn), "## 이전 섹션들의 내용:\n\n=== k ===\n\n\n");
    EXPECT_EQ(pc::earlier_sections_block({}, never, warn), "");
}

TEST(TimeInfo, QuartersHalvesAndPeriods) {
    // The first and last month of each quarter, where a wrong division would show.
    const int months[] = {1, 3, 4, 6, 7, 9, 10, 12};
    const int quarters[] = {1, 1, 2, 2, 3, 3, 4, 4};
    const int halves[] = {1, 1, 1, 1, 2, 2, 2, 2};
    for (int i = 0; i < 8; ++i) {
        common::datetime::DateTime d;
        d.year = 2026;
        d.month = months[i];
        pc::TimeInfo t = pc::time_info_at(d);
        EXPECT_EQ(t.quarter, quarters[i]);
        EXPECT_EQ(t.half, halves[i]);
    }
    common::datetime::DateTime dec;
    dec.year = 2026;
    dec.month = 12;
    // The period ends in December of the fifth year on, whichever month it starts in.
    EXPECT_EQ(pc::time_info_at(dec).planning_period, "2026년 12월 ~ 2031년 12월");
    EXPECT_EQ(pc::time_info_at(dec).planning_start, "2026년 12월");
    dec.month = 5;
    // The month is padded to two digits in planning_start but not in planning_period. December
    // looks the same in both, so May is needed to show the difference.
    EXPECT_EQ(pc::time_info_at(dec).planning_start, "2026년 05월");
    EXPECT_EQ(pc::time_info_at(dec).planning_period, "2026년 5월 ~ 2031년 12월");
    EXPECT_EQ(pc::time_info_record(pc::time_info_at(dec)).dump(),
              R"({"current_year":2026,"current_month":5,"current_quarter":2,"current_half":1,"next_year":2027,)"
              R"("planning_start":"2026년 05월","planning_period":"2026년 5월 ~ 2031년 12월"})");
}

TEST(FactUpdate, PriorityOrder) {
    // The 2.0 and the 2 are equal across number types and must keep their input order, so the sort
    // has to be stable.
    std::vector<Value> items = {Value::parse(R"({"priority": 3, "n": "c"})"), Value::parse(R"({"priority": 1})"),
                                Value::parse(R"({"priority": 2.0, "n": "b1"})"),
                                Value::parse(R"({"priority": 2, "n": "b2"})")};
    pc::sort_by_priority(items);
    EXPECT_EQ(items[0]["priority"], 1);
    EXPECT_EQ(items[1]["n"], "b1");
    EXPECT_EQ(items[2]["n"], "b2");
    EXPECT_EQ(items[3]["n"], "c");

    // A missing key raises even for a single item, where there is nothing to compare. A null
    // priority raises nothing in that position, since its type matters only once it is compared.
    std::vector<Value> missing = {Value::parse(R"({"info_type": "x"})")};
    EXPECT_THROW(pc::sort_by_priority(missing), common::KeyError);
    std::vector<Value> single_null = {Value::parse(R"({"priority": null})")};
    EXPECT_NO_THROW(pc::sort_by_priority(single_null));
    // A number and a text have no order between them, while texts among themselves sort
    // alphabetically.
    std::vector<Value> mixed = {Value::parse(R"({"priority": 1})"), Value::parse(R"({"priority": "2"})")};
    EXPECT_THROW(pc::sort_by_priority(mixed), common::TypeError);
    std::vector<Value> texts = {Value::parse(R"({"priority": "b"})"), Value::parse(R"({"priority": "a"})")};
    pc::sort_by_priority(texts);
    EXPECT_EQ(texts[0]["priority"], "a");
}

TEST(FactUpdate, Queries) {
    // An empty english list and a missing secondary list each drop their query; only primary is
    // required.
    Value only_primary = Value::parse(R"({"search_keywords": {"primary": ["시장", "규모"], "english": []}})");
    EXPECT_EQ(pc::fact_queries(only_primary, 2026), (std::vector<std::string>{"시장 규모 2026 현황 통계"}));
    // The third query takes just the first primary word, "a", followed by all the secondary ones.
    Value all =
        Value::parse(R"({"search_keywords": {"primary": ["a", "b"], "english": ["e"], "secondary": ["s", "t"]}})");
    EXPECT_EQ(pc::fact_queries(all, 2026),
              (std::vector<std::string>{"a b 2026 현황 통계", "e 2026 statistics report", "a s t 2026"}));
    // An empty primary list still gives a query, with no space left before the year.
    EXPECT_EQ(pc::fact_queries(Value::parse(R"({"search_keywords": {"primary": []}})"), 2026),
              (std::vector<std::string>{"2026 현황 통계"}));
    // Both search_keywords and its primary list must be present, and the words must be text.
    EXPECT_THROW(pc::fact_queries(Value::parse(R"({"x": 1})"), 2026), common::KeyError);
    EXPECT_THROW(pc::fact_queries(Value::parse(R"({"search_keywords": {"secondary": ["s"]}})"), 2026),
                 common::KeyError);
    EXPECT_THROW(pc::fact_queries(Value::parse(R"({"search_keywords": {"primary": [1]}})"), 2026), common::TypeError);
}

TEST(FactUpdate, ConfidenceGate) {
    struct Case {
        const char *answer;
        int expected;  // 1 passes, 0 skipped, -1 raises
    };
    // The limit itself does not pass: 0.7 is skipped and 0.71 goes through. There is no upper
    // bound, so 85 passes, and true counts as 1. A missing confidence, or a null answer, is
    // skipped quietly, but a confidence that is present as null or text raises.
    const Case cases[] = {{R"({"confidence": 0.7})", 0},
                          {R"({"confidence": 0.71})", 1},
                          {R"({"confidence": true})", 1},
                          {R"({"confidence": false})", 0},
                          {R"({"confidence": 85})", 1},
                          {R"({"confidence": "0.9"})", -1},
                          {R"({"updated_text": "x"})", 0},
                          {"{}", 0},
                          {"null", 0},
                          {R"({"confidence": null})", -1}};
    for (const Case &c : cases) {
        Value answer = Value::parse(c.answer);
        if (c.expected < 0)
            EXPECT_THROW(pc::confidence_passes(answer), common::TypeError) << c.answer;
        else
            EXPECT_EQ(pc::confidence_passes(answer), c.expected == 1) << c.answer;
    }
    // A numeric date is written as plain text. The source must be present, or KeyError is raised.
    EXPECT_EQ(pc::replacement_text(Value::parse(R"({"updated_text": "A", "source": "S", "date": 2026})")),
              "A (출처: S, 2026)");
    EXPECT_THROW(pc::replacement_text(Value::parse(R"({"updated_text": "A", "date": "D"})")), common::KeyError);
}

}  // namespace writer_text
