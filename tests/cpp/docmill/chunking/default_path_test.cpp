// The default path's steps: table sizing and clean-up, the splitter by extension,
// code detection and structured blocks.
#include "plugins/rag/docmill/chunking/default_path.hpp"

#include <random>

#include "common/errors.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

using namespace docmill::chunking;
using docmill_test::LogCapture;
using Strings = std::vector<std::string>;

// ---- table-aware sizing ----

TEST(TableSizing, ShareOfTableRows) {
    // A row needs at least three bars to count, and the share must be above one half: 1 of 1
    // passes here, while 1 of 2 below does not.
    auto s = measure_table_share("| a | b |");
    EXPECT_EQ(s.table_lines, 1);
    EXPECT_EQ(s.total_lines, 1);
    EXPECT_TRUE(s.dominant());
    s = measure_table_share("| a | b |\n");  // the final line feed adds an empty line: exactly one half
    EXPECT_EQ(s.total_lines, 2);
    EXPECT_FALSE(s.dominant());
    EXPECT_TRUE(measure_table_share("|a|b|\n|c|d|\nx\n|e|f|\ny").dominant());  // 3 of 5
    EXPECT_FALSE(measure_table_share("a | b\nc | d").dominant());              // two bars do not count
    EXPECT_EQ(measure_table_share("|||||||\r|||").table_lines, 1);             // a carriage return ends no line
}

// The greedy pattern runs from the first bar of a line to its last, so a line with three or more
// bars gives exactly one match and a line with fewer gives none. That is why counting lines can
// equal counting matches.
TEST(TableSizing, CountEqualsThePatternsMatches) {
    common::regex::Regex table_pattern(R"(\|.*\|.*\|)");
    // The standard fixes the output of mt19937 for a given seed, and the plain remainder avoids
    // library-dependent distributions, so a failing text comes back on the next run.
    std::mt19937 rng(7);
    // The bar is listed twice and once more as a pair, so that lines with three bars come up
    // often. The Hangul syllable puts multi-byte characters between them.
    const char *alphabet[] = {"|", "|", "a", " ", "\n", "가", "\r", "||"};
    for (int round = 0; round < 2000; ++round) {
        std::string t;
        int n = static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k) t += alphabet[rng() % 8];
        EXPECT_EQ(static_cast<size_t>(measure_table_share(t).table_lines), table_pattern.count(t)) << t;
    }
}

// The pairs follow eight times the old size with a floor of 2000: 200 would give 1600 and is
// lifted to 2000, 250 lands exactly on 2000, and 251 gives 2008.
TEST(TableSizing, EnlargesAndLogs) {
    for (auto [before, after] :
         std::vector<std::pair<int64_t, int64_t>>{{1000, 8000}, {200, 2000}, {250, 2000}, {251, 2008}, {3000, 24000}}) {
        int64_t size = before;
        LogCapture log;
        // The size is passed by reference and changed in place. Two of the three lines are table
        // rows, hence the 66.7% in the message.
        size_for_tables_and_clean("|a|b|\n|c|d|\n제목", size);
        EXPECT_EQ(size, after);
        EXPECT_EQ(log.messages(),
                  (Strings{"기본 청킹 전략을 사용합니다.", "테이블 데이터 감지됨: 테이블 라인 2개/3개 (66.7%)",
                           "청크 크기를 " + std::to_string(before) + "에서 " + std::to_string(after) +
                               "로 조정하여 테이블 구조 보존"}));
    }
    // One row and the empty line after it make exactly one half, so the size stays as it was and
    // only the opening message is logged.
    int64_t size = 1000;
    LogCapture log;
    size_for_tables_and_clean("| a | b |\n", size);
    EXPECT_EQ(size, 1000);
    EXPECT_EQ(log.messages(), (Strings{"기본 청킹 전략을 사용합니다."}));
}

TEST(TableSizing, SingleRowIsAHundredPercent) {
    int64_t size = 1000;
    LogCapture log;
    size_for_tables_and_clean("| 항목 | 값 | 비고 |", size);
    // Index 0 is the opening message, so the share is the second one. With no final line feed the
    // row is the sole line, 1 of 1.
    EXPECT_EQ(log.messages().at(1), "테이블 데이터 감지됨: 테이블 라인 1개/1개 (100.0%)");
}

// A page marker is removed together with the white space after it, up to the last line feed of
// that white space. Without a line feed there the marker stays, even at the end of the text.
TEST(ContentsCleanup, PageMarkersAndRuleRuns) {
    EXPECT_EQ(clean_contents("[Page 12]\n\n본문 문단"), "본문 문단");
    // Removal stops at the line feed: the indent of the following line belongs to the text and
    // must survive.
    EXPECT_EQ(clean_contents("[Page 12]\n  들여쓴 줄"), "  들여쓴 줄");
    // The line feed goes with the marker, so the text before it and the next line end up on one
    // line.
    EXPECT_EQ(clean_contents("앞말 [Page 3] \n이어짐"), "앞말 이어짐");
    EXPECT_EQ(clean_contents("[Page 12] 같은 줄"), "[Page 12] 같은 줄");
    EXPECT_EQ(clean_contents("[page 12]\n"), "[page 12]\n");
    EXPECT_EQ(clean_contents("끝 [Page 9]"), "끝 [Page 9]");
    EXPECT_EQ(clean_contents("[Page ١٢]\u3000\n"), "");  // \d and \s in the Unicode sense
    EXPECT_EQ(clean_contents("제1장 개요 ······· 3"), "제1장 개요  3");
    // Three or more rule characters in a row make a run, and the run may mix them: ---- and -=-
    // go, while the pair -- stays.
    EXPECT_EQ(clean_contents("a----b--c-=-d"), "ab--cd");
    // The rule for runs also reaches into tables: the delimiter row |---|---| is left with its
    // three bars.
    EXPECT_EQ(clean_contents("제목\n=====\n| a | b |\n|---|---|\n"), "제목\n\n| a | b |\n|||\n");
    // ASCII full stops, the ellipsis character and middle dots parted by blanks are not runs, so
    // ordinary prose keeps its punctuation.
    EXPECT_EQ(clean_contents("세 점... 과 … 그리고 · · ·"), "세 점... 과 … 그리고 · · ·");
}

// ---- splitters by extension and by detected language ----

namespace {

// Records every request; refuses presets asked for by Language value when told to.
class RecordingFactory : public SplitterFactory {
  public:
    // Only requests by Language value are refused. A language given as a string still gets its
    // splitter.
    bool refuse_values = false;
    // Mutable because the overridden factory methods are const but still have to record their
    // calls.
    mutable Strings calls;
    std::unique_ptr<TextSplitter> from_language(const LanguageArg &language, int64_t size,
                                                int64_t overlap) const override {
        std::string name = std::holds_alternative<Language>(language) ? language_repr(std::get<Language>(language))
                                                                      : std::get<std::string>(language);
        // Recorded before the refusal below, so a refused request shows up in the list too. A
        // Language value is written as "Language.MARKDOWN", a string name as it was given.
        calls.push_back("from_language " + name + " " + std::to_string(size) + " " + std::to_string(overlap));
        if (refuse_values && std::holds_alternative<Language>(language)) throw common::ValueError("지원 안 함");
        return SplitterFactory::from_language(language, size, overlap);
    }
    std::unique_ptr<TextSplitter> standard(int64_t size, int64_t overlap) const override {
        calls.push_back("standard " + std::to_string(size) + " " + std::to_string(overlap));
        return SplitterFactory::standard(size, overlap);
    }
};

// The reference must not outlive the splitter it came from. A splitter of another class makes the
// cast throw std::bad_cast, which fails the test.
const Strings &separators_of(const TextSplitter &s) {
    return dynamic_cast<const RecursiveCharacterTextSplitter &>(s).separators();
}

}  // namespace

// The lookup ignores case but needs the leading dot and trims nothing, so "pdf" and ".pdf " both
// miss. PDF files map to the Markdown preset, and an extension with no entry gives nullopt, not an
// error.
TEST(SplitterByExtension, TheMap) {
    EXPECT_EQ(language_for_extension(".PDF"), Language::MARKDOWN);
    EXPECT_EQ(language_for_extension(".Md"), Language::MARKDOWN);
    EXPECT_EQ(language_for_extension(".h"), Language::CPP);
    EXPECT_EQ(language_for_extension(".c"), Language::C);
    EXPECT_EQ(language_for_extension(".psm1"), Language::POWERSHELL);
    EXPECT_EQ(language_for_extension("pdf"), std::nullopt);
    EXPECT_EQ(language_for_extension(".pdf "), std::nullopt);
    for (const char *ext : {".txt", ".docx", ".hwp", ".sql", ".rst", ""})
        EXPECT_EQ(language_for_extension(ext), std::nullopt);
}

TEST(SplitterByExtension, PresetBuiltWithCurrentSizes) {
    RecordingFactory f;
    LogCapture log;
    // The splitter passed in was made for 1000 characters, but the preset must be built with the
    // sizes given beside it. 8000 in the recorded call shows that the enlarged size gets through.
    auto s = splitter_for_extension(std::string(".md"), f.standard(1000, 200), {8000, 200}, f);
    EXPECT_EQ(log.messages(), (Strings{"언어별 분할기 사용: Language.MARKDOWN"}));
    // The last call is checked because the first one recorded is the standard splitter built for
    // the argument.
    EXPECT_EQ(f.calls.back(), "from_language Language.MARKDOWN 8000 200");
    EXPECT_EQ(separators_of(*s).front(), "\n#{1,6} ");
}

TEST(SplitterByExtension, UnmappedKeepsTheStandardSplitterSilently) {
    RecordingFactory f;
    auto standard = f.standard(1000, 200);
    // Taken before the move, so that the result can be compared by address: the very same object
    // must come back, not an equal one.
    const TextSplitter *raw = standard.get();
    LogCapture log;
    EXPECT_EQ(splitter_for_extension(std::string(".txt"), std::move(standard), {8000, 200}, f).get(), raw);
    // A missing extension is handled like an unmapped one: the splitter passed in is returned and
    // nothing is logged.
    EXPECT_EQ(splitter_for_extension(std::nullopt, f.standard(1, 0), {8000, 200}, f) != nullptr, true);
    EXPECT_TRUE(log.messages().empty());
}

// On a refusal the exception is caught and logged, and the result is null although a standard
// splitter was passed in. A caller therefore has to check for null before it splits.
TEST(SplitterByExtension, RefusedPresetIsLoggedAndLeavesNull) {
    RecordingFactory f;
    f.refuse_values = true;
    LogCapture log;
    EXPECT_EQ(splitter_for_extension(std::string(".py"), f.standard(1000, 200), {1000, 200}, f), nullptr);
    EXPECT_EQ(log.messages(), (Strings{"언어별 분할기 생성 실패 Language.PYTHON: 지원 안 함"}));
}

// A text can fit several languages, and these cases pin down which one wins: an import line beats
// the const line after it, and a method with parentheses turns the Java class into "cpp". Matching
// is case-sensitive, and an empty string means that nothing was detected.
TEST(CodeDetection, Detectors) {
    EXPECT_EQ(detect_code_language("\n\n#include <stdio.h>\nint x;"), "cpp");
    EXPECT_EQ(detect_code_language("import React from 'react';\nconst a = 1;"), "python");
    EXPECT_EQ(detect_code_language("def \nfoo"), "python");  // the text-start check sees "def "
    EXPECT_EQ(detect_code_language("  const a = 1;\n  let b = 2;"), "javascript");
    EXPECT_EQ(detect_code_language("public class A {\n  String name;\n}"), "java");
    EXPECT_EQ(detect_code_language("public class A {\n  public void run() {}\n}"), "cpp");
    EXPECT_EQ(detect_code_language("class Foo {\n}"), "python");
    EXPECT_EQ(detect_code_language("이 값은 int 결과값 (정수) 으로 돌려준다"), "cpp");  // Hangul is \w
    EXPECT_EQ(detect_code_language("INT main() DEF x"), "");
    EXPECT_EQ(detect_code_language("Def x\nImport y"), "");
    EXPECT_EQ(detect_code_language("a\rdef x"), "");  // carriage returns alone do not cut lines
    // The white space between the parts of a function head may be line feeds, so a head spread
    // over five lines is still found.
    EXPECT_EQ(detect_code_language("int\nmain\n(\nvoid\n)"), "cpp");
}

// With no language detected the result is a standard splitter for the given sizes. Its separators
// depend on the size: up to 200 the third one is a full stop with a blank, from 201 on the full
// stop alone.
TEST(CodeDetection, StandardSplitterRebuiltWhenNothingHolds) {
    RecordingFactory f;
    auto s200 = splitter_by_content("그냥 문장입니다.", {200, 0}, f);
    EXPECT_EQ(separators_of(*s200)[2], ". ");
    auto s201 = splitter_by_content("그냥 문장입니다.", {201, 0}, f);
    EXPECT_EQ(separators_of(*s201)[2], ".");
    auto py = splitter_by_content("from x import y", {8000, 200}, f);
    // Detection hands the factory a string name, so the call reads "python" and not
    // "Language.PYTHON" as on the extension path.
    EXPECT_EQ(f.calls.back(), "from_language python 8000 200");
    auto js = splitter_by_content("const x = 1", {100, 10}, f);
    EXPECT_EQ(separators_of(*js).front(), "\nfunction ");  // "javascript" names the JS preset
}

// ---- structured blocks ----

namespace {

// Throws as soon as it is asked to split, so a test that passes without a logged failure proves
// that the splitter was not called.
class FailingSplitter : public TextSplitter {
  public:
    std::vector<std::string> split_text(std::string_view) const override { throw common::RuntimeError("boom"); }
};

}  // namespace

// A single equipment heading is not enough for entries, which need at least two, so the text goes
// to the splitter whole and comes back as one chunk.
TEST(StructuredBlocks, NoMarkersIsThePlainSplit) {
    SplitterFactory f;
    auto s = f.standard(1000, 200);
    EXPECT_EQ(structured_block_chunks("설비1\n압력\n본문.", *s, {1000, 200}, f), (Strings{"설비1\n압력\n본문."}));
}

TEST(StructuredBlocks, BlocksFirstThenTheRest) {
    SplitterFactory f;
    auto s = f.standard(1000, 200);
    // Chunks come out by kind, not in text order: all table blocks, then the metadata blocks, then
    // the split of what is left. The introduction is first in the text but last in the result.
    EXPECT_EQ(structured_block_chunks("서론 문장\n[표 1] 가 | 나\n[메타데이터] 작성자: 홍\n[표 2] 다 | 라\n", *s,
                                      {1000, 200}, f),
              (Strings{"[표 1] 가 | 나", "[표 2] 다 | 라", "[메타데이터] 작성자: 홍", "서론 문장"}));
    // Prose after a table belongs to the table block; nothing is left to split.
    EXPECT_EQ(structured_block_chunks("[메타데이터] m\n[표 1] t\n본문 문단", *s, {1000, 200}, f),
              (Strings{"[표 1] t\n본문 문단", "[메타데이터] m"}));
    // No blank between the word and the number: no marker.
    EXPECT_EQ(structured_block_chunks("[표1] 붙은 표", *s, {1000, 200}, f), (Strings{"[표1] 붙은 표"}));
    // A block whose text occurs twice gives two chunks and both copies leave.
    EXPECT_EQ(structured_block_chunks("앞말\n[표 1] 같음\n[표 1] 같음", *s, {1000, 200}, f),
              (Strings{"[표 1] 같음", "[표 1] 같음", "앞말"}));
}

// Table blocks are not measured against the chunk size. This one has 56 characters with a limit of
// 10 and is still not split.
TEST(StructuredBlocks, LongTableBlockStaysOneChunk) {
    SplitterFactory f;
    auto s = f.standard(10, 0);
    std::string table = "[표 3] " + std::string(50, 'x');
    EXPECT_EQ(structured_block_chunks(table, *s, {10, 0}, f), (Strings{table}));
}

TEST(StructuredBlocks, EquipmentEntries) {
    SplitterFactory f;
    auto s = f.standard(1000, 200);
    {
        LogCapture log;
        // The line feed that ends an entry is trimmed from its chunk.
        EXPECT_EQ(structured_block_chunks("설비1\n압력 10\n설비2\n온도 20\n", *s, {1000, 200}, f),
                  (Strings{"설비1\n압력 10", "설비2\n온도 20"}));
        EXPECT_EQ(log.messages(), (Strings{"구조화된 설비 정보 감지: 2개 항목"}));
    }
    {
        // The first entry's body holds 설 (설치): not an entry; it stays with the heading.
        LogCapture log;
        // Only headings with a number right after the word start an entry, so the title line is
        // none either. It goes to the splitter with the rejected first entry, after the accepted
        // ones.
        EXPECT_EQ(
            structured_block_chunks("설비 목록\n설비1\n설치 장소 A\n설비2\n압력 5\n설비3\n온도 7", *s, {1000, 200}, f),
            (Strings{"설비2\n압력 5", "설비3\n온도 7", "설비 목록\n설비1\n설치 장소 A"}));
        EXPECT_EQ(log.messages(), (Strings{"구조화된 설비 정보 감지: 2개 항목"}));
    }
    {
        LogCapture log;  // one entry: nothing logged, split with the rest
        EXPECT_EQ(structured_block_chunks("머리\n설비1\n압력", *s, {1000, 200}, f), (Strings{"머리\n설비1\n압력"}));
        EXPECT_TRUE(log.messages().empty());
    }
}

// The length is counted in characters, not bytes: the first entry takes 26 bytes in UTF-8 and
// still fits the limit of 10.
TEST(StructuredBlocks, EntrySizeTestIsInclusive) {
    SplitterFactory f;
    auto s = f.standard(10, 0);
    // "설비1\n가나다라마바" is 10 characters: whole. One more and it is split.
    EXPECT_EQ(structured_block_chunks("설비1\n가나다라마바\n설비2\n가", *s, {10, 0}, f),
              (Strings{"설비1\n가나다라마바", "설비2\n가"}));
    // At 11 characters the entry goes through the splitter, which cuts it at the line feed into 3
    // and 7 characters. The second entry fits and stays whole.
    EXPECT_EQ(structured_block_chunks("설비1\n가나다라마바사\n설비2\n가", *s, {10, 0}, f),
              (Strings{"설비1", "가나다라마바사", "설비2\n가"}));
}

TEST(StructuredBlocks, FailedSplitFallsBackToTheStandardSplitter) {
    RecordingFactory f;
    FailingSplitter failing;
    LogCapture log;
    EXPECT_EQ(structured_block_chunks("[표 1] 표\n", failing, {200, 0}, f),
              (Strings{"[표 1] 표"}));  // nothing left: no split
    // The rest is not empty here, so the failing splitter is called. Its error is logged and a
    // standard splitter with the same sizes does the work.
    EXPECT_EQ(structured_block_chunks("앞 문장. 뒤 문장.", failing, {200, 0}, f), (Strings{"앞 문장. 뒤 문장."}));
    EXPECT_EQ(log.messages(), (Strings{"언어 기반 분할 실패: boom, 기본 분할 방식으로 전환"}));
    // Checked after both calls: the single request belongs to the second one, which shows that the
    // first never needed a splitter.
    EXPECT_EQ(f.calls, (Strings{"standard 200 0"}));
}

// Removing a block by its text can hit later blocks as well. In "[표 1][표 1] a" the blocks are "[표
// 1]" and "[표 1] a"; removing the first takes both markers, the second is then no longer found,
// and " a" stays. Cutting out the spans alone would lose that rest.
TEST(StructuredBlocks, InOrderRemovalEqualsTheLiteralLoop) {
    // Random texts full of markers, near-markers, prefixes and duplicates: the fast
    // removal must always equal `text.replace(block, "")` block after block.
    common::regex::Regex table_block(R"(\[표\s+\d+\].*?(?=\[표\s+\d+\]|\[메타데이터\]|$))", common::regex::DOTALL);
    common::regex::Regex entry(R"((설비\d+\n[^설]*?)(?=설비\d+|$))", common::regex::DOTALL);
    const char *tokens[] = {"[표 1]", "[표 1]", "[표 2]",  "[메타데이터]", "[표",  "[",  "표 1]", " ",        "\n",
                            "가",     "a",      "설비1\n", "설비2\n",      "설비", "설", "1",     "[표 1] a", "\n\n"};
    std::mt19937 rng(11);
    int fast_checked = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string t;
        int n = static_cast<int>(rng() % 30);
        for (int k = 0; k < n; ++k) t += tokens[rng() % (sizeof tokens / sizeof *tokens)];
        for (int which = 0; which < 2; ++which) {
            std::vector<std::pair<size_t, size_t>> spans;
            (which == 0 ? table_block : entry).for_each(t, [&](const common::regex::Match &m) {
                // Table blocks are removed without their trailing white space, entries exactly as
                // matched, so the lengths have to differ here in the same way.
                size_t len = which == 0 ? common::text::rstrip(m.view()).size() : m.view().size();
                spans.emplace_back(m.start(), len);
                return true;
            });
            std::string literal = t;
            std::vector<std::string> needles;
            // The needles are copied from the untouched text before any removal, because the spans
            // are offsets into that text.
            for (auto [s, len] : spans) needles.push_back(t.substr(s, len));
            for (const auto &nd : needles) literal = common::text::replace_all(literal, nd, "");
            EXPECT_EQ(remove_in_order(t, spans, which == 0 ? "[표" : "설비"), literal) << t;
            fast_checked += !spans.empty();
        }
    }
    // Rounds without a single block prove little, so enough rounds with at least one are required.
    EXPECT_GT(fast_checked, 1000);
}

namespace {

// The step as its expressions say it, run by the regex engine: finditer on a
// snapshot per block pass, str.replace of every block, then the entries. Only
// usable on short texts (the lazy runs hit the engine's match limit on long ones).
Strings blocks_by_expressions(const std::string &text, const TextSplitter &splitter, ChunkSizes sizes) {
    using common::regex::DOTALL;
    using common::regex::Regex;
    static const Regex table(R"(\[표\s+\d+\].*?(?=\[표\s+\d+\]|\[메타데이터\]|$))", DOTALL);
    static const Regex metadata(R"(\[메타데이터\].*?(?=\[표\s+\d+\]|\[메타데이터\]|$))", DOTALL);
    static const Regex entry(R"((설비\d+\n[^설]*?)(?=설비\d+|$))", DOTALL);
    Strings chunks;
    std::string current = text;
    // The table pass ends before the metadata pass begins, so metadata blocks are looked for in a
    // text that no longer holds the table blocks. This order also sets the order of the chunks.
    for (const Regex *pattern : {&table, &metadata}) {
        // The matches are views into this copy, so rewriting the current text in the loop cannot
        // disturb them. It also lets a block that occurs twice give two chunks although the first
        // removal takes both copies.
        const std::string snapshot = current;
        for (const auto &m : pattern->finditer(snapshot)) {
            std::string section(common::text::strip(m.view()));
            if (section.empty()) continue;
            chunks.push_back(section);
            current = common::text::replace_all(current, section, "");
        }
    }
    Strings entries;
    // Copied into strings, since the current text they were found in is rewritten further down.
    for (const auto &m : entry.finditer(current)) entries.emplace_back(m.view());
    if (entries.size() > 1) {
        for (const auto &e : entries) {
            std::string block(common::text::strip(e));
            if (block.empty()) continue;
            if (static_cast<int64_t>(common::text::cp_len(block)) <= sizes.chunk_size)
                chunks.push_back(block);
            else
                for (auto &piece : splitter.split_text(block)) chunks.push_back(piece);
        }
        // Entries are removed untrimmed, unlike the blocks above, so their line feeds leave with
        // them.
        for (const auto &e : entries) current = common::text::replace_all(current, e, "");
    }
    // White space alone gives no chunk, but any other rest goes to the splitter untrimmed.
    if (!common::text::strip(current).empty())
        for (auto &piece : splitter.split_text(current)) chunks.push_back(piece);
    return chunks;
}

}  // namespace

TEST(StructuredBlocks, ScannerEqualsTheExpressions) {
    // Markers with every kind of white space and digit the expressions take (an
    // ideographic space, U+001C, full-width and Thai digits), near-markers, mentions
    // of 설비 with and without a header line, bodies holding 설, and endings with and
    // without a final line feed.
    const char *tokens[] = {"[표 1]",        "[표\u3000２]", "[표\x1c๓]", "[표1]",    "[표 1",  "[메타데이터]",
                            "[메타데이터 ]", "설비1\n",      "설비２\n",  "설비 3\n", "설비4",  "설비5 \n",
                            "설치",          "설",           "비",        " ",        "\n",     "\n\n",
                            "가나다",        "abc. ",        "12",        "| a |",    "\u3000", "[표 1] 같음"};
    SplitterFactory f;
    // Small sizes, so that entries above the limit and rests that need cutting turn up in short
    // random texts.
    const ChunkSizes sizes{12, 3};
    auto splitter = f.standard(sizes.chunk_size, sizes.chunk_overlap);
    std::mt19937 rng(28);
    int with_blocks = 0, with_entries = 0;
    for (int round = 0; round < 6000; ++round) {
        std::string t;
        int n = static_cast<int>(rng() % 24);
        for (int k = 0; k < n; ++k) t += tokens[rng() % (sizeof tokens / sizeof *tokens)];
        LogCapture log;
        Strings expected = blocks_by_expressions(t, *splitter, sizes);
        Strings got = structured_block_chunks(t, *splitter, sizes, f);
        auto lines = log.messages();
        ASSERT_EQ(got, expected) << t;
        with_blocks += t.find('[') != std::string::npos && !expected.empty() && expected[0][0] == '[';
        // Searching backwards from position 0 is a test for the prefix: the round counts if its
        // first message is the one about equipment entries.
        with_entries += !lines.empty() && lines[0].rfind("구조화된", 0) == 0;
    }
    // Lower bounds on the rounds that really had blocks or entries, so that a change to the tokens
    // cannot quietly empty the comparison.
    EXPECT_GT(with_blocks, 1000);
    EXPECT_GT(with_entries, 300);
}
