/*
 * Feeds fixed inputs to the docmill cleanup functions and compares the returned text together with
 * the log lines it caused. Tables of cases drive the two text functions: each case opens its own
 * log capture, calls the function, then checks text and log, so a changed threshold, wording or
 * number of lines fails under the case's name. An empty string and nullopt are different answers:
 * text cleaned down to nothing, and no usable text.
 */
#include "plugins/rag/docmill/processor/cleanup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/cpp/docmill/log_capture.hpp"

using docmill::cleanup::ListItem;
using docmill_test::LogCapture;

namespace {

// Follows the report line when a text is rejected. The ratio must exceed 80%: four broken
// characters of five are reported but kept, four of four are rejected.
const char *REJECT = "깨진 텍스트 비율이 80%를 초과하여 텍스트를 거부합니다.";

// The percentage is passed as ready text, so the cases pin its rounding to two decimals, as 4 of 6
// written 66.67%, instead of repeating the calculation.
std::string report(int total, int broken, const char *percent) {
    return "텍스트 품질 검사 - 총 길이: " + std::to_string(total) + ", 깨진 문자: " + std::to_string(broken) +
           ", 비율: " + percent;
}

struct Case {
    const char *name;
    std::string input;
    std::optional<std::string> output;  // nullopt: rejected (None)
    std::vector<std::string> lines;
};

}  // namespace

// The broken-text check: exact inputs, outputs and log lines.
TEST(CleanTextString, EdgeCases) {
    std::string many_rows, many_rows_out;
    // Twelve rows, numbered 0 to 11, stand three line feeds apart. The expected text has one blank
    // line between rows and none at the end, hence the separator before every row but the first.
    for (int i = 0; i < 12; ++i) {
        many_rows += "| c" + std::to_string(i) + " |\n\n\n";
        many_rows_out += (i ? "\n\n" : "") + std::string("| c") + std::to_string(i) + " |";
    }
    // The report line appears only above one half: 2 broken characters of 4 stay silent, 3
    // Gurmukhi letters of 5 give 60.00%. NaN words go before the counting, so three of them split
    // by double line feeds leave 4 characters, all broken. The NUL case passes the length 5
    // because a plain literal would end at the NUL, and it splits the literal since a, b and c are
    // hex digits that would run into \x01.
    const std::vector<Case> cases = {
        {"nan alone", "NaN", "", {}},
        {"nan words and blanks", "NaN NaN  NaN", "", {}},
        {"nan joined to word characters stays", "NaNs xNaN NaN_ (NaN)", "NaNs xNaN NaN_ ()", {}},
        {"nan words between line feeds", "NaN\n\nNaN\n\nNaN", std::nullopt, {report(4, 4, "100.00%"), REJECT}},
        {"three line feeds", "\n\n\n", std::nullopt, {report(3, 3, "100.00%"), REJECT}},
        {"ratio exactly one half", "a\n\nb", "a\n\nb", {}},
        {"ratio exactly four fifths", "\n\n\n\nb", "b", {report(5, 4, "80.00%")}},
        {"two tabs and two letters", "\t\tab", "ab", {}},
        {"cr lf runs", "a\r\n\r\nb", "a\r\n\nb", {report(6, 4, "66.67%")}},
        {"single line feed", "a\nb", "a\nb", {}},
        {"two gurmukhi count nothing", "ਅਆab", "ਅਆab", {}},
        {"three gurmukhi count three", "ਅਆਇab", "ਅਆਇab", {report(5, 3, "60.00%")}},
        {"samaritan letters", "ࠀࠁࠂ", std::nullopt, {report(3, 3, "100.00%"), REJECT}},
        {"samaritan marks count nothing", "\u0816\u0817\u0818", "\u0816\u0817\u0818", {}},
        {"nul and soh stay",
         std::string("\0\x01"
                     "abc",
                     5),
         std::string("\0\x01"
                     "abc",
                     5),
         {}},
        {"three cells give two pieces", "| a | b | c |", "| a | b | c |", {}},
        {"three-row table",
         "| h1 | h2 | h3 |\n| --- | --- | --- |\n| d1 | d2 | d3 |",
         "| h1 | h2 | h3 |\n| --- | --- | --- |\n| d1 | d2 | d3 |",
         {}},
        {"unnamed only inside pieces", "| Unnamed: 0 | x |\n| y | Unnamed: 1 |", "| | x |\n| y | Unnamed: 1 |", {}},
        {"row of unnamed cells", "| Unnamed: 0 | Unnamed: 1 | Unnamed: 2 |", "| | Unnamed: 1 | |", {}},
        {"unnamed between tabs", "|\tUnnamed: 0\t|", "| |", {}},
        {"one-column table with nan", "| Unnamed: 0 |\n| NaN |\n| x |", "| |\n|  |\n| x |", {}},
        {"rows three line feeds apart", "| a |\n\n\n| b |", "| a |\n\n| b |", {}},
        {"more than ten pieces", many_rows, many_rows_out, {}},
        {"the placeholder text of the input stays",
         "__TABLE_PLACEHOLDER_0__\n| a |",
         "__TABLE_PLACEHOLDER_0__\n| a |",
         {}},
        {"blanks around a table trimmed", "  \n| a  |\n| b |  \n ", "| a  |\n| b |", {}},
        {"blank lines in prose collapse", "one\n\n \n\t\ntwo  \n\n\n  three", "one\n\ntwo  \n\n  three", {}},
    };
    for (const auto &c : cases) {
        LogCapture log;
        auto out = docmill::cleanup::clean_text_string(c.input);
        EXPECT_EQ(out, c.output) << c.name;
        EXPECT_EQ(log.messages(), c.lines) << c.name;
    }
}

// The byte 0xff cannot occur in UTF-8. Any std::exception passes, so the refusal is fixed but not
// its type.
TEST(CleanTextString, InvalidUtf8IsRefused) {
    EXPECT_THROW(docmill::cleanup::clean_text_string("a\xff"), std::exception);
}

// The light path for Korean text: more than 10 characters with a Hangul syllable.
TEST(CleanText, KoreanLightPath) {
    const char *LIGHT = "HWP/HWPX 텍스트로 추정됨 - 품질 검사를 완화합니다.";
    struct K {
        const char *name;
        std::string input;
        std::optional<std::string> output;
        std::vector<std::string> lines;
    };
    // The length is taken before trimming: 3 syllables and 20 blanks are 23 characters, hence the
    // info line. Eleven jamo and 3 line feeds are 14 characters but hold no composed syllable. NaN
    // alone gives nullopt here, where clean_text_string returns an empty string.
    const std::vector<K> cases = {
        // 10 characters: the broken-text check, no info line.
        {"ten hangul", "가나다라마바사아자차", "가나다라마바사아자차", {}},
        {"eleven hangul unchanged", "가나다라마바사아자차카", "가나다라마바사아자차카", {LIGHT}},
        // The light path keeps NaN and garbled characters.
        {"nan and garble kept", "한국어 NaN ਅਆਇਈਉਊ\x01\x02", "한국어 NaN ਅਆਇਈਉਊ\x01\x02", {LIGHT}},
        {"paragraphs three blank lines apart",
         "  첫째 문단입니다\n\n\n\n둘째 문단입니다\n  \n셋째  ",
         "첫째 문단입니다\n\n둘째 문단입니다\n\n셋째",
         {LIGHT}},
        // Tidied down to 3 characters: the check runs on the argument, blanks included.
        {"three syllables and twenty blanks", "가나다" + std::string(20, ' '), "가나다", {LIGHT}},
        {"separate jamo do not count", "ㄱㄴㄷㄹㅁㅂㅅㅇㅈㅊㅋ\n\n\n", "ㄱㄴㄷㄹㅁㅂㅅㅇㅈㅊㅋ", {}},
        {"four syllables short", "가나다라", "가나다라", {}},
        {"nan only gives none", "NaN", std::nullopt, {}},
    };
    for (const auto &c : cases) {
        LogCapture log;
        EXPECT_EQ(docmill::cleanup::clean_text(c.input), c.output) << c.name;
        EXPECT_EQ(log.messages(), c.lines) << c.name;
    }
}

// TEXT items are trimmed and CONTENT items keep their blanks; NONE adds nothing, and FAILED adds
// only a log line with its message. The rest is joined by one blank line, so a skipped item leaves
// no double gap.
TEST(CleanListParts, PartsJoinedAndLogged) {
    {
        LogCapture log;
        std::vector<ListItem> items = {{ListItem::Kind::TEXT, "  word  "},
                                       {ListItem::Kind::CONTENT, "  other  "},
                                       {ListItem::Kind::NONE, ""},
                                       {ListItem::Kind::FAILED, "bad str"},
                                       {ListItem::Kind::TEXT, "7"}};
        EXPECT_EQ(docmill::cleanup::clean_list_parts(items), "word\n\n  other  \n\n7");
        EXPECT_EQ(log.messages(), std::vector<std::string>{"항목을 문자열로 변환하는 중 오류 발생: bad str"});
    }
    {
        LogCapture log;
        // A TEXT item of blanks trims down to nothing and counts as absent, so no part remains.
        std::vector<ListItem> items = {{ListItem::Kind::TEXT, "   "}, {ListItem::Kind::NONE, ""}};
        EXPECT_EQ(docmill::cleanup::clean_list_parts(items), std::nullopt);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"리스트에서 유효한 텍스트를 찾을 수 없습니다."});
    }
}

TEST(PostgresNoneDefault, ByKey) {
    using V = common::Value;
    // Keys match exactly: Page_Number with capitals gets the empty string, not the 0 of
    // page_number.
    const std::vector<std::pair<const char *, V>> table = {
        {"page_number", 0},     {"total_pages", 0},        {"chunk_index", 1},       {"total_chunks", 1},
        {"quality_score", 0.0}, {"similarity_score", 0.0}, {"relevance_score", 0.0}, {"has_table", false},
        {"has_image", false},   {"has_tables", false},     {"has_images", ""},       {"Page_Number", ""},
        {"source", ""},
    };
    for (const auto &[key, want] : table) {
        V got = docmill::cleanup::postgres_none_default(key);
        EXPECT_EQ(got, want) << key;
        // The type is compared besides the value to keep the integer 0 of page_number apart from
        // the floating 0.0 of quality_score.
        EXPECT_EQ(got.type(), want.type()) << key;
    }
}
