// the entry, its dispatch and log lines, the final merge and records.
#include "plugins/rag/docmill/chunking/split_text.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

using namespace docmill::chunking;
using common::Value;
using docmill_test::LogCapture;
using Strings = std::vector<std::string>;

namespace {

// Leaves the handovers unset; tests that need an attempt or a page pass add it to the returned
// object. The settings are held by value, so the services can outlive the argument.
ChunkingServices with_settings(Value settings) {
    ChunkingServices s;
    s.settings = [settings] { return settings; };
    return s;
}

// Both arguments may be absent: no text stands for a null text, and no strategy lets the settings
// choose. Leaving the second argument out is different, as it gives "default".
SplitTextArgs text_args(std::optional<std::string> text, std::optional<std::string> strategy = "default") {
    SplitTextArgs a;
    a.text = std::move(text);
    a.chunking_strategy = std::move(strategy);
    return a;
}

Strings record_texts(const std::vector<ChunkRecord> &records) {
    Strings out;
    for (const auto &r : records) out.push_back(r.text);
    return out;
}

// The number counts units, not bytes: 1400 times "가" is 1400 characters but 4200 bytes in UTF-8.
std::string repeated(const std::string &unit, size_t n) {
    std::string out;
    for (size_t k = 0; k < n; ++k) out += unit;
    return out;
}

// The two lines a plain default call logs, in this order. The flags are written True and False,
// and the tests compare them literally.
const std::string STRATEGY_DEFAULT = "Chunking strategy: default, Semantic chunker: False, Process text only: False";
const std::string DEFAULT_PATH = "기본 청킹 전략을 사용합니다.";

}  // namespace

TEST(SplitText, DefaultsEverywhere) {
    LogCapture log;
    auto records = split_text(text_args("첫 문장입니다. Second sentence."), with_settings(Value::object()));
    EXPECT_EQ(log.messages(), (Strings{STRATEGY_DEFAULT, DEFAULT_PATH}));
    ASSERT_EQ(records.size(), 1u);
    // Comparing the complete record also shows that the default path adds no metadata or fallback
    // key.
    EXPECT_EQ(record_to_value(records[0]).dump(),
              Value({{"text", "첫 문장입니다. Second sentence."}, {"page", 1}, {"total_pages", 1}}).dump());
}

// With no strategy given, the flag picks "semantic" or "default". The first log line names the
// strategy already resolved, which is why checking that line is enough.
TEST(SplitText, NullStrategyFollowsTheSemanticFlag) {
    {
        LogCapture log;
        split_text(text_args("글", std::nullopt), with_settings({{"semantic_chunker", true}}));
        EXPECT_EQ(log.messages().at(0),
                  "Chunking strategy: semantic, Semantic chunker: True, Process text only: False");
    }
    {
        LogCapture log;
        split_text(text_args("글", std::nullopt),
                   with_settings({{"semantic_chunker", false}, {"process_text_only", true}}));
        EXPECT_EQ(log.messages().at(0), "Chunking strategy: default, Semantic chunker: False, Process text only: True");
    }
}

// The flag outranks the caller: "semantic" is still named in the log, but with the flag off
// neither the attempt nor its counter is touched.
TEST(SplitText, SemanticWithFlagOffGoesToTheDefaultPath) {
    int attempts = 0;
    auto services = with_settings({{"semantic_chunker", false}});
    services.handovers.semantic_first = [&](const std::string &, ChunkSizes) {
        ++attempts;
        return std::optional<std::vector<ChunkRecord>>();
    };
    LogCapture log;
    split_text(text_args("글", "semantic"), services);
    EXPECT_EQ(log.messages(), (Strings{"Chunking strategy: semantic, Semantic chunker: False, Process text only: False",
                                       DEFAULT_PATH}));
    EXPECT_EQ(attempts, 0);
}

// A handover that returns no value passes the call on: first attempt, second attempt, then the
// default path.
TEST(SplitText, SemanticAttemptsInOrderThenDefault) {
    Strings order;
    auto services = with_settings({{"semantic_chunker", true}});
    services.handovers.semantic_first = [&](const std::string &t, ChunkSizes s) {
        order.push_back("first " + t + " " + std::to_string(s.chunk_size));
        return std::optional<std::vector<ChunkRecord>>();
    };
    services.handovers.semantic_second = [&](const std::string &t, ChunkSizes) {
        order.push_back("second " + t);
        return std::optional<std::vector<ChunkRecord>>();
    };
    auto records = split_text(text_args("  본문  ", "semantic"), services);
    // The attempts receive the text with its outer spaces, and the default size of 1000. Stripping
    // happens later, so the record holds the bare word.
    EXPECT_EQ(order, (Strings{"first   본문   1000", "second   본문  "}));
    EXPECT_EQ(record_texts(records), (Strings{"본문"}));

    // The second attempt still gives no result, so if an empty list were taken for a failure, the
    // default path would return "본문" here.
    services.handovers.semantic_first = [&](const std::string &, ChunkSizes) {
        return std::optional<std::vector<ChunkRecord>>(std::vector<ChunkRecord>{});
    };
    EXPECT_TRUE(split_text(text_args("본문", "semantic"), services).empty());  // an empty first result ends the call
}

TEST(SplitText, PageStrategyWithoutHeadingContinuesAsDefault) {
    LogCapture log;
    auto services = with_settings({{"chunk_size", 100}, {"chunk_overlap", 10}});
    // 2802 characters: the settings' size 100 would cut it; the fixed 3000 keeps it whole.
    std::string text = repeated("가", 1400) + "\n\n" + repeated("나", 1400);
    auto records = split_text(text_args(text, "page"), services);
    // The page line comes first because sizes are fixed before the strategy is logged. Without a
    // page heading the strategy then reads "default", not "page".
    EXPECT_EQ(log.messages(), (Strings{"페이지 청킹 전략: 고정 청크 크기 3000자 사용 (임계값: 9000자)",
                                       STRATEGY_DEFAULT, DEFAULT_PATH}));
    EXPECT_EQ(record_texts(records), (Strings{text}));
}

// The settings are empty, so the ordinary size would be 1000. Seeing 3000/200 proves that the page
// sizes reach the handover.
TEST(SplitText, PageMarkerHandOverGetsTheFixedSizes) {
    auto services = with_settings(Value::object());
    // Writes the sizes it was given into the record text, which makes them visible in the result
    // of split_text.
    services.handovers.page_markers = [](const std::string &, ChunkSizes s) {
        ChunkRecord r;
        r.text = std::to_string(s.chunk_size) + "/" + std::to_string(s.chunk_overlap);
        return std::optional<std::vector<ChunkRecord>>(std::vector<ChunkRecord>{r});
    };
    EXPECT_EQ(record_texts(split_text(text_args("# 1 페이지\n본문", "page"), services)), (Strings{"3000/200"}));
}

// Strategy names are case-sensitive: "Page" is logged as given and gets no line about fixed page
// sizes before it.
TEST(SplitText, CapitalisedPageIsNotThePageStrategy) {
    LogCapture log;
    split_text(text_args("글", "Page"), with_settings(Value::object()));
    EXPECT_EQ(log.messages().at(0), "Chunking strategy: Page, Semantic chunker: False, Process text only: False");
}

TEST(SplitText, EmptyAndBlankTexts) {
    // A null text, an empty one, and one of white space that includes the ideographic space and a
    // control separator. All three return before anything is logged.
    for (std::optional<std::string> t : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>(" \n\t\u3000\x1c")}) {
        LogCapture log;
        EXPECT_TRUE(split_text(text_args(t), with_settings(Value::object())).empty());
        EXPECT_TRUE(log.messages().empty());
    }
    // Under the page strategy the size line is logged before the text is found empty, so this call
    // is not silent like the ones above.
    LogCapture log;
    EXPECT_TRUE(split_text(text_args("", "page"), with_settings(Value::object())).empty());
    EXPECT_EQ(log.messages(), (Strings{"페이지 청킹 전략: 고정 청크 크기 3000자 사용 (임계값: 9000자)"}));
}

// Page texts count even when the plain text is empty. Each is stripped, blank ones are dropped and
// the rest are joined by an empty line, but total_pages still counts the blank page: 3 for two
// joined texts.
TEST(SplitText, PageItemsWithoutThePagePassUseTheJoinedFallback) {
    SplitTextArgs args = text_args("", "semantic");
    args.page_texts =
        std::vector<PageItem>{{"  첫 쪽  ", true, {}, {}}, {" ", false, {}, {}}, {"둘째 쪽", false, {}, {}}};
    auto records = split_text(args, with_settings({{"semantic_chunker", true}}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(record_to_value(records[0]).dump(),
              Value({{"text", "첫 쪽\n\n둘째 쪽"}, {"page", 1}, {"total_pages", 3}, {"fallback", true}}).dump());

    // No pages and no text leave nothing to fall back on, so the result is empty.
    args.page_texts = std::vector<PageItem>{};
    EXPECT_TRUE(split_text(args, with_settings(Value::object())).empty());
}

// The separators change between sizes 200 and 201: at 200 a full stop needs a space after it, at
// 201 the stop alone is enough.
TEST(SplitText, StandardConfigurationBySize) {
    SplitterFactory f;
    auto s200 = f.standard(200, 0), s201 = f.standard(201, 0);
    // The cast is to a reference, so a factory that returned another kind of splitter would throw
    // std::bad_cast here.
    EXPECT_EQ(dynamic_cast<RecursiveCharacterTextSplitter &>(*s200).separators()[2], ". ");
    EXPECT_EQ(dynamic_cast<RecursiveCharacterTextSplitter &>(*s201).separators()[2], ".");
}

TEST(SplitText, SizesCountCodePoints) {
    // " " splits 가나다라마 | 바사아자차 | 카타파하 (5, 6, 5): 5+6 = 11 fits 11. The first
    // is 31 bytes: a byte count would cut elsewhere.
    auto records = split_text(text_args("가나다라마 바사아자차 카타파하"),
                              with_settings({{"chunk_size", 11}, {"chunk_overlap", 0}}));
    EXPECT_EQ(record_texts(records), (Strings{"가나다라마 바사아자차", "카타파하"}));
    // A thumb with a skin tone is two code points, so the second piece with its leading space
    // counts 1 + 4 = 5 and fills the size alone. The last piece, 2 with its space, no longer fits.
    records = split_text(text_args("😀😀😀 👍🏽👍🏽 끝"),
                         with_settings({{"chunk_size", 5}, {"chunk_overlap", 0}}));
    EXPECT_EQ(record_texts(records), (Strings{"😀😀😀", "👍🏽👍🏽", "끝"}));
}

// The check is made on the sizes, not on the text: even one character fails with overlap 150 over
// size 100, and split_text lets the exception through to the caller.
TEST(SplitText, OverlapRejectedBySplitterEndsTheCall) {
    auto services = with_settings({{"chunk_size", 100}, {"chunk_overlap", 150}});
    EXPECT_THROW(split_text(text_args("글"), services), common::ValueError);
    EXPECT_THROW(split_text(text_args("글", "semantic"), services), common::ValueError);
    EXPECT_TRUE(split_text(text_args(""), services).empty());        // step 6 comes first
    EXPECT_NO_THROW(split_text(text_args("글", "page"), services));  // fixed 3000/200
}

TEST(SplitText, TableDominantTextEnlargesOnlyLaterSteps) {
    std::string rows;
    // The line feed goes before each row except the first, which gives exactly 150 lines and no
    // empty one to lower the 100.0% in the log.
    for (int k = 0; k < 150; ++k)
        rows += (k ? "\n" : "") + std::string("| 항목") + std::to_string(k) + " | 값 | 비고 |";
    LogCapture log;
    auto records = split_text(text_args(rows), with_settings(Value::object()));
    auto lines = log.messages();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "테이블 데이터 감지됨: 테이블 라인 150개/150개 (100.0%)");
    EXPECT_EQ(lines[3], "청크 크기를 1000에서 8000로 조정하여 테이블 구조 보존");
    // The standard splitter still cuts at 1000 (about three pieces with overlap), and
    // the merge joins them all below 4000 into one record.
    ASSERT_EQ(records.size(), 1u);
    // The rows come to 2739 characters, below the merge limit of 8000 / 2 = 4000. The record is
    // longer than the input because the overlap between neighbouring pieces is still in it after
    // they are joined.
    EXPECT_GT(records[0].text.size(), rows.size());
}

TEST(SplitText, ExtensionChoosesThePreset) {
    LogCapture log;
    // Built in a lambda called on the spot, because text_args has no parameter for the extension.
    // It is given in capitals and with its dot.
    auto records = split_text(
        [] {
            SplitTextArgs a = text_args("# 제목\n본문");
            a.file_ext = ".PDF";
            return a;
        }(),
        with_settings(Value::object()));
    EXPECT_EQ(log.messages().back(), "언어별 분할기 사용: Language.MARKDOWN");
    EXPECT_EQ(record_texts(records), (Strings{"# 제목\n본문"}));
}

TEST(SplitText, SingleBlocksOfTensOfMillionsOfCharacters) {
    // One table block, one metadata block, or an entry of two, of 10 and 50 million
    // characters: found as blocks (the table and metadata block stay one chunk, the
    // entries are logged), never an engine limit turned into an error.
    const std::string body_line = "pressure 10 bar, temperature 20 C, flow 5 m3/h, state normal, checked yes\n";
    for (size_t chars : {size_t{10'000'000}, size_t{50'000'000}}) {
        for (const std::string head : {"[표 1]\n", "[메타데이터]\n", "설비1\n"}) {
            const std::string line = head == "[표 1]\n" ? "| 가 | 나 | 다 |\n" : body_line;
            std::string text = head;
            // Twice the character count is enough bytes: a table line has 14 characters in 20
            // bytes, and the other line is plain ASCII.
            text.reserve(chars * 2);
            // The length of a line is measured once and added up; counting the growing text on
            // each round would make the loop quadratic. The text may pass the target by less than
            // one line.
            for (size_t n = common::text::cp_len(text), step = common::text::cp_len(line); n < chars; n += step)
                text += line;
            // A second entry heading gives the equipment text the two entries that the log line
            // below counts.
            const std::string tail = head == "설비1\n" ? "설비2\n온도 20\n" : "";
            text += tail;
            SCOPED_TRACE(head + std::to_string(chars));
            LogCapture log;
            auto records = split_text(text_args(text), with_settings(Value::object()));
            auto lines = log.messages();
            if (tail.empty()) {
                ASSERT_EQ(records.size(), 1u);
                // Compared inside EXPECT_TRUE so that a failure does not print two texts of
                // millions of characters.
                EXPECT_TRUE(records[0].text == common::text::strip(text));
            } else {
                EXPECT_NE(std::find(lines.begin(), lines.end(), "구조화된 설비 정보 감지: 2개 항목"), lines.end());
                ASSERT_GT(records.size(), 1000u);
                // A search backwards from position 0 can match at the very start and nowhere else,
                // so this is a prefix test.
                EXPECT_EQ(records.front().text.rfind("설비1\n", 0), 0u);
                EXPECT_TRUE(records.back().text.ends_with("설비2\n온도 20"));
            }
        }
    }
}

// A piece joins the one before it while their lengths add up to less than half the chunk size.
// Here 100 + 100 is below 500, but 201 + 400 is not. The limit itself is excluded: 499 joins, 500
// does not.
TEST(FinalMerge, JoinsSmallPiecesBelowHalfTheChunkSize) {
    auto a = repeated("a", 100), b = repeated("b", 100), c = repeated("c", 400);
    EXPECT_EQ(merge_small_chunks({a, b, c}, 1000), (Strings{a + "\n" + b, c}));
    EXPECT_EQ(merge_small_chunks({repeated("a", 300), repeated("b", 199)}, 1000).size(), 1u);
    EXPECT_EQ(merge_small_chunks({repeated("a", 300), repeated("b", 200)}, 1000).size(), 2u);
    // Small pieces are not joined across a large one, so the order of the text is kept.
    EXPECT_EQ(merge_small_chunks({a, repeated("x", 900), b}, 1000).size(), 3u);
    // The joining line feed is counted in later tests: 249 + 1 + 249 = 499, then +1 is 500.
    EXPECT_EQ(merge_small_chunks({repeated("a", 249), repeated("b", 249), "c"}, 1000).size(), 2u);
    EXPECT_EQ(merge_small_chunks({repeated("a", 249), repeated("b", 248), "c"}, 1000).size(), 1u);
}

// A piece that begins with a block marker is joined neither to the one before nor to the one
// after. The marker must be the very first character: with a space in front, the piece is merged
// like any other.
TEST(FinalMerge, BlockMarkersStandAlone) {
    EXPECT_EQ(merge_small_chunks({"앞", "[표 2] 짧은 표", "뒤"}, 1000), (Strings{"앞", "[표 2] 짧은 표", "뒤"}));
    EXPECT_EQ(merge_small_chunks({"앞", " [표 2] 표", "뒤"}, 1000), (Strings{"앞\n [표 2] 표\n뒤"}));
    EXPECT_EQ(merge_small_chunks({"앞", "[이미지 3] 그림", "뒤"}, 1000).size(), 3u);
    EXPECT_EQ(merge_small_chunks({"[메타데이터] m "}, 1000),
              (Strings{"[메타데이터] m "}));                                     // unchanged; the record trims
    // A joined text is stripped at its outer ends, while the two spaces before the line feed
    // inside it remain.
    EXPECT_EQ(merge_small_chunks({"  a  ", "b  "}, 1001), (Strings{"a  \nb"}));  // 1001 // 2 = 500
    EXPECT_TRUE(merge_small_chunks({}, 1000).empty());
}
